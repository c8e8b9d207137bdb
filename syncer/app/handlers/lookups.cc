// The questions the interface answers from local state (the in-memory indexes, the store's
// flags, the log), and the calls it hands on: metrics to the recorder, object loads to the
// object loader, the inbox update to the application.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "proto/handlers/companies.pb.h"
#include "proto/handlers/loading.pb.h"
#include "proto/handlers/lookup.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/search.pb.h"
#include "proto/handlers/spreadsheets.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/sync/inbox_sync.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/object_loader.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/log_hub.h"
#include "syncer/core/database/database.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/type.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace handlers {

// The table is static, so the returned span stays valid after the call; a table on the stack would
// leave it dangling. Each entry ties one message number to one method of Handlers, and a method
// without an entry here is not reachable through this table. MARK_ROOT_IDS_CHECKSUMMED is the one
// entry restricted to the binary codec.
std::span<const HandlerEntry> LookupHandlers() {
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::ResolveSecretPath>(proto::handlers::RESOLVE_SECRET_PATH),
      Entry<&Handlers::ResolveChatSlug>(proto::handlers::RESOLVE_CHAT_SLUG),
      Entry<&Handlers::ResolveFolderSlug>(proto::handlers::RESOLVE_FOLDER_SLUG),
      Entry<&Handlers::GetThreadIdForDocId>(proto::handlers::GET_THREAD_ID_FOR_DOC_ID),
      Entry<&Handlers::GetCompanyMemberIdsByUserIds>(
          proto::handlers::GET_COMPANY_MEMBER_IDS_BY_USER_IDS),
      Entry<&Handlers::GetThreadIdsWithTablesFromList>(
          proto::handlers::GET_THREAD_IDS_WITH_TABLES_FROM_LIST),
      Entry<&Handlers::SearchAutocomplete>(proto::handlers::SEARCH_AUTOCOMPLETE),
      Entry<&Handlers::AutocompleteFindMatches>(proto::handlers::AUTOCOMPLETE_FIND_MATCHES),
      Entry<&Handlers::GetHovercardInfo>(proto::handlers::GET_HOVERCARD_INFO),
      Entry<&Handlers::MarkRootIdsChecksummed, Codec::kBinaryOnly>(
          proto::handlers::MARK_ROOT_IDS_CHECKSUMMED),
      Entry<&Handlers::RootIdIsChecksummed>(proto::handlers::ROOT_ID_IS_CHECKSUMMED),
      Entry<&Handlers::DatabaseIsDirty>(proto::handlers::DATABASE_IS_DIRTY),
      Entry<&Handlers::LoadLogMessages>(proto::handlers::LOAD_LOG_MESSAGES),
      Entry<&Handlers::RecordMetrics>(proto::handlers::RECORD_METRICS),
      Entry<&Handlers::LoadObject>(proto::handlers::LOAD_OBJECT),
      Entry<&Handlers::UpdateInbox>(proto::handlers::UPDATE_INBOX),
      Entry<&Handlers::GetDocPhrases>(proto::handlers::GET_DOC_PHRASES),
      Entry<&Handlers::UpdateObjectTag>(proto::handlers::UPDATE_OBJECT_TAG),
  };
  return kEntries;
}

}  // namespace handlers

namespace {

// How long LOAD_OBJECT waits for the object, in seconds.
constexpr double kLoadObjectTimeoutSeconds = 60.0;

// Of the entry types only the low 32 bits are flags of the autocomplete index.
uint32_t EntryTypes(uint64_t entry_types) { return static_cast<uint32_t>(entry_types); }

}  // namespace

// Answers from the index alone, without reading the thread record. An unknown path fails the call
// and leaves the response untouched, so a caller never gets a successful answer with the thread id
// unset.
bool Handlers::ResolveSecretPath(const proto::handlers::ResolveSecretPath_Request& request,
                                 proto::handlers::ResolveSecretPath_Response* response,
                                 Changes* /*changes*/) {
  std::string id;
  if (!database_->autocomplete()->GetIdForSecretPath(request.secret_path(), &id)) return false;
  response->set_thread_id(id);
  return true;
}

// Works like ResolveSecretPath, with the slug of a thread's URL as the key. Threads and folders
// have separate slug lookups, so a folder's slug has to go to ResolveFolderSlug.
bool Handlers::ResolveChatSlug(const proto::handlers::ResolveChatSlug_Request& request,
                               proto::handlers::ResolveChatSlug_Response* response,
                               Changes* /*changes*/) {
  std::string id;
  if (!database_->autocomplete()->GetIdForThreadUrlSlug(request.url_slug(), &id)) return false;
  response->set_thread_id(id);
  return true;
}

// The folder counterpart of ResolveChatSlug: the id found goes into folder_id, and an unknown slug
// fails the call.
bool Handlers::ResolveFolderSlug(const proto::handlers::ResolveFolderSlug_Request& request,
                                 proto::handlers::ResolveFolderSlug_Response* response,
                                 Changes* /*changes*/) {
  std::string id;
  if (!database_->autocomplete()->GetIdForFolderUrlSlug(request.url_slug(), &id)) return false;
  response->set_folder_id(id);
  return true;
}

// Asks the local indexes, not the autocomplete index that the slug and path lookups use. A
// document that is not indexed fails the call.
bool Handlers::GetThreadIdForDocId(const proto::handlers::GetThreadIdForDocId_Request& request,
                                   proto::handlers::GetThreadIdForDocId_Response* response,
                                   Changes* /*changes*/) {
  std::string thread_id;
  if (!database_->local_indexes()->GetThreadIdForDocId(request.document_id(), &thread_id)) {
    return false;
  }
  response->set_thread_id(thread_id);
  return true;
}

// Users without a company member are skipped, so the response can be shorter than the request and
// still succeed. Callers must pair entries by user_id, not by position: for users A, B and C where
// B has no member, entry 1 is C. A user id that is asked for twice is looked up twice.
bool Handlers::GetCompanyMemberIdsByUserIds(
    const proto::handlers::GetCompanyMemberIdsByUserIds_Request& request,
    proto::handlers::GetCompanyMemberIdsByUserIds_Response* response, Changes* /*changes*/) {
  for (const std::string& user_id : request.user_ids()) {
    std::string member_id;
    if (!database_->autocomplete()->GetCompanyMemberIdForUserId(user_id, &member_id)) continue;
    proto::handlers::GetCompanyMemberIdsByUserIds_CompanyMemberUser* entry =
        response->add_company_member_users();
    entry->set_user_id(user_id);
    entry->set_company_member_id(member_id);
  }
  return true;
}

// The ids are copied into a vector because the index takes one, and the answer holds what the
// index returns for that list. A list in which no thread has tables gives a successful, empty
// answer.
bool Handlers::GetThreadIdsWithTablesFromList(
    const proto::handlers::GetThreadIdsWithTablesFromList_Request& request,
    proto::handlers::GetThreadIdsWithTablesFromList_Response* response, Changes* /*changes*/) {
  const std::vector<std::string> thread_ids(request.thread_ids().begin(),
                                            request.thread_ids().end());
  std::vector<std::string> with_tables;
  database_->autocomplete()->GetThreadIdsWithLiveTables(thread_ids, &with_tables);
  // The loop variable is a non-const reference so that each string can be moved out of the local
  // vector instead of being copied.
  for (std::string& id : with_tables) response->add_thread_ids(std::move(id));
  return true;
}

// The index writes its results straight into the response, and the call succeeds also when nothing
// matched.
bool Handlers::SearchAutocomplete(const proto::handlers::SearchAutocomplete_Request& request,
                                  proto::handlers::SearchAutocomplete_Response* response,
                                  Changes* /*changes*/) {
  const std::vector<int32_t> categories(request.categories().begin(), request.categories().end());
  // An absent limit reaches the index as -1, while an explicit 0 is passed on as 0, so the two
  // stay distinct.
  const int32_t limit = request.has_limit() ? request.limit() : -1;
  // The address of thread_query() is never null: an unset field yields its default value. The same
  // holds for the categories, which arrive as an empty vector when the request names none.
  database_->autocomplete()->Search(request.query(), response->mutable_results(),
                                    EntryTypes(request.entry_types()), limit,
                                    &request.thread_query(), &categories);
  return true;
}

// Returns the words of the query that the index knows, one token for each occurrence: with a user
// named "Ada Lovelace" stored, the query "ada zebra Ada" gives "ada" twice and nothing for
// "zebra".
bool Handlers::AutocompleteFindMatches(
    const proto::handlers::AutocompleteFindMatches_Request& request,
    proto::handlers::AutocompleteFindMatches_Response* response, Changes* /*changes*/) {
  // An empty query has no words to match, so it succeeds with no tokens and the index is not
  // asked.
  if (request.query().empty()) return true;
  std::vector<std::string> matches;
  database_->autocomplete()->FindMatches(request.query(), &matches,
                                         EntryTypes(request.entry_types()));
  for (std::string& match : matches) response->add_matched_tokens(std::move(match));
  return true;
}

// Tries its sources in a fixed order and stops at the first that has a text: the company member's
// own address, that member's company name, the workgroup membership, then the company named in the
// user record. A missing index entry or a failed read does not end the call but moves it on to the
// next source. False means that no source had an answer, and the response is then still empty.
bool Handlers::GetHovercardInfo(const proto::handlers::GetHovercardInfo_Request& request,
                                proto::handlers::GetHovercardInfo_Response* response,
                                Changes* /*changes*/) {
  const Storage* storage = database_->storage();
  const std::string& user_id = request.user_id();
  // Each lookup reads only records of the kind it expects, whatever id an index led to.
  const auto read = [storage](const std::string& id, auto* record) {
    using Record = std::remove_pointer_t<decltype(record)>;
    // The kind is compared before the read, so on a mismatch the store is not asked and `record`
    // stays as it was. Record is deduced from the pointer passed in, which lets one lambda serve
    // all five record classes used below.
    return Type::Get(id).descriptor() == Record::descriptor() && storage->Read(id, record, true);
  };

  // Shared by the company and workgroup lookups; the second one overwrites what the first one left
  // here.
  std::string member_id;
  CompanyMember company_member;
  if (database_->autocomplete()->GetCompanyMemberIdForUserId(user_id, &member_id) &&
      read(member_id, &company_member)) {
    // Presence decides here, not content. Only a member without the field falls back to the
    // company's name.
    if (company_member.has_email_address()) {
      response->set_info(company_member.email_address());
      return true;
    }
    Company company;
    if (read(company_member.company_id(), &company)) {
      response->set_info(company.name());
      return true;
    }
  }
  WorkgroupMember workgroup_member;
  Workgroup workgroup;
  // The order of the conditions matters: the index supplies the member id, and the member record
  // supplies the workgroup id for the next read. A workgroup without a domain is passed over even
  // when its member has an address, and the user's company is tried next.
  if (database_->local_indexes()->GetWorkgroupMemberIdForUserId(user_id, &member_id) &&
      read(member_id, &workgroup_member) && read(workgroup_member.workgroup_id(), &workgroup) &&
      workgroup.has_domain()) {
    response->set_info(workgroup_member.has_email_address() ? workgroup_member.email_address()
                                                            : workgroup.name());
    return true;
  }
  // This is a second `company`, as the one above ends with its block.
  User user;
  Company company;
  // has_company_id is checked first, so that an unset, empty id is not used for a lookup.
  if (read(user_id, &user) && user.has_company_id() && read(user.company_id(), &company)) {
    response->set_info(company.name());
    return true;
  }
  return false;
}

// Stops at the first root that is temporary or cannot be marked, and does not undo the marks
// already made. For the roots A, a temporary one and B, the call fails with A marked and B not. A
// caller must therefore not read false as "nothing was marked". An empty list succeeds.
bool Handlers::MarkRootIdsChecksummed(
    const proto::handlers::MarkRootIdsChecksummed_Request& request,
    proto::handlers::MarkRootIdsChecksummed_Response* /*response*/, Changes* /*changes*/) {
  for (const std::string& root_id : request.root_ids()) {
    // A temporary root has nothing the server could have confirmed.
    if (ID::IsTempId(root_id) || !database_->MarkRootIdChecksummed(root_id)) return false;
  }
  return true;
}

// The return value says only that the question was answered. A root that is not checksummed is a
// successful call with the field set to false.
bool Handlers::RootIdIsChecksummed(const proto::handlers::RootIdIsChecksummed_Request& request,
                                   proto::handlers::RootIdIsChecksummed_Response* response,
                                   Changes* /*changes*/) {
  response->set_is_checksummed(database_->RootIdIsChecksummed(request.root_id()));
  return true;
}

// As with RootIdIsChecksummed, the result is in the field, and the call succeeds whether the
// database is dirty or not.
bool Handlers::DatabaseIsDirty(const proto::handlers::DatabaseIsDirty_Request& /*request*/,
                               proto::handlers::DatabaseIsDirty_Response* response,
                               Changes* /*changes*/) {
  response->set_is_dirty(database_->IsDirty());
  return true;
}

bool Handlers::LoadLogMessages(const proto::handlers::LoadLogMessages_Request& request,
                               proto::handlers::LoadLogMessages_Response* response,
                               Changes* /*changes*/) {
  // A limit of 0, or one below 0 (read as a huge unsigned number), asks for every message held.
  const int limit = request.limit() > 0 ? request.limit() : 0;
  // Messages are written straight into the response, newest first. A request limit of 5 is passed
  // as 5; 0 and -1 both arrive here as 0.
  Log::instance().GetRecentMessages(response->mutable_log_messages(), limit);
  return true;
}

// Hands each metric to the recorder, the plain ones before the clientperf ones. The recorder's
// verdict is not reported: a metric it drops for an illegal name does not fail the call or hold
// back the others.
bool Handlers::RecordMetrics(const proto::handlers::RecordMetrics_Request& request,
                             proto::handlers::RecordMetrics_Response* /*response*/,
                             Changes* /*changes*/) {
  for (const proto::metrics::Metric& metric : request.metrics()) metrics_->AddMetric(metric);
  for (const proto::metrics::ClientperfMetric& metric : request.clientperf_metrics()) {
    metrics_->AddClientperfMetric(metric);
  }
  return true;
}

// The one handler here that passes the collector on, since a load can bring in changes. The call
// may block for the whole timeout, so it takes no lock of its own, and a caller must not hold the
// store's lock around it.
bool Handlers::LoadObject(const proto::handlers::LoadObject_Request& request,
                          proto::handlers::LoadObject_Response* response, Changes* changes) {
  return object_loader_->Await(request.user_action_id(), request.id(), request.secret_path(),
                               request.stage(), response, changes, kLoadObjectTimeoutSeconds);
}

// inbox_ is optional: handlers built without an application have none, and the call then logs an
// error and fails. Otherwise the result is the application's own, and the user_initiated flag is
// passed on unaltered.
bool Handlers::UpdateInbox(const proto::handlers::UpdateInbox_Request& request,
                           proto::handlers::UpdateInbox_Response* /*response*/,
                           Changes* /*changes*/) {
  if (inbox_ == nullptr) {
    LOG(ERROR) << "No inbox to update: the handlers run without an application";
    return false;
  }
  return inbox_->UpdateInbox(request.user_initiated());
}

// Accepted without effect: the call succeeds with an empty response, so callers that send it see
// no error.
bool Handlers::GetDocPhrases(const proto::handlers::GetDocPhrases_Request& /*request*/,
                             proto::handlers::GetDocPhrases_Response* /*response*/,
                             Changes* /*changes*/) {
  return true;
}

// Like GetDocPhrases, this succeeds without reading the request or changing a record.
bool Handlers::UpdateObjectTag(const proto::handlers::UpdateObjectTag_Request& /*request*/,
                               proto::handlers::UpdateObjectTag_Response* /*response*/,
                               Changes* /*changes*/) {
  return true;
}

}  // namespace syncer
