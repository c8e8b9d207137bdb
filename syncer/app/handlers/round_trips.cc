// The handlers that answer with one call to the server: they build the server's request from the
// interface's, call on the worker thread that carries the handler call, and then apply the
// server's changes, copy parts of its answer, or do nothing (round_trip.h). The field mappings
// are written out one by one: the server's numbering differs from the interface's in many places,
// and a field copied "always" travels as its default when the interface leaves it out.
//
// Search, feedback, document versions, spreadsheets, reading insights, linked records and
// meetings are in round_trips_content.cc.
#include <memory>
#include <span>
#include <string>

#include "proto/api.pb.h"
#include "proto/handlers/access_requests.pb.h"
#include "proto/handlers/companies.pb.h"
#include "proto/handlers/contacts.pb.h"
#include "proto/handlers/crm.pb.h"
#include "proto/handlers/elements.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/handlers/loading.pb.h"
#include "proto/handlers/search.pb.h"
#include "proto/handlers/spreadsheets.pb.h"
#include "proto/handlers/threads.pb.h"
#include "proto/handlers/users.pb.h"
#include "proto/handlers/versions.pb.h"
#include "proto/handlers/workgroups.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/round_trip.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/type.h"

namespace syncer {

namespace handlers {

// Carries interface calls to the server and brings its answers back into the store. The table
// pairs call numbers with handler methods; a handler fills a server request, builds a short-lived
// RoundTrip over the shared client and applier, and follows one of its rules: apply or fail, apply
// or report the server's words, or a plain call judged by hand. Record changes go through Apply
// with a change set of their own, so a handler's `changes` stays untouched except in
// DownloadObject, which adds the objects asked for. Values for the response are copied straight
// from the answer.
bool RoundTrip::Apply(const proto::api::SyncerResponse& response, Source_Type source,
                      const std::string& object_id, const GroupSequences& shown) const {
  // Without an applier the answer is dropped. Most handlers here ignore this result and still
  // succeed; ChecksumObject passes it on as its own failure.
  if (applier_ == nullptr) return false;
  // As the application collects an answer that it applies on its own: every changed record but
  // sections, which documents load on their own.
  Changes changes(Source_Type_PARTIAL);
  changes.set_cache_policy(CachePolicy::kAllButSections);
  // `source` tells the applier where the answer comes from, CHECKSUM for ChecksumObject, while the
  // change set itself stays PARTIAL. The set is local, so it lives only until this call returns.
  return applier_->UpdateFromNetwork(response, source, object_id, shown, &changes);
}

// Each row ties a call number to the method that serves it. Nothing here checks that the two
// belong together beyond what Entry's types allow, so a new handler needs its own row with the
// matching number.
std::span<const HandlerEntry> RoundTripHandlers() {
  // The array must be static: the returned span only points into it, and an array on the stack
  // would be gone by the time the caller reads the rows.
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::EditProfile>(proto::handlers::EDIT_PROFILE),
      Entry<&Handlers::ChecksumObject>(proto::handlers::CHECKSUM_OBJECT),
      Entry<&Handlers::DownloadObject>(proto::handlers::DOWNLOAD_OBJECT),
      Entry<&Handlers::RequestAccess>(proto::handlers::REQUEST_ACCESS),
      Entry<&Handlers::RestoreDocumentVersion>(proto::handlers::RESTORE_DOCUMENT_VERSION),
      Entry<&Handlers::FullTextSearch>(proto::handlers::FULL_TEXT_SEARCH),
      Entry<&Handlers::MoveFolder>(proto::handlers::MOVE_FOLDER),
      Entry<&Handlers::InviteAddressBookContacts>(proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS),
      Entry<&Handlers::MigrateAccountToSite>(proto::handlers::MIGRATE_ACCOUNT_TO_SITE),
      Entry<&Handlers::CloneAccountToSite>(proto::handlers::CLONE_ACCOUNT_TO_SITE),
      Entry<&Handlers::ImportServiceAddressBook>(proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK),
      Entry<&Handlers::AddContacts>(proto::handlers::ADD_CONTACTS),
      Entry<&Handlers::RefetchFormulaImports>(proto::handlers::REFETCH_FORMULA_IMPORTS),
      Entry<&Handlers::RecoverThread>(proto::handlers::RECOVER_THREAD),
      Entry<&Handlers::WipeoutThread>(proto::handlers::WIPEOUT_THREAD),
      Entry<&Handlers::RecordSearchFeedback>(proto::handlers::RECORD_SEARCH_FEEDBACK),
      Entry<&Handlers::GetSearchFeedback>(proto::handlers::GET_SEARCH_FEEDBACK),
      Entry<&Handlers::RestoreDocumentVersionFromHash>(
          proto::handlers::RESTORE_DOCUMENT_VERSION_FROM_HASH),
      Entry<&Handlers::LoadDocumentVersion>(proto::handlers::LOAD_DOCUMENT_VERSION),
      Entry<&Handlers::LoadDocumentVersionHistory>(proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY),
      Entry<&Handlers::ElementLeaveFeedback>(proto::handlers::ELEMENT_LEAVE_FEEDBACK),
      Entry<&Handlers::UpdateSpreadsheetLink>(proto::handlers::UPDATE_SPREADSHEET_LINK),
      Entry<&Handlers::ConvertFolderToWorkgroup>(proto::handlers::CONVERT_FOLDER_TO_WORKGROUP),
      Entry<&Handlers::ResolveInviteLink>(proto::handlers::RESOLVE_INVITE_LINK),
      Entry<&Handlers::UpdateInsightsData>(proto::handlers::UPDATE_INSIGHTS_DATA),
      Entry<&Handlers::GetInsightsData>(proto::handlers::GET_INSIGHTS_DATA),
      Entry<&Handlers::UpdateWorkgroupChatThread>(proto::handlers::UPDATE_WORKGROUP_CHAT_THREAD),
      Entry<&Handlers::CanShare>(proto::handlers::CAN_SHARE),
      Entry<&Handlers::LoadWorkgroupData>(proto::handlers::LOAD_WORKGROUP_DATA),
      Entry<&Handlers::LoadUserData>(proto::handlers::LOAD_USER_DATA),
      Entry<&Handlers::RefreshRecordLinks>(proto::handlers::REFRESH_RECORD_LINKS),
      Entry<&Handlers::GetBrightlaneRecordsRaw>(proto::handlers::GET_BRIGHTLANE_RECORDS_RAW),
      Entry<&Handlers::PerformZoomAction>(proto::handlers::PERFORM_ZOOM_ACTION),
      Entry<&Handlers::CreateBrightlaneRecordSubscription>(
          proto::handlers::CREATE_BRIGHTLANE_RECORD_SUBSCRIPTION),
      Entry<&Handlers::UpdateBrightlaneRecordSubscription>(
          proto::handlers::UPDATE_BRIGHTLANE_RECORD_SUBSCRIPTION),
  };
  return kEntries;
}

}  // namespace handlers

namespace {

using handlers::RoundTrip;

// Adds the stored object `id` to `changes` whole, with its list memberships, read as a record of
// `kind`. Nothing for an object that is not stored. A kind that is unknown, or that the id does
// not name, would read the stored bytes into no record or the wrong one: that is logged and
// nothing is added.
void AddStoredObject(Database* database, const std::string& id, proto::id::Type kind,
                     Changes* changes) {
  // An empty id is ordinary, not an error: a download by secret path carries no id in its request.
  // It is turned away here before the kind check, which would log it.
  if (id.empty()) return;
  const std::unique_ptr<Type> type = Type::Create(kind);
  std::unique_ptr<google::protobuf::Message> record = type->New();
  // Both checks come before the load, since the bytes are parsed into whatever record `kind`
  // produced. The id carries its own kind, so a `kind` sent by the server is held against it.
  if (record == nullptr || ID::Type(id) != kind) {
    LOG(ERROR) << "Not adding downloaded object " << id << " as kind " << static_cast<int>(kind);
    return;
  }
  // Reads from the store and not from the server's answer, so DownloadObject has to apply the
  // answer first. If that apply was refused and the object was not stored before, nothing is
  // added.
  if (!database->LoadObject(id, record.get(), /*resolve_temp_id=*/true)) return;
  changes->AddObject(*type, *record, /*add_index_changes=*/true);
}

// What moving and copying an account into a site share: `join`, a part of `server_request`, is
// given the site that `request` names, and the call's `response` says whether the server took
// it. False when the server could not be reached or refused without a message.
template <typename Request, typename Response>
bool JoinSite(const RoundTrip& round_trip, const Request& request,
              proto::api::AccountRequest_JoinSite* join,
              const proto::api::AccountRequest& server_request, proto::api::AccountResponse* answer,
              Response* response) {
  // `join` must point into the very `server_request` passed beside it: what is written here
  // reaches the server only because both name the same message.
  join->set_user_request_id(request.user_request_id());
  join->set_company_id(request.company_id());
  bool refused = false;
  // A refusal with a message returns true with `refused` set and the words already in `response`.
  // The updates of an accepted request are applied inside this call, before `success` is set.
  if (!round_trip.CallApplyOrReport(&API::Account, server_request, answer, response, &refused)) {
    return false;
  }
  // A true result therefore does not mean that the account joined; the caller has to read
  // `success`.
  response->set_success(!refused);
  return true;
}

}  // namespace

// --- Accounts and profiles.

bool Handlers::EditProfile(const proto::handlers::EditProfile_Request& request,
                           proto::handlers::EditProfile_Response* response, Changes* changes) {
  proto::api::AccountRequest server_request;
  // The edit part is created only when there is something to put in it, because asking for the
  // mutable part would already make it present in the request.
  if (request.has_name() || request.has_job_title()) {
    proto::api::AccountRequest_EditProfile* edit = server_request.mutable_edit_profile();
    // Presence decides, not content: a name explicitly set to empty is sent as an empty name,
    // while an absent one leaves the field out.
    if (request.has_name()) edit->set_name(request.name());
    if (request.has_job_title()) edit->set_job_title(request.job_title());
  }
  proto::api::AccountResponse answer;
  // When the server refuses with a message this returns true and puts the message in the response,
  // so the result alone does not tell whether the profile was changed.
  return RoundTrip(api_, applier_)
      .CallApplyOrReport(&API::Account, server_request, &answer, response);
}

// The `answer` is not looked at after the call, since JoinSite has applied its updates and
// reported success or the refusal. The part and the whole request are passed side by side; the
// whole goes by reference, so the order in which the arguments are evaluated does not matter.
bool Handlers::MigrateAccountToSite(const proto::handlers::MigrateAccountToSite_Request& request,
                                    proto::handlers::MigrateAccountToSite_Response* response,
                                    Changes* changes) {
  proto::api::AccountRequest server_request;
  proto::api::AccountResponse answer;
  return JoinSite(RoundTrip(api_, applier_), request,
                  server_request.mutable_migrate_account_to_site(), server_request, &answer,
                  response);
}

bool Handlers::CloneAccountToSite(const proto::handlers::CloneAccountToSite_Request& request,
                                  proto::handlers::CloneAccountToSite_Response* response,
                                  Changes* changes) {
  proto::api::AccountRequest server_request;
  // Creates the clone part and sets the one field that JoinSite does not know. The later mutable
  // call returns this same part, so the site fields are added to it and the email stays.
  server_request.mutable_clone_account_to_site()->set_limited_clone_email(
      request.limited_clone_email());
  proto::api::AccountResponse answer;
  if (!JoinSite(RoundTrip(api_, applier_), request, server_request.mutable_clone_account_to_site(),
                server_request, &answer, response)) {
    return false;
  }
  // Refused in words: the response already holds the error message and `success` false, and there
  // is no login to hand on.
  if (!response->success()) return true;
  // Only what the interface needs to sign the copy in; the rest of the login stays here.
  const proto::api::LoginResponse& login = answer.login();
  proto::handlers::CloneAccountToSite_Response_Login* out = response->mutable_login();
  // These are copied without asking for presence, so the interface finds each field set, with its
  // default where the server left it out.
  out->set_user_id(login.user_id());
  out->set_employee(login.employee());
  out->set_session_id(login.session_id());
  out->set_desktop_folder_id(login.desktop_folder_id());
  out->set_websocket_url(login.websocket_url());
  out->set_multi_account_id(login.multi_account_id());
  out->set_notify_websocket_url(login.notify_websocket_url());
  *out->mutable_host() = login.host();
  return true;
}

bool Handlers::LoadUserData(const proto::handlers::LoadUserData_Request& request,
                            proto::handlers::LoadUserData_Response* response, Changes* changes) {
  proto::api::LoadUserDataRequest server_request;
  server_request.set_user_id(request.user_id());
  // The response stays empty: the user's data reaches the interface as applied record changes, not
  // as the result of this call.
  return RoundTrip(api_, applier_).CallAndApply(&API::LoadUserData, server_request);
}

// --- Contacts and invitations.

bool Handlers::InviteAddressBookContacts(
    const proto::handlers::InviteAddressBookContacts_Request& request,
    proto::handlers::InviteAddressBookContacts_Response* response, Changes* changes) {
  proto::api::InviteRequest server_request;
  *server_request.mutable_contacts() = request.contacts();
  // A missing message is left out instead of being sent as an empty one.
  if (request.has_message()) server_request.set_message(request.message());
  proto::api::InviteResponse answer;
  // The updates are applied on success, and a refusal with a message comes back as a true result
  // carrying the server's words.
  return RoundTrip(api_, applier_)
      .CallApplyOrReport(&API::Invite, server_request, &answer, response);
}

bool Handlers::ImportServiceAddressBook(
    const proto::handlers::ImportServiceAddressBook_Request& request,
    proto::handlers::ImportServiceAddressBook_Response* response, Changes* changes) {
  proto::api::ImportServiceAddressBookRequest server_request;
  server_request.set_service(request.service());
  proto::api::ImportAddressBookResponse answer;
  const RoundTrip round_trip(api_, applier_);
  // Called by hand because the answer carries suggestions besides changes. An error ends the call
  // as false before anything is copied or applied, even when the server gave a message; it is not
  // handed to the interface.
  if (!round_trip.Call(&API::ImportServiceAddressBook, server_request, &answer) ||
      answer.has_error()) {
    return false;
  }
  for (const proto::api::ImportAddressBookResponse_ContactSuggestion& suggestion :
       answer.contact_suggestions()) {
    proto::handlers::ImportServiceAddressBook_Response_ContactSuggestion* out =
        response->add_contact_suggestions();
    // The server's suggestion and the interface's are different message types, so the fields are
    // carried over singly, and an absent one stays absent.
    if (suggestion.has_user_id()) out->set_user_id(suggestion.user_id());
    if (suggestion.has_name()) out->set_name(suggestion.name());
    if (suggestion.has_info()) out->set_info(suggestion.info());
    *out->mutable_pictures() = suggestion.pictures();
  }
  *response->mutable_invite_suggestions() = answer.invite_suggestions();
  // The suggestions are already in the response and do not depend on the store, so a refused apply
  // does not turn the call into a failure.
  round_trip.Apply(answer.updates());
  return true;
}

bool Handlers::AddContacts(const proto::handlers::AddContacts_Request& request,
                           proto::handlers::AddContacts_Response* response, Changes* changes) {
  proto::api::AddContactsRequest server_request;
  *server_request.mutable_infos() = request.infos();
  if (request.has_source()) server_request.set_source(request.source());
  return RoundTrip(api_, applier_)
      .CallAndApply(
          &API::AddContacts, server_request,
          [](const proto::api::AddContactsResponse& answer) -> const proto::api::SyncerResponse& {
            // The explicit reference return type keeps the updates from being copied; a plain
            // `auto` deduction would return them by value. The reference stays valid because
            // CallAndApply holds the answer until its apply is done.
            return answer.updates();
          });
}

bool Handlers::CanShare(const proto::handlers::CanShare_Request& request,
                        proto::handlers::CanShare_Response* response, Changes* changes) {
  proto::api::CanShareRequest server_request;
  server_request.set_company_id(request.company_id());
  *server_request.mutable_user_ids() = request.user_ids();
  *server_request.mutable_user_emails() = request.user_emails();
  // Sent even when the interface gave no object, in which case the field is present and empty; the
  // same holds for the company id above.
  server_request.set_object_id(request.object_id());
  proto::api::CanShareResponse answer;
  // The result is kept so that the lists can be copied either way. After a failed call they hold
  // whatever the transport left, so the caller must go by the returned value before using them.
  const bool answered = RoundTrip(api_, applier_).Call(&API::CanShare, server_request, &answer);
  *response->mutable_disallowed_user_ids() = answer.disallowed_user_ids();
  *response->mutable_allowed_user_ids() = answer.allowed_user_ids();
  return answered;
}

// --- Access, invite links and downloads of single objects.

bool Handlers::RequestAccess(const proto::handlers::RequestAccess_Request& request,
                             proto::handlers::RequestAccess_Response* response, Changes* changes) {
  proto::api::AccessRequest server_request;
  // The server takes a list of objects, and the interface asks for one at a time, so the list has
  // exactly one entry.
  server_request.add_object_ids(request.object_id());
  proto::api::GenericResponse answer;
  // A refusal is no success, though the server answered it with a status of 200.
  return RoundTrip(api_, applier_).Call(&API::RequestAccess, server_request, &answer) &&
         !answer.has_error();
}

bool Handlers::ResolveInviteLink(const proto::handlers::ResolveInviteLink_Request& request,
                                 proto::handlers::ResolveInviteLink_Response* response,
                                 Changes* changes) {
  proto::api::ResolveInviteLinkRequest server_request;
  server_request.set_invite_code(request.invite_code());
  server_request.set_url_slug(request.url_slug());
  proto::api::ResolveInviteLinkResponse answer;
  const RoundTrip round_trip(api_, applier_);
  if (!round_trip.Call(&API::ResolveInviteLink, server_request, &answer)) return false;
  // The changes are applied before the folder id goes back, so a folder that came with the answer
  // can be in the store by the time the interface looks it up.
  round_trip.Apply(answer.syncer_response());
  // An answer without a folder still counts as success; the interface has to check that the field
  // is present.
  if (answer.has_folder_id()) response->set_folder_id(answer.folder_id());
  return true;
}

bool Handlers::DownloadObject(const proto::handlers::DownloadObject_Request& request,
                              proto::handlers::DownloadObject_Response* response,
                              Changes* changes) {
  proto::api::ObjectRequest server_request;
  // The object may be named by id, by secret path or by both, and each is passed on only when the
  // interface set it.
  if (request.has_id()) server_request.set_id(request.id());
  if (request.has_secret_path()) server_request.set_secret_path(request.secret_path());
  server_request.set_user_initiated(request.user_initiated());
  if (request.has_user_action_id()) server_request.set_user_action_id(request.user_action_id());
  proto::api::ObjectResponse answer;
  const RoundTrip round_trip(api_, applier_);
  if (!round_trip.Call(&API::GetObject, server_request, &answer)) return false;
  // Whatever the server sent along is stored, even beside an error.
  round_trip.Apply(answer.syncer_response(), Source_Type_PARTIAL, answer.id());
  // Any error becomes a true result here, even one without a message, which gives a present but
  // empty `error_message`. CallApplyOrReport would return false for that case.
  if (answer.has_error()) {
    response->set_error_message(answer.error().message());
    return true;
  }
  // The presence of the field decides, whatever its value. The call ends here, so no object is
  // added to `changes` when the answer is about asking for access.
  if (answer.has_request_access()) {
    if (answer.has_id()) response->set_id(answer.id());
    response->set_request_access(answer.request_access());
    return true;
  }
  response->set_id(answer.id());
  // These go into the handler's own `changes`, apart from the set that Apply used, so the objects
  // asked for are part of this call's result.
  AddStoredObject(database_, answer.id(), answer.id_type(), changes);
  // The server may answer with the object that holds the one asked for, a document's thread.
  if (answer.id() != request.id()) {
    AddStoredObject(database_, request.id(), ID::Type(request.id()), changes);
  }
  return true;
}

bool Handlers::ChecksumObject(const proto::handlers::ChecksumObject_Request& request,
                              proto::handlers::ChecksumObject_Response* response,
                              Changes* changes) {
  proto::api::ChecksumRequest server_request;
  // The request is built from what the database holds for the root. When it cannot be filled, the
  // call fails without asking the server.
  if (!database_->FillChecksumRequest(&server_request, request.id())) return false;
  server_request.set_user_initiated(request.user_initiated());
  // Here an empty action id counts as absent, whereas DownloadObject goes by presence and would
  // pass on an explicitly empty one.
  if (!request.user_action_id().empty()) {
    server_request.set_user_action_id(request.user_action_id());
  }
  server_request.set_user_action_sequence(request.user_action_sequence());
  proto::api::SyncerResponse answer;
  const RoundTrip round_trip(api_, applier_);
  if (!round_trip.Call(&API::Checksum, server_request, &answer)) return false;
  // The caller waits for the root to be whole again: a refused apply is a failure.
  return round_trip.Apply(answer, Source_Type_CHECKSUM, std::string(),
                          Database::SequencesShownIn(server_request));
}

// --- Folders, workgroups and threads.

bool Handlers::MoveFolder(const proto::handlers::MoveFolder_Request& request,
                          proto::handlers::MoveFolder_Response* response, Changes* changes) {
  proto::api::MoveFolderRequest server_request;
  // All four fields are copied always, so one that the interface left out reaches the server
  // present, with its default value.
  server_request.set_folder_id(request.folder_id());
  server_request.set_new_parent_id(request.new_parent_id());
  server_request.set_current_folder_id(request.current_folder_id());
  server_request.set_action(request.action());
  return RoundTrip(api_, applier_).CallAndApply(&API::MoveFolder, server_request);
}

bool Handlers::ConvertFolderToWorkgroup(
    const proto::handlers::ConvertFolderToWorkgroup_Request& request,
    proto::handlers::ConvertFolderToWorkgroup_Response* response, Changes* changes) {
  proto::api::ConvertFolderToWorkgroupRequest server_request;
  server_request.set_folder_id(request.folder_id());
  // Nothing is written to the response: the outcome shows in the applied changes, and a server
  // error of any kind gives a bare false.
  return RoundTrip(api_, applier_).CallAndApply(&API::ConvertFolderToWorkgroup, server_request);
}

bool Handlers::UpdateWorkgroupChatThread(
    const proto::handlers::UpdateWorkgroupChatThread_Request& request,
    proto::handlers::UpdateWorkgroupChatThread_Response* response, Changes* changes) {
  proto::api::UpdateWorkgroupChatThreadRequest server_request;
  server_request.set_workgroup_id(request.workgroup_id());
  // The two flags are sent only when true, so an explicit false from the interface looks to the
  // server the same as a missing one.
  if (request.create_new_thread()) server_request.set_create_new_thread(true);
  // An empty thread id is treated as not given, so the server never receives a present but empty
  // one.
  if (!request.existing_thread_id().empty()) {
    server_request.set_existing_thread_id(request.existing_thread_id());
  }
  if (request.unlink_existing_thread()) server_request.set_unlink_existing_thread(true);
  return RoundTrip(api_, applier_).CallAndApply(&API::UpdateWorkgroupChatThread, server_request);
}

bool Handlers::LoadWorkgroupData(const proto::handlers::LoadWorkgroupData_Request& request,
                                 proto::handlers::LoadWorkgroupData_Response* response,
                                 Changes* changes) {
  proto::api::LoadWorkgroupDataRequest server_request;
  server_request.set_workgroup_id(request.workgroup_id());
  // Copied always: when the interface gives no lower bound, the server receives an explicit 0.
  server_request.set_min_updated_usec(request.min_updated_usec());
  return RoundTrip(api_, applier_).CallAndApply(&API::LoadWorkgroupData, server_request);
}

bool Handlers::RecoverThread(const proto::handlers::RecoverThread_Request& request,
                             proto::handlers::RecoverThread_Response* response, Changes* changes) {
  proto::api::RecoverThreadRequest server_request;
  server_request.set_thread_id(request.thread_id());
  // Checked by presence and not by value, so an explicit false reaches the server and differs from
  // leaving the choice to it.
  if (request.has_recover_access_check()) {
    server_request.set_recover_access_check(request.recover_access_check());
  }
  proto::api::RecoverThreadResponse answer;
  const RoundTrip round_trip(api_, applier_);
  // The error sits inside the nested changes and not on the answer itself, so CallAndApply, which
  // asks the answer for its error, does not fit. Either failure returns before anything is
  // applied.
  if (!round_trip.Call(&API::RecoverThread, server_request, &answer) ||
      answer.syncer_response().has_error()) {
    return false;
  }
  round_trip.Apply(answer.syncer_response());
  // Set on every success, so the field is present and empty when the server named no deleted user.
  response->set_deleted_user_id(answer.deleted_user_id());
  return true;
}

bool Handlers::WipeoutThread(const proto::handlers::WipeoutThread_Request& request,
                             proto::handlers::WipeoutThread_Response* response, Changes* changes) {
  proto::api::WipeoutThreadRequest server_request;
  server_request.set_thread_id(request.thread_id());
  // The answer is itself the set of changes, so the shorter form of CallAndApply checks its error
  // and applies it whole.
  return RoundTrip(api_, applier_).CallAndApply(&API::WipeoutThread, server_request);
}

}  // namespace syncer
