/*
 * Works out, for one stored object, which ordered lists it belongs to, under what sort key, and
 * whether its entry there is to be present or taken out. IndexRows picks a helper by kind, and the
 * helper appends rows to a shared vector; a list the object has left usually still gets a row,
 * marked as removed, so that an earlier entry can be cleared. MembershipLists answers a looser
 * question, naming lists without keys or removal marks, and falls back on IndexRows for the kinds
 * it has no branch for. ChildRuleFor ties a parent kind to the lists, kinds and fields through
 * which its children are found, so its list names must stay in step with those written by the
 * helpers. Results depend on the arguments and constant tables alone.
 */
#include "syncer/core/store/index_rules.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/order.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

namespace pb = google::protobuf;

// Signed times sort by their unsigned bit pattern.
std::string Desc(int64_t value) { return Index::Uint64SortKey(static_cast<uint64_t>(value), true); }
// The cast keeps the bits, so -1 becomes 18446744073709551615 and sorts as a very large time, not
// as one before zero.
std::string Asc(int64_t value) { return Index::Uint64SortKey(static_cast<uint64_t>(value), false); }
std::string ByAffinity(double value) { return Index::DoubleSortKey(value); }

// --- Threads.

bool IsChatClass(const syncer::Thread& t) {
  return t.thread_class() == proto::threads::ThreadEnum::TWO_PERSON_CHAT ||
         t.thread_class() == proto::threads::ThreadEnum::GROUP_CHAT;
}

bool HiddenFromInbox(const syncer::Thread& t) {
  // Settings hide a thread only when they are present and show_in_inbox is false; a thread without
  // notification settings is not hidden by that test.
  return !t.has_inbox_position() || t.deleted() || t.is_guest() ||
         t.notification_level() == proto::users::NotificationLevel::HIDDEN ||
         (t.has_notification_settings() && !t.notification_settings().show_in_inbox());
}

// Being a member is enough even when guests are not allowed, and allowing guests is enough without
// membership.
bool Qualifies(const proto::threads::WorkgroupEntity& entity) {
  return entity.self_is_member() || entity.allows_guests();
}

// One fixed list: its name, how a thread is keyed in it, and the test that takes the thread out.
// The members are plain function pointers, so the lambdas in the table cannot capture anything;
// that is why the user id is passed to every test, though only "Thread/created" reads it.
struct ThreadList {
  const char* list;
  std::string (*key)(const syncer::Thread&);
  bool (*removed)(const syncer::Thread&, const std::string& user_id);
};

// A thread with no inbox position is keyed by the field's default. That key places nothing,
// because each list using it also applies HiddenFromInbox, which marks such a thread as removed.
std::string InboxKey(const syncer::Thread& t) { return Desc(t.inbox_position()); }

// The inbox lists, in the order they are written; the workgroup lists and "Thread/homepage"
// follow them.
const ThreadList kThreadLists[] = {
    {"Thread/all", InboxKey,
     [](const syncer::Thread& t, const std::string&) { return HiddenFromInbox(t); }},
    {"Thread/starred", InboxKey,
     [](const syncer::Thread& t, const std::string&) {
       return HiddenFromInbox(t) || !t.starred();
     }},
    {"Thread/unread", InboxKey,
     [](const syncer::Thread& t, const std::string&) {
       return HiddenFromInbox(t) || t.unread_count() == 0;
     }},
    {"Thread/private", InboxKey,
     [](const syncer::Thread& t, const std::string&) {
       return HiddenFromInbox(t) || !t.personal();
     }},
    {"Thread/created", [](const syncer::Thread& t) { return Desc(t.created_usec()); },
     [](const syncer::Thread& t, const std::string& user_id) {
       // Two conditions beyond visibility: the given user wrote the thread, and it is a document.
       // A chat the user started therefore stays out.
       return HiddenFromInbox(t) || t.author_id() != user_id ||
              t.thread_class() != proto::threads::ThreadEnum::DOCUMENT;
     }},
    {"Thread/channel/all", InboxKey,
     [](const syncer::Thread& t, const std::string&) {
       return HiddenFromInbox(t) || !t.is_chat_channel();
     }},
    {"Thread/messages/all", InboxKey,
     [](const syncer::Thread& t, const std::string&) {
       return HiddenFromInbox(t) || !IsChatClass(t);
     }},
    {"Thread/messages/unread", InboxKey,
     [](const syncer::Thread& t, const std::string&) {
       return HiddenFromInbox(t) || !IsChatClass(t) || t.unread_count() == 0;
     }},
    {"Thread/channel/affinity", [](const syncer::Thread& t) { return ByAffinity(t.affinity()); },
     [](const syncer::Thread& t, const std::string&) {
       // HiddenFromInbox is not applied here, so a channel with hidden notifications or no inbox
       // position keeps its place in the affinity order.
       return t.deleted() || !t.is_chat_channel();
     }},
    {"Thread/shared", [](const syncer::Thread& t) { return Desc(t.member_added_usec()); },
     [](const syncer::Thread& t, const std::string&) { return !t.shared_with_me(); }},
};

void ThreadRows(const syncer::Thread& t, const std::string& user_id, std::vector<IndexRow>* rows) {
  for (const ThreadList& list : kThreadLists) {
    rows->push_back({list.list, t.id(), list.key(t), list.removed(t, user_id)});
  }
  bool has_qualifying_entity = false;
  for (const proto::threads::WorkgroupEntity& entity : t.workgroup_entities()) {
    // A skipped entity yields no workgroup rows, not even removals, and does not keep the thread
    // off "Thread/homepage".
    if (!Qualifies(entity)) continue;
    has_qualifying_entity = true;
    // An entity can qualify through membership and still refuse guests. For a guest thread its two
    // rows are then written as removals, and the entity still counts as qualifying.
    const bool guest_shut_out = t.is_guest() && !entity.allows_guests();
    // Workgroup lists have a fallback position, so a thread without an inbox position is dropped
    // from the inbox lists but can still be listed in its workgroups.
    const int64_t position =
        t.has_inbox_position() ? t.inbox_position() : t.workgroup_inbox_position();
    rows->push_back({"Thread/workgroup/" + entity.workgroup_id(), t.id(), Desc(position),
                     t.deleted() || guest_shut_out});
    rows->push_back({"Thread/channel/workgroup/" + entity.workgroup_id(), t.id(),
                     ByAffinity(t.affinity()),
                     t.deleted() || !t.is_chat_channel() || guest_shut_out});
  }
  // This row has to come after the loop, since the homepage holds just the visible threads for
  // which no workgroup entity qualified.
  rows->push_back(
      {"Thread/homepage", t.id(), InboxKey(t), HiddenFromInbox(t) || has_qualifying_entity});
}

// --- Messages.

void MessageRows(const syncer::Message& m, bool remove, std::vector<IndexRow>* rows) {
  const syncer::Message::Annotation& a = m.annotation();
  // On a message without an annotation, annotation() returns the default instance, so `a` can be
  // read here before has_annotation() is checked.
  const bool replies_to_message = ID::IsMessageId(a.id());
  const std::string created_asc = Asc(m.created_usec());
  // The thread's main list keeps plain messages and one representative of each annotation. Of
  // three comments on the same section, the one flagged is_last_for_annotation stays and the other
  // two are written as removals; replies to messages and feedback sticker responses are left out
  // even when they are the last.
  rows->push_back({"Message/" + m.thread_id(), m.id(), created_asc,
                   m.deleted() || (m.has_annotation() &&
                                   (replies_to_message || a.is_feedback_sticker_response() ||
                                    !a.is_last_for_annotation()))});
  rows->push_back({"Message/reference/" + m.thread_id(), m.id(), created_asc,
                   m.deleted() || !m.has_references()});
  // The annotation's own list takes every annotated message, including the replies and earlier
  // comments that the main list drops.
  if (m.has_annotation()) {
    rows->push_back({"Message/annotation/" + a.id(), m.id(), created_asc, m.deleted()});
  }
  if (m.type() != proto::threads::MessageEnum::MESSAGE) return;
  const std::string chain = "Message/reply-chain/" + m.thread_id();
  // A reply files the message it answers under the time of its latest reply.
  if (replies_to_message && a.is_last_for_annotation()) {
    // The row's id is the answered message, not `m`. If message A has replies created at 100 and
    // 200 and the second is flagged as the last, that reply files A under Desc(200); the reply at
    // 100 writes no chain row. When the last reply is deleted, the same row takes A out.
    rows->push_back({chain, a.id(), Desc(m.created_usec()), m.deleted(), true});
  }
  // A removed or deleted message that had replies leaves the chain itself.
  if (!replies_to_message && m.has_replies() && (remove || m.deleted())) {
    // This is the one place where `remove` has an effect. The row names the message itself and is
    // always a removal. The trailing true is set on the reply-chain rows and on no others.
    rows->push_back({chain, m.id(), Desc(m.created_usec()), true, true});
  }
}

// --- Sections.

void SectionRows(const syncer::Section& s, std::vector<IndexRow>* rows) {
  // A highlight control stays listed while deleted, so that its highlight can still be drawn.
  const bool highlight = s.section_class() == proto::section::Section::CONTROL_CLASS &&
                         s.type() == proto::section::Section::CONTROL_HIGHLIGHT_TYPE;
  const bool removed = s.deleted() && !highlight;
  // Storage::AddPositionUpdates tests whether a section belongs to a document by looking up this
  // list's entry under the stored position_path. Keying the row by anything else would make that
  // lookup miss.
  rows->push_back({"Section/" + s.document_id(), s.id(), s.position_path(), removed});
  if (!s.has_parents()) return;
  // A section with several parent ids gets a row under each one, all with the same key and removal
  // mark.
  for (const std::string& parent : s.parents().ids()) {
    rows->push_back({"Section/child/" + parent, s.id(), s.position_path(), removed});
  }
}

// --- Members: one list per parent, in id order. A negative level (removed, or joined for an
// invitation) takes the entry out.

enum class DisabledRule { kIgnored, kRemoves, kRequired };

// How one member kind is filed under one parent. `parent_field` is a field name resolved at run
// time, so a misspelling still compiles: StringField would return an empty string and every member
// would land under the bare prefix.
struct MemberList {
  proto::id::Type kind;
  const char* list;
  const char* parent_field;
  DisabledRule disabled;
};

// A kind may appear more than once and gets a row for each match. The two COMPANY_MEMBER entries
// complement each other: a disabled member who is not gone is written as removed from
// "CompanyMember/" and as present in "CompanyMember/disabled/", and enabling the member swaps the
// two.
const MemberList kMemberLists[] = {
    {proto::id::THREAD_MEMBER, "ThreadMember/", "thread_id", DisabledRule::kRemoves},
    {proto::id::INVITED_THREAD_MEMBER, "InvitedThreadMember/", "thread_id", DisabledRule::kIgnored},
    {proto::id::FOLDER_MEMBER, "FolderMember/", "folder_id", DisabledRule::kRemoves},
    {proto::id::INVITED_FOLDER_MEMBER, "InvitedFolderMember/", "folder_id", DisabledRule::kIgnored},
    {proto::id::INVITED_COMPANY_MEMBER, "InvitedCompanyMember/", "company_id",
     DisabledRule::kIgnored},
    {proto::id::WORKGROUP_MEMBER, "WorkgroupMember/", "workgroup_id", DisabledRule::kRemoves},
    {proto::id::WORKGROUP_MEMBER, "WorkgroupMember/user/", "user_id", DisabledRule::kRemoves},
    {proto::id::COMPANY_MEMBER, "CompanyMember/", "company_id", DisabledRule::kRemoves},
    {proto::id::COMPANY_MEMBER, "CompanyMember/disabled/", "company_id", DisabledRule::kRequired},
};

// Reflective reads by field name: the member kinds share these names but no class.
const pb::FieldDescriptor* Field(const pb::Message& m, const char* name) {
  const pb::FieldDescriptor* field = m.GetDescriptor()->FindFieldByName(name);
  // Repeated fields count as missing because the singular reflection getters used below must not
  // be called on them.
  return field != nullptr && !field->is_repeated() ? field : nullptr;
}
std::string StringField(const pb::Message& m, const char* name) {
  const pb::FieldDescriptor* field = Field(m, name);
  // The type is checked first, since reflection treats a getter of the wrong type as a fatal
  // error. A missing or differently typed field reads as empty.
  return field != nullptr && field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING
             ? m.GetReflection()->GetString(m, field)
             : std::string();
}
bool BoolField(const pb::Message& m, const char* name) {
  const pb::FieldDescriptor* field = Field(m, name);
  return field != nullptr && field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL &&
         m.GetReflection()->GetBool(m, field);
}
// A kind without a level reads as 0, which is not negative, so its members are never dropped for
// their level.
int LevelField(const pb::Message& m) {
  const pb::FieldDescriptor* field = Field(m, "level");
  return field != nullptr && field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM
             ? m.GetReflection()->GetEnumValue(m, field)
             : 0;
}

// Member rows use the id both as the entry and as its sort key, which is what gives the lists
// their id order.
void MemberRows(proto::id::Type kind, const pb::Message& m, std::vector<IndexRow>* rows) {
  const std::string id = StringField(m, "id");
  const bool gone = BoolField(m, "deleted") || LevelField(m) < 0;
  const bool disabled = BoolField(m, "disabled");
  for (const MemberList& list : kMemberLists) {
    if (list.kind != kind) continue;
    bool removed = gone;
    if (list.disabled == DisabledRule::kRemoves) removed = removed || disabled;
    if (list.disabled == DisabledRule::kRequired) removed = removed || !disabled;
    rows->push_back({list.list + StringField(m, list.parent_field), id, id, removed});
  }
}

// --- The other kinds.

bool Joined(const syncer::Workgroup& w) { return w.has_member_level() && w.member_level() >= 0; }

// The message's class selects the branch here, not the kind, and at most one branch runs.
void OtherRows(const pb::Message& m, std::vector<IndexRow>* rows) {
  if (const auto* f = MessageAs<syncer::Folder>(m)) {
    // A folder's own deleted flag is not consulted; a deleted folder leaves through a removal.
    rows->push_back({"Folder/standard/shared", f->id(), ByAffinity(f->affinity()),
                     f->inaccessible() || !f->is_root_shared_folder()});
    rows->push_back(
        {"Folder/affinity", f->id(), ByAffinity(f->affinity()),
         f->inaccessible() || f->folder_class() != proto::folders::FolderEnum::STANDARD});
  } else if (const auto* o = MessageAs<syncer::FolderObject>(m)) {
    // An entry without a position has nothing to be ordered by, so it leaves the folder's list.
    // The object's list below is keyed by id and keeps it.
    rows->push_back({"FolderObject/folder/" + o->folder_id(), o->id(),
                     Order::Reverse(o->position()), o->deleted() || o->position().empty()});
    rows->push_back({"FolderObject/object/" + o->object_id(), o->id(), o->id(), o->deleted()});
  } else if (const auto* c = MessageAs<syncer::Contact>(m)) {
    rows->push_back({"Contact/affinity", c->id(), ByAffinity(c->affinity()),
                     c->deleted() || c->disabled() || c->robot()});
  } else if (const auto* s = MessageAs<syncer::Signal>(m)) {
    rows->push_back({"Signal/all", s->id(), Desc(s->display_usec()), s->deleted()});
    // Without this check, signals that have no thread would gather under the bare "Signal/thread/"
    // prefix.
    if (!s->thread_id().empty()) {
      rows->push_back(
          {"Signal/thread/" + s->thread_id(), s->id(), Desc(s->display_usec()), s->deleted()});
    }
  } else if (const auto* r = MessageAs<syncer::UserRequest>(m)) {
    // A request leaves the list once it has a response, even if it is not deleted.
    rows->push_back({"UserRequest/all", r->id(), Asc(r->created_usec()),
                     r->deleted() || r->has_user_response()});
  } else if (const auto* w = MessageAs<syncer::Workgroup>(m)) {
    const std::string key = ByAffinity(w->affinity());
    rows->push_back({"Workgroup/all", w->id(), key, w->deleted()});
    // An undeleted workgroup is present in exactly one of the joined and discoverable lists. A
    // member level of 0 counts as joined; an unset level or -1 makes the workgroup discoverable.
    rows->push_back({"Workgroup/joined", w->id(), key, w->deleted() || !Joined(*w)});
    rows->push_back({"Workgroup/discoverable", w->id(), key, w->deleted() || Joined(*w)});
    rows->push_back({"Workgroup/teams/joined", w->id(), key,
                     w->deleted() || !Joined(*w) || !w->teams_visible()});
  } else if (const auto* e = MessageAs<syncer::ElementConfig>(m)) {
    rows->push_back({"ElementConfig/all", e->id(), e->id(), e->deleted() || e->disabled()});
  }
}

}  // namespace

// `remove` reaches message rows only; for the other kinds the rows reflect the object's own state
// whatever its value. `user_id` likewise matters to threads alone. An object whose class does not
// match `kind` yields no rows.
std::vector<IndexRow> IndexRows(proto::id::Type kind, const pb::Message& object,
                                const std::string& user_id, bool remove) {
  std::vector<IndexRow> rows;
  switch (kind) {
    case proto::id::THREAD:
      if (const auto* t = MessageAs<syncer::Thread>(object)) ThreadRows(*t, user_id, &rows);
      break;
    case proto::id::MESSAGE:
      if (const auto* m = MessageAs<syncer::Message>(object)) MessageRows(*m, remove, &rows);
      break;
    case proto::id::SECTION:
      if (const auto* s = MessageAs<syncer::Section>(object)) SectionRows(*s, &rows);
      break;
    case proto::id::THREAD_MEMBER:
    case proto::id::INVITED_THREAD_MEMBER:
    case proto::id::FOLDER_MEMBER:
    case proto::id::INVITED_FOLDER_MEMBER:
    case proto::id::INVITED_COMPANY_MEMBER:
    case proto::id::WORKGROUP_MEMBER:
    case proto::id::COMPANY_MEMBER:
      MemberRows(kind, object, &rows);
      break;
    case proto::id::FOLDER:
    case proto::id::FOLDER_OBJECT:
    case proto::id::CONTACT:
    case proto::id::SIGNAL:
    case proto::id::USER_REQUEST:
    case proto::id::WORKGROUP:
    case proto::id::ELEMENT_CONFIG:
      OtherRows(object, &rows);
      break;
    default:
      // Documents, cell sections, users, companies, folder users, service imports and CRM
      // records keep no lists.
      break;
  }
  return rows;
}

// Returns pairs of list name and entry id. The thread, message, section and workgroup branches do
// not look at deletion or inbox visibility, so a deleted thread is still reported for
// "Thread/all". A pair is thus no proof that an entry exists, and these conditions should not be
// taken for those of IndexRows.
std::vector<std::pair<std::string, std::string>> MembershipLists(proto::id::Type kind,
                                                                 const pb::Message& object) {
  std::vector<std::pair<std::string, std::string>> lists;
  const auto add = [&](std::string list, std::string id) {
    lists.emplace_back(std::move(list), std::move(id));
  };
  if (const auto* t = MessageAs<syncer::Thread>(object); t && kind == proto::id::THREAD) {
    add("Thread/all", t->id());
    if (t->unread_count() > 0) add("Thread/unread", t->id());
    if (t->personal()) add("Thread/private", t->id());
    if (t->is_chat_channel()) add("Thread/channel/all", t->id());
    if (IsChatClass(*t)) {
      add("Thread/messages/all", t->id());
      if (t->unread_count() > 0) add("Thread/messages/unread", t->id());
    }
    // The thread class decides here, while ThreadRows goes by is_chat_channel().
    if (t->thread_class() == proto::threads::ThreadEnum::CHANNEL) {
      add("Thread/channel/affinity", t->id());
    }
    if (t->shared_with_me()) add("Thread/shared", t->id());
    bool member_of_any = false;
    for (const proto::threads::WorkgroupEntity& entity : t->workgroup_entities()) {
      // Membership alone counts here. A thread whose only entity merely allows guests is reported
      // for "Thread/homepage", although ThreadRows writes that row as a removal.
      if (!entity.self_is_member()) continue;
      member_of_any = true;
      add("Thread/workgroup/" + entity.workgroup_id(), t->id());
      if (t->is_chat_channel()) add("Thread/channel/workgroup/" + entity.workgroup_id(), t->id());
    }
    if (!member_of_any) add("Thread/homepage", t->id());
  } else if (const auto* m = MessageAs<syncer::Message>(object); m && kind == proto::id::MESSAGE) {
    add("Message/" + m->thread_id(), m->id());
    if (m->has_annotation()) {
      const syncer::Message::Annotation& a = m->annotation();
      add("Message/annotation/" + a.id(), m->id());
      // As in MessageRows, the chain entry belongs to the answered message, so its id is reported
      // and not the reply's.
      if (ID::IsMessageId(a.id()) && a.is_last_for_annotation()) {
        add("Message/reply-chain/" + m->thread_id(), a.id());
      }
    }
  } else if (const auto* s = MessageAs<syncer::Section>(object); s && kind == proto::id::SECTION) {
    add("Section/" + s->document_id(), s->id());
  } else if (const auto* w = MessageAs<syncer::Workgroup>(object)) {
    // All four lists are named whether or not the user has joined, so both the joined and the
    // discoverable list are reported for every workgroup.
    for (const char* list : {"Workgroup/all", "Workgroup/joined", "Workgroup/discoverable",
                             "Workgroup/teams/joined"}) {
      add(list, w->id());
    }
  } else if (kind == proto::id::THREAD || kind == proto::id::MESSAGE ||
             kind == proto::id::SECTION || kind == proto::id::FOLDER) {
    // A message of another class reports nothing; folders report nothing.
  } else {
    // Every other listed kind reports the lists it is written to, whatever its state.
    for (IndexRow& row : IndexRows(kind, object, std::string(), false)) {
      // The removal mark is dropped, so a deleted contact still reports "Contact/affinity". The
      // strings can be moved because the rows are a temporary that lives until the loop ends. The
      // empty user id has no effect, as threads never get this far.
      add(std::move(row.list), std::move(row.id));
    }
  }
  return lists;
}

// Returns a pointer to a static table that lives as long as the program and is not the caller's to
// free, or null for a kind that has no rule.
const ChildRule* ChildRuleFor(proto::id::Type kind) {
  // The groups are list names, child kinds and the fields by which a child names its parent. The
  // list names carry no trailing slash: "ThreadMember" stands for the "ThreadMember/" lists that
  // MemberRows fills, so renaming a list there means renaming it here.
  static const ChildRule kThread{
      {"Message", "ThreadMember", "InvitedThreadMember", "FolderObject/object"},
      {proto::id::DOCUMENT, proto::id::MESSAGE, proto::id::THREAD_MEMBER, proto::id::FOLDER_OBJECT,
       proto::id::INVITED_THREAD_MEMBER},
      {"thread_id", "root_id", "object_id"}};
  // Cell sections are not among a document's child kinds, and IndexRows keeps no lists for them
  // either.
  static const ChildRule kDocument{{"Section"}, {proto::id::SECTION}, {"document_id"}};
  // Folder objects are among a thread's children too: their `object_id` names it.
  static const ChildRule kFolder{
      {"FolderObject/folder", "FolderMember", "InvitedFolderMember", "Workgroup"},
      {proto::id::FOLDER, proto::id::FOLDER_MEMBER, proto::id::FOLDER_OBJECT,
       proto::id::INVITED_FOLDER_MEMBER},
      {"folder_id", "root_id", "object_id", "full_path", "parent_id"}};
  static const ChildRule kWorkgroup{{"WorkgroupMember"},
                                    {proto::id::WORKGROUP, proto::id::WORKGROUP_MEMBER},
                                    {"workgroup_id", "root_id"}};
  switch (kind) {
    case proto::id::THREAD:
      return &kThread;
    case proto::id::DOCUMENT:
      return &kDocument;
    case proto::id::FOLDER:
      return &kFolder;
    case proto::id::WORKGROUP:
      return &kWorkgroup;
    default:
      return nullptr;
  }
}

}  // namespace syncer
