/*
 * Keeps one user's in-memory indexes current and answers reads from them under a single lock.
 * Writers update sets and maps as threads, signals and memberships change. For the unread signals
 * they only raise a stale flag, and the sorted id list is made when somebody next asks for it by
 * name. Reads and writes of a named list both go through the same build step first, so neither
 * sees a list older than the sets behind it. Methods ending in Locked rely on their caller holding
 * the mutex.
 */
#include "syncer/core/indexes/local_indexes.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "proto/syncer.pb.h"
#include "syncer/core/records/changes.h"

namespace syncer {

LocalIndexes::LocalIndexes(const std::string& user_id,
                           const proto::rollouts::RolloutState& rollout_state, Clock* clock)
    : user_id_(user_id), clock_(clock), autocomplete_(rollout_state, user_id, clock) {}

LocalIndexes::~LocalIndexes() = default;

void LocalIndexes::SetServiceDomain(const std::string& domain) {
  autocomplete_.SetServiceDomain(domain);
}

bool LocalIndexes::GetIndex(const std::string& name, IdList* out) {
  std::shared_ptr<const IdList> list;
  {
    // Building and looking up share one hold of the lock, so no update can make the list stale in
    // between. The shared pointer taken here keeps the list alive if a writer swaps in another
    // before the copy below.
    Lock lock(&mutex_);
    BuildPublishedLocked(name);
    auto it = index_lists_.find(name);
    if (it == index_lists_.end()) return false;
    list = it->second;
  }
  // The list is immutable: copying it needs no lock.
  *out = *list;
  return true;
}

void LocalIndexes::SetIndex(const std::string& name, Changes* changes,
                            std::shared_ptr<const IdList> list) {
  Lock lock(&mutex_);
  // Pending changes are built in first, for two reasons: the comparison below must see the current
  // ids, and the stale flag must be down, or the next read would rebuild the list and overwrite
  // the one published here. The list must not be null, since it is dereferenced for the
  // comparison.
  BuildPublishedLocked(name);
  auto it = index_lists_.find(name);
  if (it != index_lists_.end() && *it->second == *list) return;
  PublishLocked(name, changes, std::move(list));
}

// A name that is neither the unread list nor a contact list falls through untouched, so the
// address-book lists are served just as they were last published.
void LocalIndexes::BuildPublishedLocked(const std::string& name) {
  if (name == kUnreadSignals) {
    RefreshUnreadSignalsLocked();
    return;
  }
  for (int list = 0; list < ContactLists::kListCount; ++list) {
    const auto contact_list = static_cast<ContactLists::List>(list);
    if (name == ContactListName(contact_list)) MaterializeContactListLocked(contact_list);
  }
}

void LocalIndexes::PublishLocked(const std::string& name, Changes* changes,
                                 std::shared_ptr<const IdList> list) {
  if (changes != nullptr) changes->MarkIndexReload(name);
  index_lists_[name] = std::move(list);
}

void LocalIndexes::UpdateThread(const Thread& thread) {
  const bool chat = thread.thread_class() == proto::threads::ThreadEnum_Class_TWO_PERSON_CHAT ||
                    thread.thread_class() == proto::threads::ThreadEnum_Class_GROUP_CHAT;
  const bool unread =
      thread.unread_count() > 0 && chat &&
      thread.inbox_record().sidebar_read_state() != Thread_ReadState_NO_READ_STATE &&
      !thread.deleted();
  Lock lock(&mutex_);
  if (unread) {
    // A set of ids makes repeated updates of one thread harmless: the count rises once, and a
    // thread that stops qualifying is simply erased.
    unread_chat_thread_ids_.insert(thread.id());
  } else {
    unread_chat_thread_ids_.erase(thread.id());
  }
}

int32_t LocalIndexes::NumUnreadThreads() {
  Lock lock(&mutex_);
  return static_cast<int32_t>(unread_chat_thread_ids_.size());
}

void LocalIndexes::MarkSignalsSeen(const Payload& payload, int64_t seen_usec) {
  Lock lock(&mutex_);
  if (seen_usec > 0) {
    signals_seen_usec_ = seen_usec;
    for (auto it = unseen_signals_.begin(); it != unseen_signals_.end();) {
      if (it->second <= seen_usec) {
        // This must come before the erase on the next line, which destroys the key being read
        // here. Dropping the id from both containers also keeps the badged ids a subset of the
        // unseen ones.
        badged_signal_ids_.erase(it->first);
        it = unseen_signals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Signal& signal : payload.signals()) {
    // Compared with the stored mark, which the block above may just have moved; a seen_usec of 0
    // leaves the earlier mark in force. With the mark at 100, a signal unseen at 150 and badged at
    // 90 enters both containers and so adds nothing to the unseen count, while one badged at 120
    // enters only the first and adds one.
    if (!signal.deleted() && signal.unseen_usec() > signals_seen_usec_) {
      unseen_signals_[signal.id()] = signal.unseen_usec();
      if (signal.badge_usec() != 0 && signal.badge_usec() <= signals_seen_usec_) {
        badged_signal_ids_.insert(signal.id());
      }
    } else {
      unseen_signals_.erase(signal.id());
      badged_signal_ids_.erase(signal.id());
    }
  }
}

void LocalIndexes::UpdateSignals(const Payload& payload, int64_t read_usec) {
  Lock lock(&mutex_);
  signals_read_usec_ = read_usec;
  for (const Signal& signal : payload.signals()) {
    if (!signal.deleted() && signal.unread_usec() > read_usec) {
      unread_signals_.emplace(signal.id(), signal.display_usec());
    }
  }
  // Published, and so hiding the stored list, from now on; sorted when first read.
  unread_list_stale_ = true;
}

void LocalIndexes::UpdateSignal(const std::string& signal_id, int64_t display_usec,
                                int64_t unread_usec, int64_t read_usec, Changes* changes) {
  Lock lock(&mutex_);
  // Judged against the caller's read_usec; the stored read mark is neither consulted nor moved.
  // Erasing an unknown id or adding a known one returns early, so the list is not rebuilt or
  // marked for nothing.
  if (unread_usec <= read_usec) {
    if (unread_signals_.erase(signal_id) == 0) return;
  } else if (!unread_signals_.emplace(signal_id, display_usec).second) {
    return;
  }
  unread_list_stale_ = true;
  if (changes != nullptr) changes->MarkIndexReload(kUnreadSignals);
}

void LocalIndexes::SetSignalsReadUsec(int64_t read_usec, Changes* changes) {
  Lock lock(&mutex_);
  signals_read_usec_ = read_usec;
  unread_signals_.clear();
  // Lowered because the empty list published next already matches the cleared set. Publishing an
  // empty list, rather than none, makes GetIndex answer true with no ids instead of sending the
  // caller to the stored list.
  unread_list_stale_ = false;
  PublishLocked(kUnreadSignals, changes, std::make_shared<const IdList>());
}

void LocalIndexes::RefreshUnreadSignalsLocked() {
  // Until the first change raises the flag nothing is published here, so GetIndex answers false.
  // No change is marked at this point, as building only catches up with updates already taken in.
  if (!unread_list_stale_) return;
  unread_list_stale_ = false;
  std::vector<std::pair<std::string, int64_t>> signals(unread_signals_.begin(),
                                                       unread_signals_.end());
  // Latest first; equal display times keep id order, which the map gives.
  std::stable_sort(signals.begin(), signals.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  auto list = std::make_shared<IdList>();
  list->reserve(signals.size());
  // The ids are moved out of the local copy, so the unread map stays intact. Display times a:5,
  // b:9, c:5 give the list b, a, c.
  for (auto& signal : signals) list->push_back(std::move(signal.first));
  index_lists_[kUnreadSignals] = std::move(list);
}

uint32_t LocalIndexes::SignalsNumUnseen() {
  Lock lock(&mutex_);
  // Cannot wrap below zero, because a badged id is always an unseen one too.
  return static_cast<uint32_t>(unseen_signals_.size() - badged_signal_ids_.size());
}

int64_t LocalIndexes::SignalsSeenUsec() {
  Lock lock(&mutex_);
  return signals_seen_usec_;
}

int64_t LocalIndexes::SignalsReadUsec() {
  Lock lock(&mutex_);
  return signals_read_usec_;
}

void LocalIndexes::SetThreadIdForDocId(const std::string& document_id,
                                       const std::string& thread_id) {
  Lock lock(&mutex_);
  thread_id_by_document_id_[document_id] = thread_id;
}

bool LocalIndexes::GetThreadIdForDocId(const std::string& document_id, std::string* out) {
  Lock lock(&mutex_);
  auto it = thread_id_by_document_id_.find(document_id);
  if (it == thread_id_by_document_id_.end()) return false;
  *out = it->second;
  return true;
}

void LocalIndexes::UpdateWorkgroupMember(const WorkgroupMember& member) {
  Lock lock(&mutex_);
  // A negative level removes the entry just as deletion does; level 0 still counts as a member.
  if (member.deleted() || member.level() < 0) {
    workgroup_member_id_by_user_id_.erase(member.user_id());
  } else {
    workgroup_member_id_by_user_id_[member.user_id()] = member.id();
  }
}

bool LocalIndexes::GetWorkgroupMemberIdForUserId(const std::string& user_id, std::string* out) {
  Lock lock(&mutex_);
  auto it = workgroup_member_id_by_user_id_.find(user_id);
  if (it == workgroup_member_id_by_user_id_.end()) return false;
  *out = it->second;
  return true;
}

void LocalIndexes::UpdateCompanyMember(const CompanyMember& member) {
  Lock lock(&mutex_);
  // The key only borrows the member's strings, which serves for the lookup; the emplace below
  // stores copies of its own.
  const MembershipKey key(member.user_id(), member.company_id());
  bool changed = false;
  if (member.deleted() || member.level() < 0) {
    auto it = company_members_.find(key);
    if (it != company_members_.end()) {
      company_members_.erase(it);
      changed = true;
    }
  } else {
    // False when the pair was already present, so a membership written again does not disturb the
    // contact lists.
    changed = company_members_.emplace(member.user_id(), member.company_id()).second;
  }
  // The user's contacts may move between the contact lists at their next refresh.
  if (changed) contact_lists_.MembershipChanged(member.user_id());
}

bool LocalIndexes::IsCompanyMember(const std::string& user_id, const std::string& company_id) {
  Lock lock(&mutex_);
  return company_members_.count(MembershipKey(user_id, company_id)) > 0;
}

size_t LocalIndexes::MembershipHash::operator()(MembershipKey key) const {
  // The usual mix of two hashes: the pair's halves are often alike.
  constexpr size_t kGolden = 0x9e3779b97f4a7c15;
  const size_t first = std::hash<std::string_view>()(key.first);
  const size_t second = std::hash<std::string_view>()(key.second);
  // Shifting the first hash makes the order of the halves matter. A bare XOR would give 0 for
  // every pair whose two halves are equal.
  return first ^ (second + kGolden + (first << 6) + (first >> 2));
}

}  // namespace syncer
