// The contact lists of LocalIndexes, followed one contact at a time.
#include "syncer/core/indexes/contact_lists.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/search/scoring.h"

namespace syncer {
namespace {

using IdList = LocalIndexes::IdList;

// Whether the two affinities hold the same place: neither ranks before the other.
bool SameRank(double a, double b) {
  return !search::RanksHigher(a, b) && !search::RanksHigher(b, a);
}

}  // namespace

ContactLists::~ContactLists() = default;

// The id breaks ties, so two contacts of equal affinity both have a place in a set.
bool ContactLists::RankOrder::operator()(const Ranked& a, const Ranked& b) const {
  if (search::RanksHigher(a.affinity, b.affinity)) return true;
  if (search::RanksHigher(b.affinity, a.affinity)) return false;
  return a.id < b.id;
}

// Put and Remove do nothing while built_ is false, so this comes before the contacts are fed in.
// The assignment drops entries, sets and queues together, so no iterator into the old entries is
// left behind.
void ContactLists::Reset() {
  *this = ContactLists();
  built_ = true;
}

// Queues the entry for the next step of each group of lists that has been built; a group not built
// yet needs no queue, as its rebuild goes over all entries. The flag keeps an entry from being
// queued twice, and keeps CollectIfUnused from erasing it while the queue holds its iterator.
void ContactLists::Touch(Entries::iterator it) {
  Entry& entry = it->second;
  if (!ranked_company_.empty() && !entry.ranked_news) {
    entry.ranked_news = true;
    ranked_news_.push_back(it);
  }
  if (recent_built_ && !entry.recent_news) {
    entry.recent_news = true;
    recent_news_.push_back(it);
  }
}

void ContactLists::ClearRankedNews() {
  // A flag left set would keep Touch from queuing the entry again and CollectIfUnused from ever
  // erasing it.
  for (Entries::iterator it : ranked_news_) it->second.ranked_news = false;
  ranked_news_.clear();
  member_news_.clear();
}

void ContactLists::ClearRecentNews() {
  for (Entries::iterator it : recent_news_) it->second.recent_news = false;
  recent_news_.clear();
}

void ContactLists::Put(const Contact& contact) {
  if (!built_) return;
  if (contact.deleted()) {
    Remove(contact.id());
    return;
  }
  // A scan of the store comes in id order: the hint makes each of its contacts a cheap insert.
  const size_t size_before = entries_.size();
  auto it = entries_.try_emplace(entries_.end(), contact.id());
  // The hinted try_emplace returns only an iterator, so the size tells a new entry from one that
  // Remove left behind; only the latter was counted in unstored_.
  const bool inserted = entries_.size() != size_before;
  Entry& entry = it->second;
  if (!entry.stored || entry.user_id != contact.user_id()) {
    // The view into the old user id goes before the user id does.
    if (entry.stored) UnlinkUser(it);
    entry.user_id = contact.user_id();
    LinkUser(it);
  }
  // A new entry is made unstored; either way it is stored from now on.
  if (!entry.stored && !inserted) --unstored_;
  entry.stored = true;
  // listed_affinity and listed_usec keep their old values here: they are the keys under which the
  // sets hold this contact, and the next step needs them to find its elements.
  entry.affinity = contact.affinity();
  entry.last_direct_message_usec = contact.last_direct_message_usec();
  entry.ranked = !contact.disabled() && !contact.robot();
  entry.site_invite = contact.site_invite_candidate();
  Touch(it);
}

// The entry only loses its stored mark while a list or queue still refers to it; a later Apply
// takes it out of the lists and then erases it. CollectIfUnused comes last, since it may erase the
// entry at once and leave the iterator dangling.
void ContactLists::Remove(const std::string& id) {
  if (!built_) return;
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.stored) return;
  UnlinkUser(it);
  it->second.stored = false;
  ++unstored_;
  Touch(it);
  CollectIfUnused(it);
}

void ContactLists::LinkUser(Entries::iterator it) { by_user_.emplace(it->second.user_id, it); }

void ContactLists::UnlinkUser(Entries::iterator it) {
  // Several contacts may share a user id, so the iterator picks the right link. The entry must
  // still hold the user id it was linked under.
  auto [first, last] = by_user_.equal_range(it->second.user_id);
  for (; first != last; ++first) {
    if (first->second == it) {
      by_user_.erase(first);
      return;
    }
  }
}

void ContactLists::MembershipChanged(const std::string& user_id) {
  if (!ranked_company_.empty()) member_news_.insert(user_id);
}

// The ranked sets hold views of the entry's key and the queues hold its iterator, so it goes only
// when no flag says that one of them has it.
void ContactLists::CollectIfUnused(Entries::iterator it) {
  const Entry& entry = it->second;
  if (entry.stored || entry.in_site || entry.in_sharing || entry.in_recent ||
      entry.in_site_invite || entry.ranked_news || entry.recent_news) {
    return;
  }
  entries_.erase(it);
  --unstored_;
}

void ContactLists::CollectAll() {
  // Only an entry no longer stored can go: a whole build from the store has none.
  if (unstored_ == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) CollectIfUnused(it++);
}

ContactLists::Lists ContactLists::Unsettled(const Refresh& refresh) const {
  Lists lists;
  if (ranked_company_ != refresh.company_id) lists.set(kSite).set(kSharing);
  if (refresh.recent && (!recent_built_ || refresh.recent_after < recent_after_)) {
    lists.set(kRecent).set(kSiteInvite);
  }
  return lists;
}

// Each group is rebuilt when its basis differs, another company for one and an earlier threshold
// for the other, and otherwise stepped through its queue. With refresh.recent unset, the recent
// queue waits for a later call.
ContactLists::Outcome ContactLists::Apply(const Refresh& refresh, const IsMember& is_member) {
  Outcome outcome;
  if (refresh.company_id.empty()) {
    if (!ranked_company_.empty()) DropRanked();
  } else if (refresh.company_id != ranked_company_) {
    RebuildRanked(refresh.company_id, is_member);
    outcome.rebuilt.set(kSite).set(kSharing);
  } else {
    outcome.changed |= StepRanked(is_member);
  }
  if (refresh.recent) {
    // A clock set back brings older messages back in: that pass is no cheaper than a rebuild.
    if (!recent_built_ || refresh.recent_after < recent_after_) {
      RebuildRecent(refresh.recent_after);
      outcome.rebuilt.set(kRecent).set(kSiteInvite);
    } else {
      outcome.changed |= StepRecent(refresh.recent_after);
    }
  }
  return outcome;
}

void ContactLists::RebuildRanked(const std::string& company_id, const IsMember& is_member) {
  site_.clear();
  sharing_.clear();
  ClearRankedNews();
  ranked_company_ = company_id;
  std::vector<Ranked> site, sharing;
  for (auto& [id, entry] : entries_) {
    const bool listed = entry.stored && entry.ranked;
    const bool member = listed && is_member(entry.user_id);
    entry.in_site = member;
    // A non-member with affinity 0.3 is in sharing only, with 0 in neither list; a member with 0
    // is in both.
    entry.in_sharing = member || (listed && entry.affinity > 0.0);
    entry.listed_affinity = entry.affinity;
    if (entry.in_site) site.push_back({entry.affinity, id});
    if (entry.in_sharing) sharing.push_back({entry.affinity, id});
  }
  // Sorted first, each set is built in one pass.
  for (auto [set, ranked] : {std::make_pair(&site_, &site), std::make_pair(&sharing_, &sharing)}) {
    std::sort(ranked->begin(), ranked->end(), RankOrder());
    set->insert(ranked->begin(), ranked->end());
  }
  CollectAll();
}

void ContactLists::DropRanked() {
  site_.clear();
  sharing_.clear();
  ClearRankedNews();
  ranked_company_.clear();
  for (auto& [id, entry] : entries_) entry.in_site = entry.in_sharing = false;
  CollectAll();
}

// The key must carry the affinity the set holds it under, the listed one before a step and the
// current one after; a key not found gives no neighbours.
ContactLists::Neighbours ContactLists::NeighboursOf(const RankedSet& set, const Ranked& key) {
  Neighbours neighbours;
  auto it = set.find(key);
  if (it == set.end()) return neighbours;
  if (it != set.begin()) {
    neighbours.has_before = true;
    neighbours.before = std::prev(it)->id;
  }
  if (++it != set.end()) {
    neighbours.has_after = true;
    neighbours.after = it->id;
  }
  return neighbours;
}

// Works in three passes: the first notes each contact's new place and the old neighbours of those
// that moved, before either set is altered; the second updates the sets; the third compares
// neighbours in the updated sets.
ContactLists::Lists ContactLists::StepRanked(const IsMember& is_member) {
  // The contacts whose place may change: those written, and those of users whose membership did.
  std::vector<Entries::iterator> touched = std::move(ranked_news_);
  for (const std::string& user_id : member_news_) {
    auto [first, last] = by_user_.equal_range(user_id);
    for (; first != last; ++first) {
      // ranked_news is still set on the queued contacts, which keeps one that was written and also
      // had its membership changed from being taken twice. The flags are cleared only after this
      // loop.
      if (!first->second->second.ranked_news) touched.push_back(first->second);
    }
  }
  ranked_news_.clear();
  member_news_.clear();
  for (Entries::iterator it : touched) it->second.ranked_news = false;

  // A list is unchanged when no contact joined or left it and every contact that moved within it
  // has the neighbours it had: the others keep their order among themselves, so a list that
  // differs has a moved contact whose neighbours differ.
  struct Place {
    Entries::iterator entry;
    bool site, sharing;
  };
  struct Move {
    List list;
    Entries::iterator entry;
    Neighbours before;
  };
  Lists changed;
  std::vector<Place> places;
  places.reserve(touched.size());
  std::vector<Move> moves;
  for (Entries::iterator it : touched) {
    const Entry& entry = it->second;
    const bool listed = entry.stored && entry.ranked;
    const bool member = listed && is_member(entry.user_id);
    const Place place{it, member, member || (listed && entry.affinity > 0.0)};
    const bool moved = !SameRank(entry.listed_affinity, entry.affinity);
    for (const auto& [list, set, was, is] :
         {std::make_tuple(kSite, &site_, entry.in_site, place.site),
          std::make_tuple(kSharing, &sharing_, entry.in_sharing, place.sharing)}) {
      if (changed[list]) continue;
      if (was != is) {
        changed.set(list);
      } else if (was && moved) {
        moves.push_back({list, it, NeighboursOf(*set, {entry.listed_affinity, it->first})});
      }
    }
    places.push_back(place);
  }
  for (const Place& place : places) {
    Entry& entry = place.entry->second;
    const std::string_view id = place.entry->first;
    const bool moved = !SameRank(entry.listed_affinity, entry.affinity);
    for (const auto& [set, was, is] :
         {std::make_tuple(&site_, entry.in_site, place.site),
          std::make_tuple(&sharing_, entry.in_sharing, place.sharing)}) {
      // A contact that kept its place keeps its element.
      if (was == is && !moved) continue;
      if (was) set->erase({entry.listed_affinity, id});
      if (is) set->insert({entry.affinity, id});
    }
    entry.in_site = place.site;
    entry.in_sharing = place.sharing;
    entry.listed_affinity = entry.affinity;
  }
  // With A, B, C in order, a B that rises but stays below A still has A and C beside it, and the
  // list is unchanged; a B that passes A has nothing before it and A after it, so the list
  // changed.
  for (const Move& move : moves) {
    if (changed[move.list]) continue;
    const RankedSet& set = move.list == kSite ? site_ : sharing_;
    const Ranked now{move.entry->second.affinity, move.entry->first};
    if (!(NeighboursOf(set, now) == move.before)) changed.set(move.list);
  }
  // Last, because places and moves hold iterators that an erase would leave dangling.
  for (const Place& place : places) CollectIfUnused(place.entry);
  return changed;
}

void ContactLists::RebuildRecent(int64_t recent_after) {
  recent_by_time_.clear();
  ClearRecentNews();
  recent_built_ = true;
  recent_after_ = recent_after;
  for (auto& [id, entry] : entries_) {
    // The threshold itself counts as recent: with recent_after 200, a message at 200 is in and one
    // at 199 is out. StepRecent draws the line at the same point.
    entry.in_recent = entry.stored && entry.last_direct_message_usec >= recent_after;
    entry.in_site_invite = entry.stored && entry.site_invite;
    entry.listed_usec = entry.last_direct_message_usec;
    if (entry.in_recent) recent_by_time_.insert({entry.listed_usec, id});
  }
  CollectAll();
}

ContactLists::Lists ContactLists::StepRecent(int64_t recent_after) {
  Lists changed;
  std::vector<Entries::iterator> touched = std::move(recent_news_);
  recent_news_.clear();
  for (Entries::iterator it : touched) {
    it->second.recent_news = false;
    if (it->second.in_recent) recent_by_time_.erase({it->second.listed_usec, it->first});
  }
  // What the threshold passed over since the last evaluation; the contacts written meanwhile are
  // out of this set and are placed below.
  while (!recent_by_time_.empty() && recent_by_time_.begin()->first < recent_after) {
    // Contacts left here are still stored, since Remove queues those it marks, so none of them has
    // to be collected. The flag is cleared first, because the lookup reads the element that is
    // then erased.
    entries_.find(recent_by_time_.begin()->second)->second.in_recent = false;
    recent_by_time_.erase(recent_by_time_.begin());
    changed.set(kRecent);
  }
  recent_after_ = recent_after;
  for (Entries::iterator it : touched) {
    Entry& entry = it->second;
    const bool recent = entry.stored && entry.last_direct_message_usec >= recent_after;
    const bool site_invite = entry.stored && entry.site_invite;
    // Only joining or leaving counts: Build gives these ids in id order, so a newer message from a
    // contact already listed changes nothing.
    if (recent != entry.in_recent) changed.set(kRecent);
    if (site_invite != entry.in_site_invite) changed.set(kSiteInvite);
    entry.in_recent = recent;
    entry.in_site_invite = site_invite;
    entry.listed_usec = entry.last_direct_message_usec;
    if (recent) recent_by_time_.insert({entry.listed_usec, it->first});
  }
  for (Entries::iterator it : touched) CollectIfUnused(it);
  return changed;
}

std::shared_ptr<const IdList> ContactLists::Build(List list) const {
  auto ids = std::make_shared<IdList>();
  switch (list) {
    case kSite:
    case kSharing: {
      const RankedSet& set = list == kSite ? site_ : sharing_;
      ids->reserve(set.size());
      for (const Ranked& contact : set) ids->emplace_back(contact.id);
      break;
    }
    case kRecent:
      ids->reserve(recent_by_time_.size());
      // recent_by_time_ gives the size, but walking it would give the ids by time.
      for (const auto& [id, entry] : entries_) {
        if (entry.in_recent) ids->push_back(id);
      }
      break;
    case kSiteInvite:
      for (const auto& [id, entry] : entries_) {
        if (entry.in_site_invite) ids->push_back(id);
      }
      break;
    default:
      break;
  }
  return ids;
}

}  // namespace syncer
