// The changes to the signed-in user's record that UPDATE_USER and UPDATE_USER_LIMITED share,
// and the merge of element preferences that the user and company records share. Both requests
// carry the shared data under different field numbers; UpdateUserRecord reads it by name.
#ifndef SYNCER_APP_HANDLERS_USER_RECORD_H_
#define SYNCER_APP_HANDLERS_USER_RECORD_H_

#include <google/protobuf/repeated_ptr_field.h>

#include <set>
#include <string>

#include "proto/elements-common.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/local_edit.h"

namespace syncer {

// Applies one element's preference update: the element's stored prefs are replaced by the
// update's prefs with a value (a pref without one deletes its key), followed by the old prefs
// the update leaves alone; a new dirty entry names every key the update touched.
void MergeElementPreferences(
    const proto::elements::ElementPreferences& update,
    google::protobuf::RepeatedPtrField<proto::elements::ElementPreferences>* preferences,
    google::protobuf::RepeatedPtrField<proto::elements::DirtyElementPreference>* dirty);

// Sets the fields of UsageMilestones named in `names` to true; other names are ignored.
void SetUsageMilestones(const google::protobuf::RepeatedPtrField<std::string>& names,
                        proto::users::UsageMilestones* milestones);

// Moves the picked entries to the end of a recently-picked list, in request order, in place of
// the stored entries of the same key; the list is not shortened.
template <typename Entry, typename KeyOf>
void MergeRecentlyPicked(const google::protobuf::RepeatedPtrField<Entry>& picked, KeyOf key_of,
                         google::protobuf::RepeatedPtrField<Entry>* list) {
  std::set<std::string> keys;
  for (const Entry& entry : picked) keys.insert(key_of(entry));
  google::protobuf::RepeatedPtrField<Entry> kept;
  for (Entry& entry : *list) {
    if (!keys.contains(key_of(entry))) kept.Add(std::move(entry));
  }
  for (const Entry& entry : picked) *kept.Add() = entry;
  list->Swap(&kept);
}

// Applies the data both user-update requests carry to `user`, a working copy of `edit`, and
// marks each changed field dirty.
template <typename Request>
void UpdateUserRecord(const Request& request, LocalEdit* edit, User* user) {
  if (request.has_seen_signals_usec()) {
    user->set_seen_signals_usec(request.seen_signals_usec());
    edit->MarkDirty(user, "seen_signals_usec");
  }
  if (request.has_read_signals_usec()) {
    user->set_read_signals_usec(request.read_signals_usec());
    edit->MarkDirty(user, "read_signals_usec");
  }
  if (request.usage_milestones_size() > 0) {
    SetUsageMilestones(request.usage_milestones(), user->mutable_usage_milestones());
    edit->MarkDirty(user, "usage_milestones");
  }
  if (request.has_element_preference()) {
    MergeElementPreferences(request.element_preference(), user->mutable_element_preferences(),
                            user->mutable_dirty_element_preferences());
    edit->MarkDirty(user, "element_preferences");
  }
  if (request.scoped_search_nux_seen_locations_size() > 0) {
    User_FeatureUsage* usage = user->mutable_feature_usage();
    for (const int location : request.scoped_search_nux_seen_locations()) {
      usage->add_scoped_search_nux_seen_locations(
          static_cast<proto::navigation::NavigationLocation>(location));
    }
    usage->add_dirty(User_FeatureUsage::kScopedSearchNuxSeenLocationsFieldNumber);
    edit->MarkDirty(user, "feature_usage");
  }
  if (request.recent_task_searches_size() > 0) {
    for (const auto& search : request.recent_task_searches()) {
      *user->add_recent_task_searches() = search;
    }
    edit->MarkDirty(user, "recent_task_searches");
  }
  if (request.recently_picked_colors_size() > 0) {
    MergeRecentlyPicked(
        request.recently_picked_colors(), [](const auto& entry) { return entry.color(); },
        user->mutable_recently_picked_colors());
    edit->MarkDirty(user, "recently_picked_colors");
  }
  if (request.recently_picked_stickers_size() > 0) {
    MergeRecentlyPicked(
        request.recently_picked_stickers(), [](const auto& entry) { return entry.sticker().id(); },
        user->mutable_recently_picked_stickers());
    edit->MarkDirty(user, "recently_picked_stickers");
  }
  if (request.recently_picked_emojis_size() > 0) {
    MergeRecentlyPicked(
        request.recently_picked_emojis(), [](const auto& entry) { return entry.emoji_name(); },
        user->mutable_recently_picked_emojis());
    edit->MarkDirty(user, "recently_picked_emojis");
  }
  if (request.recently_picked_images_size() > 0) {
    MergeRecentlyPicked(
        request.recently_picked_images(), [](const auto& entry) { return entry.original().hash(); },
        user->mutable_recently_picked_images());
    edit->MarkDirty(user, "recently_picked_images");
  }
}

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_USER_RECORD_H_
