// The four contact lists of one user, kept in step with the stored contacts one contact at a time:
//   "Contact/site"        the contacts in the user's company,
//   "Contact/sharing"     those and every contact of positive affinity,
//                         both best affinity first, a NaN last, ties in id order; disabled and
//                         robot contacts are on neither;
//   "Contact/recent"      the contacts whose last direct message is at or after a threshold,
//   "Contact/siteInvite"  the site-invite candidates, both in id order.
// Deleted contacts are on no list.
//
// The stored contacts are mirrored here as they are written (Put, Remove), and the company
// memberships that change are named (MembershipChanged). The lists move only when Apply takes that
// news in, and then read exactly as a rebuild from the store at that moment would. Apply costs
// what changed since the last one: a contact that moved within a ranked list is compared with its
// neighbours, and the recent threshold moves forward through the contacts ordered by time. What
// cannot move step by step is rebuilt whole from the mirror: the ranked lists when the user's
// company changes, the recent ones when the threshold moves back.
//
// Thread safety: none; LocalIndexes holds its lock around every call.
#ifndef SYNCER_CORE_INDEXES_CONTACT_LISTS_H_
#define SYNCER_CORE_INDEXES_CONTACT_LISTS_H_

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace syncer {

class Contact;

class ContactLists {
 public:
  enum List { kSite, kSharing, kRecent, kSiteInvite, kListCount };
  using Lists = std::bitset<kListCount>;
  using IdList = std::vector<std::string>;
  // Whether the user with this id is a member of the company being evaluated.
  using IsMember = std::function<bool(const std::string& user_id)>;

  // What one evaluation is made against.
  struct Refresh {
    // The user's company; empty when the user's record names none, and then the ranked lists stay
    // as they were and are no longer followed.
    std::string company_id;
    // Whether the recent and site-invite lists are evaluated, with this threshold.
    bool recent = false;
    int64_t recent_after = 0;
  };
  struct Outcome {
    Lists rebuilt;  // Made whole: they may or may not differ from what was published before.
    Lists changed;  // Moved step by step, and differ from what Apply published before.
  };

  ContactLists() = default;
  ContactLists(ContactLists&&) = default;
  ContactLists& operator=(ContactLists&&) = default;
  ContactLists(const ContactLists&) = delete;
  ContactLists& operator=(const ContactLists&) = delete;
  ~ContactLists();

  // Empties the mirror and starts following: every list is rebuilt whole at its next evaluation.
  // Until the first Reset, news is dropped, as the first evaluation scans the store anyway.
  void Reset();
  bool built() const { return built_; }

  // A contact as it is now stored; a deleted one counts as removed.
  void Put(const Contact& contact);
  // The contact with this id is no longer stored.
  void Remove(const std::string& id);
  // The user's membership of some company changed.
  void MembershipChanged(const std::string& user_id);

  // The lists that Apply(refresh) rebuilds whole or stops following: what was published of them
  // must be built before, as Apply discards what it was made from.
  Lists Unsettled(const Refresh& refresh) const;
  Outcome Apply(const Refresh& refresh, const IsMember& is_member);

  // The list as the last Apply left it.
  std::shared_ptr<const IdList> Build(List list) const;

 private:
  // One contact: as stored, and as the lists hold it.
  struct Entry {
    bool stored = false;
    std::string user_id;
    double affinity = 0;
    int64_t last_direct_message_usec = 0;
    bool ranked = false;  // Neither disabled nor a robot.
    bool site_invite = false;

    // Where the last evaluation put it, and what it sorted it by.
    bool in_site = false;
    bool in_sharing = false;
    bool in_recent = false;
    bool in_site_invite = false;
    double listed_affinity = 0;
    int64_t listed_usec = 0;

    // Written since the ranked, or the recent, lists were last evaluated.
    bool ranked_news = false;
    bool recent_news = false;
  };
  // Keyed by id; the views below point into these keys and the entries' user ids, which stay put
  // for as long as their entries.
  using Entries = std::map<std::string, Entry, std::less<>>;

  struct Ranked {
    double affinity;
    std::string_view id;
  };
  struct RankOrder {
    bool operator()(const Ranked& a, const Ranked& b) const;
  };
  using RankedSet = std::set<Ranked, RankOrder>;
  // A moved contact's neighbours in a ranked list: the ids before and after it, empty at an end.
  struct Neighbours {
    std::string_view before, after;
    bool has_before = false;
    bool has_after = false;
    bool operator==(const Neighbours& other) const = default;
  };

  static Neighbours NeighboursOf(const RankedSet& set, const Ranked& key);
  // Entries are let go once stored nowhere, on no list and awaiting no evaluation.
  void CollectIfUnused(Entries::iterator it);
  void CollectAll();
  void Touch(Entries::iterator it);
  void LinkUser(Entries::iterator it);
  void UnlinkUser(Entries::iterator it);
  void ClearRankedNews();
  void ClearRecentNews();

  void RebuildRanked(const std::string& company_id, const IsMember& is_member);
  void DropRanked();
  Lists StepRanked(const IsMember& is_member);
  void RebuildRecent(int64_t recent_after);
  Lists StepRecent(int64_t recent_after);

  bool built_ = false;
  Entries entries_;
  // How many entries are not stored, kept on for a list or an evaluation.
  size_t unstored_ = 0;
  // Every stored contact by its user id.
  std::unordered_multimap<std::string_view, Entries::iterator> by_user_;

  // The company the ranked lists follow; empty while they follow none.
  std::string ranked_company_;
  RankedSet site_;
  RankedSet sharing_;
  // Contacts written, and users whose memberships changed, since the ranked lists were last
  // evaluated; each contact once.
  std::vector<Entries::iterator> ranked_news_;
  std::set<std::string> member_news_;

  bool recent_built_ = false;
  int64_t recent_after_ = 0;
  // The contacts on the recent list, oldest message first, for the threshold to pass over.
  std::set<std::pair<int64_t, std::string_view>> recent_by_time_;
  // Contacts written since the recent lists were last evaluated; each once.
  std::vector<Entries::iterator> recent_news_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_INDEXES_CONTACT_LISTS_H_
