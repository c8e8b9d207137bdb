// The one door through which the interface's handler calls reach the core. Call takes a handler
// code and its request as PbLite text (or binary), runs the handler method and writes its
// response in the same form. The methods themselves live one file an area (messages.cc, ...);
// each area adds its handlers to the dispatch table (handler_table.h). A handler that changes
// the store does so as one LocalEdit (local_edit.h).
//
// One Handlers object per signed-in user. It borrows the database, the server client, the
// applier of fetched answers and the element resource store, and owns the object loader that
// LOAD_OBJECT waits on.
//
// Thread safety: any number of calls run at once, each on its own worker thread with its own
// request, response and change collector. The store guards its data; lock_ guards the little
// state the messaging handlers share and is always taken before the store's lock, never while
// holding it.
#ifndef SYNCER_APP_HANDLERS_HANDLERS_H_
#define SYNCER_APP_HANDLERS_HANDLERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace proto::handlers {
enum Handler : int;
class CreateWorkgroup_Request;
class CreateWorkgroup_Response;
class DebugElementConfig_Request;
class DebugElementConfig_Response;
class DeleteMessage_Request;
class DeleteMessage_Response;
class GetElementFrame_Request;
class GetElementFrame_Response;
class GetElementResourceFilePath_Request;
class GetElementResourceFilePath_Response;
class LoadData_Request;
class LoadData_Response;
class MarkWorkgroupAsSeen_Request;
class MarkWorkgroupAsSeen_Response;
class MarkWorkgroupsAsObserved_Request;
class MarkWorkgroupsAsObserved_Response;
class PurgeWorkgroup_Request;
class PurgeWorkgroup_Response;
class RecordObjectVisit_Request;
class RecordObjectVisit_Response;
class SendMessage_Request;
class SendMessage_Response;
class ToggleMessageLike_Request;
class ToggleMessageLike_Response;
class UpdateCompanyMembers_Request;
class UpdateCompanyMembers_Response;
class UpdateCompany_Request;
class UpdateCompany_Response;
class UpdateMessage_Request;
class UpdateMessage_Response;
class UpdateUserLimited_Request;
class UpdateUserLimited_Response;
class UpdateUser_Request;
class UpdateUser_Response;
class UpdateWorkgroupMember_Request;
class UpdateWorkgroupMember_Response;
class UpdateWorkgroupMembers_Request;
class UpdateWorkgroupMembers_Response;
class UpdateWorkgroup_Request;
class UpdateWorkgroup_Response;
// Threads and documents.
class StartThread_Request;
class StartThread_Response;
class CreateDocument_Request;
class CreateDocument_Response;
class UpdateThreadMembers_Request;
class UpdateThreadMembers_Response;
class JoinThread_Request;
class JoinThread_Response;
class UpdateThread_Request;
class UpdateThread_Response;
class UpdateDocument_Request;
class UpdateDocument_Response;
class DeleteThread_Request;
class DeleteThread_Response;
class DeleteDocument_Request;
class DeleteDocument_Response;
class ToggleSectionCheckedState_Request;
class ToggleSectionCheckedState_Response;
class UpdateTasks_Request;
class UpdateTasks_Response;
class IsSafeToOpen_Request;
class IsSafeToOpen_Response;
class ThreadMarkAsRead_Request;
class ThreadMarkAsRead_Response;
class MarkAllThreadsRead_Request;
class MarkAllThreadsRead_Response;
class MarkThreadsAsObserved_Request;
class MarkThreadsAsObserved_Response;
class UpdateFromEditor_Request;
class UpdateFromEditor_Response;
class GetEditorDiagnosticReport_Request;
class GetEditorDiagnosticReport_Response;
class RecordEditorLoad_Request;
class RecordEditorLoad_Response;
class SaveLocalDocumentSnapshot_Request;
class SaveLocalDocumentSnapshot_Response;
class GetLocalDocumentSnapshots_Request;
class GetLocalDocumentSnapshots_Response;
}  // namespace proto::handlers

// The server round trips' messages.
namespace proto::handlers {
class AddContacts_Request;
class AddContacts_Response;
class CanShare_Request;
class CanShare_Response;
class ChecksumObject_Request;
class ChecksumObject_Response;
class CloneAccountToSite_Request;
class CloneAccountToSite_Response;
class ConvertFolderToWorkgroup_Request;
class ConvertFolderToWorkgroup_Response;
class CreateBrightlaneRecordSubscription_Request;
class CreateBrightlaneRecordSubscription_Response;
class DownloadObject_Request;
class DownloadObject_Response;
class EditProfile_Request;
class EditProfile_Response;
class ElementLeaveFeedback_Request;
class ElementLeaveFeedback_Response;
class FullTextSearch_Request;
class FullTextSearch_Response;
class GetBrightlaneRecordsRaw_Request;
class GetBrightlaneRecordsRaw_Response;
class GetInsightsData_Request;
class GetInsightsData_Response;
class GetSearchFeedback_Request;
class GetSearchFeedback_Response;
class ImportServiceAddressBook_Request;
class ImportServiceAddressBook_Response;
class InviteAddressBookContacts_Request;
class InviteAddressBookContacts_Response;
class LoadDocumentVersion_Request;
class LoadDocumentVersion_Response;
class LoadDocumentVersionHistory_Request;
class LoadDocumentVersionHistory_Response;
class LoadUserData_Request;
class LoadUserData_Response;
class LoadWorkgroupData_Request;
class LoadWorkgroupData_Response;
class MigrateAccountToSite_Request;
class MigrateAccountToSite_Response;
class MoveFolder_Request;
class MoveFolder_Response;
class PerformZoomAction_Request;
class PerformZoomAction_Response;
class RecordSearchFeedback_Request;
class RecordSearchFeedback_Response;
class RecoverThread_Request;
class RecoverThread_Response;
class RefetchFormulaImports_Request;
class RefetchFormulaImports_Response;
class RefreshRecordLinks_Request;
class RefreshRecordLinks_Response;
class RequestAccess_Request;
class RequestAccess_Response;
class ResolveInviteLink_Request;
class ResolveInviteLink_Response;
class RestoreDocumentVersion_Request;
class RestoreDocumentVersion_Response;
class RestoreDocumentVersionFromHash_Request;
class RestoreDocumentVersionFromHash_Response;
class UpdateBrightlaneRecordSubscription_Request;
class UpdateBrightlaneRecordSubscription_Response;
class UpdateInsightsData_Request;
class UpdateInsightsData_Response;
class UpdateSpreadsheetLink_Request;
class UpdateSpreadsheetLink_Response;
class UpdateWorkgroupChatThread_Request;
class UpdateWorkgroupChatThread_Response;
class WipeoutThread_Request;
class WipeoutThread_Response;
}  // namespace proto::handlers

// The folder handlers' messages.
namespace proto::handlers {
class CreateChildFolder_Request;
class CreateChildFolder_Response;
class CreateCollection_Request;
class CreateCollection_Response;
class CreateSharedFolder_Request;
class CreateSharedFolder_Response;
class DeleteFolder_Request;
class DeleteFolder_Response;
class DeleteFolderObject_Request;
class DeleteFolderObject_Response;
class FolderContainedThreadCount_Request;
class FolderContainedThreadCount_Response;
class FolderDeleteAndArchive_Request;
class FolderDeleteAndArchive_Response;
class GetFolderIdsByRootFolderId_Request;
class GetFolderIdsByRootFolderId_Response;
class GetMoveTargetFolders_Request;
class GetMoveTargetFolders_Response;
class JoinFolder_Request;
class JoinFolder_Response;
class MoveFolderObject_Request;
class MoveFolderObject_Response;
class NuxPinShortcuts_Request;
class NuxPinShortcuts_Response;
class Pin_Request;
class Pin_Response;
class SidebarPin_Request;
class SidebarPin_Response;
class UpdateFolder_Request;
class UpdateFolder_Response;
class UpdateFolderMembers_Request;
class UpdateFolderMembers_Response;
class UpdateFolderObject_Request;
class UpdateFolderObject_Response;
}  // namespace proto::handlers

// The people and lookup handlers' messages.
namespace proto::handlers {
class AddressBookContactGet_Request;
class AddressBookContactGet_Response;
class AutocompleteFindMatches_Request;
class AutocompleteFindMatches_Response;
class ContactGet_Request;
class ContactGet_Response;
class DatabaseIsDirty_Request;
class DatabaseIsDirty_Response;
class GetCompanyMemberIdsByUserIds_Request;
class GetCompanyMemberIdsByUserIds_Response;
class GetDocPhrases_Request;
class GetDocPhrases_Response;
class GetHovercardInfo_Request;
class GetHovercardInfo_Response;
class GetMessagingPresence_Request;
class GetMessagingPresence_Response;
class GetMessagingUsers_Request;
class GetMessagingUsers_Response;
class GetThreadIdForDocId_Request;
class GetThreadIdForDocId_Response;
class GetThreadIdsWithTablesFromList_Request;
class GetThreadIdsWithTablesFromList_Response;
class LoadLogMessages_Request;
class LoadLogMessages_Response;
class LoadObject_Request;
class LoadObject_Response;
class MarkRootIdsChecksummed_Request;
class MarkRootIdsChecksummed_Response;
class MarkSignalsAsSeen_Request;
class MarkSignalsAsSeen_Response;
class RecordMetrics_Request;
class RecordMetrics_Response;
class RemoveContact_Request;
class RemoveContact_Response;
class ResolveChatSlug_Request;
class ResolveChatSlug_Response;
class ResolveFolderSlug_Request;
class ResolveFolderSlug_Response;
class ResolveSecretPath_Request;
class ResolveSecretPath_Response;
class RespondToAccessRequests_Request;
class RespondToAccessRequests_Response;
class RootIdIsChecksummed_Request;
class RootIdIsChecksummed_Response;
class SaveDeviceContacts_Request;
class SaveDeviceContacts_Response;
class SearchAutocomplete_Request;
class SearchAutocomplete_Response;
class SetSignalsRead_Request;
class SetSignalsRead_Response;
class UpdateBrightlaneRecord_Request;
class UpdateBrightlaneRecord_Response;
class UpdateInbox_Request;
class UpdateInbox_Response;
class UpdateObjectTag_Request;
class UpdateObjectTag_Response;
}  // namespace proto::handlers

namespace syncer {

class API;
class Changes;
class Database;
class Folder;
class InboxSync;
class FolderMember;
class FolderObject;
class ElementResourceStore;
class LocalEdit;
class Message;
class MetricsRecorder;
class ObjectLoader;
class ResponseApplier;
class Thread;
class ThreadMember;
class Workgroup;
class WorkgroupMember;

class Handlers {
 public:
  // What SEND_MESSAGE remembers of the user's latest message in a thread, for the messaging
  // presence: the newest message the server had dated by then, and when the user sent.
  struct SentMessage {
    int64_t last_message_usec = 0;
    int64_t sent_usec = 0;
  };

  // Borrows everything; all must outlive this object. `inbox` serves UPDATE_INBOX, which fails
  // without one. With a null `metrics` the handlers record into a recorder of their own. With a
  // null `element_resources` no element resource is found.
  // `clock` dates what the handlers create.
  Handlers(Database* database, API* api, ResponseApplier* applier, InboxSync* inbox,
           MetricsRecorder* metrics, ElementResourceStore* element_resources,
           Clock* clock = Clock::Real());
  ~Handlers();
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Runs one handler call. `request` is PbLite text when `pblite` is set, binary otherwise; on
  // success `*serialized_response` (non-null and empty) receives the response in the same form.
  // False, with nothing written to the output, for a code that names no handler, a handler not
  // built in, a request that does not parse, a handler that fails or a response that cannot be
  // written. Whatever a failed handler stored stays stored and recorded in `changes`.
  bool Call(proto::handlers::Handler handler, const std::string& request,
            std::string* serialized_response, Changes* changes, bool pblite);

  ObjectLoader* object_loader() { return object_loader_.get(); }
  MetricsRecorder* metrics() { return metrics_; }
  // A copy of what SEND_MESSAGE remembered, by thread id.
  std::map<std::string, SentMessage> sent_message_times();

  // --- The handlers, in the form every one has (handler_table.h).

  // Messages (messages.cc).
  bool SendMessage(const proto::handlers::SendMessage_Request& request,
                   proto::handlers::SendMessage_Response* response, Changes* changes);
  bool ToggleMessageLike(const proto::handlers::ToggleMessageLike_Request& request,
                         proto::handlers::ToggleMessageLike_Response* response, Changes* changes);
  bool DeleteMessage(const proto::handlers::DeleteMessage_Request& request,
                     proto::handlers::DeleteMessage_Response* response, Changes* changes);
  bool UpdateMessage(const proto::handlers::UpdateMessage_Request& request,
                     proto::handlers::UpdateMessage_Response* response, Changes* changes);

  // Data loading (load_data.cc).
  bool LoadData(const proto::handlers::LoadData_Request& request,
                proto::handlers::LoadData_Response* response, Changes* changes);

  // Contacts, presence, signals and small record edits (contacts.cc).
  bool GetMessagingPresence(const proto::handlers::GetMessagingPresence_Request& request,
                            proto::handlers::GetMessagingPresence_Response* response,
                            Changes* changes);
  bool GetMessagingUsers(const proto::handlers::GetMessagingUsers_Request& request,
                         proto::handlers::GetMessagingUsers_Response* response, Changes* changes);
  bool ContactGet(const proto::handlers::ContactGet_Request& request,
                  proto::handlers::ContactGet_Response* response, Changes* changes);
  bool AddressBookContactGet(const proto::handlers::AddressBookContactGet_Request& request,
                             proto::handlers::AddressBookContactGet_Response* response,
                             Changes* changes);
  bool SaveDeviceContacts(const proto::handlers::SaveDeviceContacts_Request& request,
                          proto::handlers::SaveDeviceContacts_Response* response, Changes* changes);
  bool RemoveContact(const proto::handlers::RemoveContact_Request& request,
                     proto::handlers::RemoveContact_Response* response, Changes* changes);
  bool MarkSignalsAsSeen(const proto::handlers::MarkSignalsAsSeen_Request& request,
                         proto::handlers::MarkSignalsAsSeen_Response* response, Changes* changes);
  bool SetSignalsRead(const proto::handlers::SetSignalsRead_Request& request,
                      proto::handlers::SetSignalsRead_Response* response, Changes* changes);
  bool RespondToAccessRequests(const proto::handlers::RespondToAccessRequests_Request& request,
                               proto::handlers::RespondToAccessRequests_Response* response,
                               Changes* changes);
  bool UpdateBrightlaneRecord(const proto::handlers::UpdateBrightlaneRecord_Request& request,
                              proto::handlers::UpdateBrightlaneRecord_Response* response,
                              Changes* changes);

  // Lookups in local state and hand-offs (lookups.cc).
  bool ResolveSecretPath(const proto::handlers::ResolveSecretPath_Request& request,
                         proto::handlers::ResolveSecretPath_Response* response, Changes* changes);
  bool ResolveChatSlug(const proto::handlers::ResolveChatSlug_Request& request,
                       proto::handlers::ResolveChatSlug_Response* response, Changes* changes);
  bool ResolveFolderSlug(const proto::handlers::ResolveFolderSlug_Request& request,
                         proto::handlers::ResolveFolderSlug_Response* response, Changes* changes);
  bool GetThreadIdForDocId(const proto::handlers::GetThreadIdForDocId_Request& request,
                           proto::handlers::GetThreadIdForDocId_Response* response,
                           Changes* changes);
  bool GetCompanyMemberIdsByUserIds(
      const proto::handlers::GetCompanyMemberIdsByUserIds_Request& request,
      proto::handlers::GetCompanyMemberIdsByUserIds_Response* response, Changes* changes);
  bool GetThreadIdsWithTablesFromList(
      const proto::handlers::GetThreadIdsWithTablesFromList_Request& request,
      proto::handlers::GetThreadIdsWithTablesFromList_Response* response, Changes* changes);
  bool SearchAutocomplete(const proto::handlers::SearchAutocomplete_Request& request,
                          proto::handlers::SearchAutocomplete_Response* response, Changes* changes);
  bool AutocompleteFindMatches(const proto::handlers::AutocompleteFindMatches_Request& request,
                               proto::handlers::AutocompleteFindMatches_Response* response,
                               Changes* changes);
  bool GetHovercardInfo(const proto::handlers::GetHovercardInfo_Request& request,
                        proto::handlers::GetHovercardInfo_Response* response, Changes* changes);
  bool MarkRootIdsChecksummed(const proto::handlers::MarkRootIdsChecksummed_Request& request,
                              proto::handlers::MarkRootIdsChecksummed_Response* response,
                              Changes* changes);
  bool RootIdIsChecksummed(const proto::handlers::RootIdIsChecksummed_Request& request,
                           proto::handlers::RootIdIsChecksummed_Response* response,
                           Changes* changes);
  bool DatabaseIsDirty(const proto::handlers::DatabaseIsDirty_Request& request,
                       proto::handlers::DatabaseIsDirty_Response* response, Changes* changes);
  bool LoadLogMessages(const proto::handlers::LoadLogMessages_Request& request,
                       proto::handlers::LoadLogMessages_Response* response, Changes* changes);
  bool RecordMetrics(const proto::handlers::RecordMetrics_Request& request,
                     proto::handlers::RecordMetrics_Response* response, Changes* changes);
  bool LoadObject(const proto::handlers::LoadObject_Request& request,
                  proto::handlers::LoadObject_Response* response, Changes* changes);
  bool UpdateInbox(const proto::handlers::UpdateInbox_Request& request,
                   proto::handlers::UpdateInbox_Response* response, Changes* changes);
  bool GetDocPhrases(const proto::handlers::GetDocPhrases_Request& request,
                     proto::handlers::GetDocPhrases_Response* response, Changes* changes);
  bool UpdateObjectTag(const proto::handlers::UpdateObjectTag_Request& request,
                       proto::handlers::UpdateObjectTag_Response* response, Changes* changes);
  // Server round trips: one server call each (round_trips.cc, round_trips_content.cc).
  bool EditProfile(const proto::handlers::EditProfile_Request& request,
                   proto::handlers::EditProfile_Response* response, Changes* changes);
  bool MigrateAccountToSite(const proto::handlers::MigrateAccountToSite_Request& request,
                            proto::handlers::MigrateAccountToSite_Response* response,
                            Changes* changes);
  bool CloneAccountToSite(const proto::handlers::CloneAccountToSite_Request& request,
                          proto::handlers::CloneAccountToSite_Response* response, Changes* changes);
  bool LoadUserData(const proto::handlers::LoadUserData_Request& request,
                    proto::handlers::LoadUserData_Response* response, Changes* changes);
  bool InviteAddressBookContacts(const proto::handlers::InviteAddressBookContacts_Request& request,
                                 proto::handlers::InviteAddressBookContacts_Response* response,
                                 Changes* changes);
  bool ImportServiceAddressBook(const proto::handlers::ImportServiceAddressBook_Request& request,
                                proto::handlers::ImportServiceAddressBook_Response* response,
                                Changes* changes);
  bool AddContacts(const proto::handlers::AddContacts_Request& request,
                   proto::handlers::AddContacts_Response* response, Changes* changes);
  bool CanShare(const proto::handlers::CanShare_Request& request,
                proto::handlers::CanShare_Response* response, Changes* changes);
  bool RequestAccess(const proto::handlers::RequestAccess_Request& request,
                     proto::handlers::RequestAccess_Response* response, Changes* changes);
  bool ResolveInviteLink(const proto::handlers::ResolveInviteLink_Request& request,
                         proto::handlers::ResolveInviteLink_Response* response, Changes* changes);
  bool DownloadObject(const proto::handlers::DownloadObject_Request& request,
                      proto::handlers::DownloadObject_Response* response, Changes* changes);
  bool ChecksumObject(const proto::handlers::ChecksumObject_Request& request,
                      proto::handlers::ChecksumObject_Response* response, Changes* changes);
  bool MoveFolder(const proto::handlers::MoveFolder_Request& request,
                  proto::handlers::MoveFolder_Response* response, Changes* changes);
  bool ConvertFolderToWorkgroup(const proto::handlers::ConvertFolderToWorkgroup_Request& request,
                                proto::handlers::ConvertFolderToWorkgroup_Response* response,
                                Changes* changes);
  bool UpdateWorkgroupChatThread(const proto::handlers::UpdateWorkgroupChatThread_Request& request,
                                 proto::handlers::UpdateWorkgroupChatThread_Response* response,
                                 Changes* changes);
  bool LoadWorkgroupData(const proto::handlers::LoadWorkgroupData_Request& request,
                         proto::handlers::LoadWorkgroupData_Response* response, Changes* changes);
  bool RecoverThread(const proto::handlers::RecoverThread_Request& request,
                     proto::handlers::RecoverThread_Response* response, Changes* changes);
  bool WipeoutThread(const proto::handlers::WipeoutThread_Request& request,
                     proto::handlers::WipeoutThread_Response* response, Changes* changes);
  bool FullTextSearch(const proto::handlers::FullTextSearch_Request& request,
                      proto::handlers::FullTextSearch_Response* response, Changes* changes);
  bool RecordSearchFeedback(const proto::handlers::RecordSearchFeedback_Request& request,
                            proto::handlers::RecordSearchFeedback_Response* response,
                            Changes* changes);
  bool GetSearchFeedback(const proto::handlers::GetSearchFeedback_Request& request,
                         proto::handlers::GetSearchFeedback_Response* response, Changes* changes);
  bool ElementLeaveFeedback(const proto::handlers::ElementLeaveFeedback_Request& request,
                            proto::handlers::ElementLeaveFeedback_Response* response,
                            Changes* changes);
  bool RestoreDocumentVersion(const proto::handlers::RestoreDocumentVersion_Request& request,
                              proto::handlers::RestoreDocumentVersion_Response* response,
                              Changes* changes);
  bool RestoreDocumentVersionFromHash(
      const proto::handlers::RestoreDocumentVersionFromHash_Request& request,
      proto::handlers::RestoreDocumentVersionFromHash_Response* response, Changes* changes);
  bool LoadDocumentVersion(const proto::handlers::LoadDocumentVersion_Request& request,
                           proto::handlers::LoadDocumentVersion_Response* response,
                           Changes* changes);
  bool LoadDocumentVersionHistory(
      const proto::handlers::LoadDocumentVersionHistory_Request& request,
      proto::handlers::LoadDocumentVersionHistory_Response* response, Changes* changes);
  bool RefetchFormulaImports(const proto::handlers::RefetchFormulaImports_Request& request,
                             proto::handlers::RefetchFormulaImports_Response* response,
                             Changes* changes);
  bool UpdateSpreadsheetLink(const proto::handlers::UpdateSpreadsheetLink_Request& request,
                             proto::handlers::UpdateSpreadsheetLink_Response* response,
                             Changes* changes);
  bool UpdateInsightsData(const proto::handlers::UpdateInsightsData_Request& request,
                          proto::handlers::UpdateInsightsData_Response* response, Changes* changes);
  bool GetInsightsData(const proto::handlers::GetInsightsData_Request& request,
                       proto::handlers::GetInsightsData_Response* response, Changes* changes);
  bool RefreshRecordLinks(const proto::handlers::RefreshRecordLinks_Request& request,
                          proto::handlers::RefreshRecordLinks_Response* response, Changes* changes);
  bool GetBrightlaneRecordsRaw(const proto::handlers::GetBrightlaneRecordsRaw_Request& request,
                               proto::handlers::GetBrightlaneRecordsRaw_Response* response,
                               Changes* changes);
  bool PerformZoomAction(const proto::handlers::PerformZoomAction_Request& request,
                         proto::handlers::PerformZoomAction_Response* response, Changes* changes);
  bool CreateBrightlaneRecordSubscription(
      const proto::handlers::CreateBrightlaneRecordSubscription_Request& request,
      proto::handlers::CreateBrightlaneRecordSubscription_Response* response, Changes* changes);
  bool UpdateBrightlaneRecordSubscription(
      const proto::handlers::UpdateBrightlaneRecordSubscription_Request& request,
      proto::handlers::UpdateBrightlaneRecordSubscription_Response* response, Changes* changes);

  // Folders (folders.cc).
  bool CreateChildFolder(const proto::handlers::CreateChildFolder_Request& request,
                         proto::handlers::CreateChildFolder_Response* response, Changes* changes);
  bool CreateCollection(const proto::handlers::CreateCollection_Request& request,
                        proto::handlers::CreateCollection_Response* response, Changes* changes);
  bool CreateSharedFolder(const proto::handlers::CreateSharedFolder_Request& request,
                          proto::handlers::CreateSharedFolder_Response* response, Changes* changes);
  bool DeleteFolder(const proto::handlers::DeleteFolder_Request& request,
                    proto::handlers::DeleteFolder_Response* response, Changes* changes);
  bool FolderDeleteAndArchive(const proto::handlers::FolderDeleteAndArchive_Request& request,
                              proto::handlers::FolderDeleteAndArchive_Response* response,
                              Changes* changes);
  // Folder members (folder_members.cc).
  bool UpdateFolderMembers(const proto::handlers::UpdateFolderMembers_Request& request,
                           proto::handlers::UpdateFolderMembers_Response* response,
                           Changes* changes);
  bool JoinFolder(const proto::handlers::JoinFolder_Request& request,
                  proto::handlers::JoinFolder_Response* response, Changes* changes);
  // Folder objects, pins and the sidebar (folder_objects.cc).
  bool Pin(const proto::handlers::Pin_Request& request, proto::handlers::Pin_Response* response,
           Changes* changes);
  bool SidebarPin(const proto::handlers::SidebarPin_Request& request,
                  proto::handlers::SidebarPin_Response* response, Changes* changes);
  bool NuxPinShortcuts(const proto::handlers::NuxPinShortcuts_Request& request,
                       proto::handlers::NuxPinShortcuts_Response* response, Changes* changes);
  bool UpdateFolder(const proto::handlers::UpdateFolder_Request& request,
                    proto::handlers::UpdateFolder_Response* response, Changes* changes);
  bool MoveFolderObject(const proto::handlers::MoveFolderObject_Request& request,
                        proto::handlers::MoveFolderObject_Response* response, Changes* changes);
  bool UpdateFolderObject(const proto::handlers::UpdateFolderObject_Request& request,
                          proto::handlers::UpdateFolderObject_Response* response, Changes* changes);
  bool DeleteFolderObject(const proto::handlers::DeleteFolderObject_Request& request,
                          proto::handlers::DeleteFolderObject_Response* response, Changes* changes);
  // Folder queries (folder_queries.cc).
  bool FolderContainedThreadCount(
      const proto::handlers::FolderContainedThreadCount_Request& request,
      proto::handlers::FolderContainedThreadCount_Response* response, Changes* changes);
  bool GetMoveTargetFolders(const proto::handlers::GetMoveTargetFolders_Request& request,
                            proto::handlers::GetMoveTargetFolders_Response* response,
                            Changes* changes);
  bool GetFolderIdsByRootFolderId(
      const proto::handlers::GetFolderIdsByRootFolderId_Request& request,
      proto::handlers::GetFolderIdsByRootFolderId_Response* response, Changes* changes);

  // Workgroups (workgroups.cc).
  bool CreateWorkgroup(const proto::handlers::CreateWorkgroup_Request& request,
                       proto::handlers::CreateWorkgroup_Response* response, Changes* changes);
  bool UpdateWorkgroup(const proto::handlers::UpdateWorkgroup_Request& request,
                       proto::handlers::UpdateWorkgroup_Response* response, Changes* changes);
  bool UpdateWorkgroupMembers(const proto::handlers::UpdateWorkgroupMembers_Request& request,
                              proto::handlers::UpdateWorkgroupMembers_Response* response,
                              Changes* changes);
  bool UpdateWorkgroupMember(const proto::handlers::UpdateWorkgroupMember_Request& request,
                             proto::handlers::UpdateWorkgroupMember_Response* response,
                             Changes* changes);
  bool PurgeWorkgroup(const proto::handlers::PurgeWorkgroup_Request& request,
                      proto::handlers::PurgeWorkgroup_Response* response, Changes* changes);
  bool MarkWorkgroupsAsObserved(const proto::handlers::MarkWorkgroupsAsObserved_Request& request,
                                proto::handlers::MarkWorkgroupsAsObserved_Response* response,
                                Changes* changes);
  bool MarkWorkgroupAsSeen(const proto::handlers::MarkWorkgroupAsSeen_Request& request,
                           proto::handlers::MarkWorkgroupAsSeen_Response* response,
                           Changes* changes);

  // Companies (companies.cc).
  bool UpdateCompanyMembers(const proto::handlers::UpdateCompanyMembers_Request& request,
                            proto::handlers::UpdateCompanyMembers_Response* response,
                            Changes* changes);
  bool UpdateCompany(const proto::handlers::UpdateCompany_Request& request,
                     proto::handlers::UpdateCompany_Response* response, Changes* changes);

  // The user's own records (users.cc).
  bool UpdateUser(const proto::handlers::UpdateUser_Request& request,
                  proto::handlers::UpdateUser_Response* response, Changes* changes);
  bool UpdateUserLimited(const proto::handlers::UpdateUserLimited_Request& request,
                         proto::handlers::UpdateUserLimited_Response* response, Changes* changes);
  bool RecordObjectVisit(const proto::handlers::RecordObjectVisit_Request& request,
                         proto::handlers::RecordObjectVisit_Response* response, Changes* changes);
  // Thread and document creation (threads.cc).
  bool StartThread(const proto::handlers::StartThread_Request& request,
                   proto::handlers::StartThread_Response* response, Changes* changes);
  bool CreateDocument(const proto::handlers::CreateDocument_Request& request,
                      proto::handlers::CreateDocument_Response* response, Changes* changes);

  // Thread membership (threads.cc).
  bool UpdateThreadMembers(const proto::handlers::UpdateThreadMembers_Request& request,
                           proto::handlers::UpdateThreadMembers_Response* response,
                           Changes* changes);
  bool JoinThread(const proto::handlers::JoinThread_Request& request,
                  proto::handlers::JoinThread_Response* response, Changes* changes);

  // Thread and document updates and deletion (thread_updates.cc).
  bool UpdateThread(const proto::handlers::UpdateThread_Request& request,
                    proto::handlers::UpdateThread_Response* response, Changes* changes);
  bool UpdateDocument(const proto::handlers::UpdateDocument_Request& request,
                      proto::handlers::UpdateDocument_Response* response, Changes* changes);
  bool DeleteThread(const proto::handlers::DeleteThread_Request& request,
                    proto::handlers::DeleteThread_Response* response, Changes* changes);
  bool DeleteDocument(const proto::handlers::DeleteDocument_Request& request,
                      proto::handlers::DeleteDocument_Response* response, Changes* changes);
  bool ToggleSectionCheckedState(const proto::handlers::ToggleSectionCheckedState_Request& request,
                                 proto::handlers::ToggleSectionCheckedState_Response* response,
                                 Changes* changes);
  bool UpdateTasks(const proto::handlers::UpdateTasks_Request& request,
                   proto::handlers::UpdateTasks_Response* response, Changes* changes);
  bool IsSafeToOpen(const proto::handlers::IsSafeToOpen_Request& request,
                    proto::handlers::IsSafeToOpen_Response* response, Changes* changes);

  // Read and observed state (read_state.cc).
  bool ThreadMarkAsRead(const proto::handlers::ThreadMarkAsRead_Request& request,
                        proto::handlers::ThreadMarkAsRead_Response* response, Changes* changes);
  bool MarkAllThreadsRead(const proto::handlers::MarkAllThreadsRead_Request& request,
                          proto::handlers::MarkAllThreadsRead_Response* response, Changes* changes);
  bool MarkThreadsAsObserved(const proto::handlers::MarkThreadsAsObserved_Request& request,
                             proto::handlers::MarkThreadsAsObserved_Response* response,
                             Changes* changes);

  // The document editor and local snapshots (editor.cc).
  bool UpdateFromEditor(const proto::handlers::UpdateFromEditor_Request& request,
                        proto::handlers::UpdateFromEditor_Response* response, Changes* changes);
  bool GetEditorDiagnosticReport(const proto::handlers::GetEditorDiagnosticReport_Request& request,
                                 proto::handlers::GetEditorDiagnosticReport_Response* response,
                                 Changes* changes);
  bool RecordEditorLoad(const proto::handlers::RecordEditorLoad_Request& request,
                        proto::handlers::RecordEditorLoad_Response* response, Changes* changes);
  bool SaveLocalDocumentSnapshot(const proto::handlers::SaveLocalDocumentSnapshot_Request& request,
                                 proto::handlers::SaveLocalDocumentSnapshot_Response* response,
                                 Changes* changes);
  bool GetLocalDocumentSnapshots(const proto::handlers::GetLocalDocumentSnapshots_Request& request,
                                 proto::handlers::GetLocalDocumentSnapshots_Response* response,
                                 Changes* changes);

  // Elements (elements.cc).
  bool GetElementFrame(const proto::handlers::GetElementFrame_Request& request,
                       proto::handlers::GetElementFrame_Response* response, Changes* changes);
  bool GetElementResourceFilePath(
      const proto::handlers::GetElementResourceFilePath_Request& request,
      proto::handlers::GetElementResourceFilePath_Response* response, Changes* changes);
  bool DebugElementConfig(const proto::handlers::DebugElementConfig_Request& request,
                          proto::handlers::DebugElementConfig_Response* response, Changes* changes);

 private:
  // --- The annotation bookkeeping of the message handlers (messages.cc).

  // Sets the count of the message's annotation on the thread's document to `count` + `delta`,
  // adding the annotation's entry when `delta` is +1 and there is none. Whether the document
  // changed; it is then among the edit's changed records.
  bool UpdateAnnotationMetadata(LocalEdit* edit, const Thread& thread, const Message& message,
                                int count, int delta);
  // After `message` was stored deleted: moves the last-for-annotation mark to the annotation's
  // newest message, or clears the replied-to message's has_replies, and recounts the document.
  bool UpdateAnnotationAfterMessageChange(LocalEdit* edit, const Message& message);
  // The created_usec of the thread's newest listed message that has a server id; 0 for none.
  int64_t NewestServerMessageUsec(const std::string& thread_id);

  // --- Folder walks and member lookups that the editing handlers share (folder_links.cc). They
  // read through the edit, so what they find is its working copy.

  // The position that makes a new link the first entry of a folder's list `ids` (as
  // FolderLinksList gives it), or with `at_end` the last.
  std::string NewPositionInFolder(LocalEdit* edit, const std::vector<std::string>& ids,
                                  bool at_end);
  // Marks every link of the object deleted, listed under any of `object_ids` (the id asked for
  // and the one stored), and commits the edit: the write's result. So commit what must be
  // written apart from the links before.
  bool RemoveFromFolders(LocalEdit* edit, const std::vector<std::string>& object_ids,
                         const std::string& deletion_id);
  // Adds the user ids of the folder's members and, while folders inherit, of their parents'.
  void CollectFolderMemberIds(LocalEdit* edit, const std::string& folder_id,
                              std::set<std::string>* user_ids);
  // Appends the workgroup of the folder's root folder when the root belongs to one; false when
  // the root folder or that workgroup is not stored.
  bool ReadRootFolderWorkgroup(LocalEdit* edit, const Folder& folder,
                               std::vector<Workgroup*>* workgroups);
  // The link of the object in the folder or in a collection inside it, with the ids of the
  // list that holds it in `*list`; null when it is in neither.
  FolderObject* FindInFolder(LocalEdit* edit, const std::string& object_id,
                             const std::string& folder_id, std::vector<std::string>* list);
  // The user's first listed membership of the thread, folder or workgroup, or null. For more
  // than one user, read the list once with a MemberLookup (members.h).
  ThreadMember* FindThreadMember(LocalEdit* edit, const std::string& thread_id,
                                 const std::string& user_id);
  FolderMember* FindFolderMember(LocalEdit* edit, const std::string& folder_id,
                                 const std::string& user_id);
  WorkgroupMember* FindWorkgroupMember(LocalEdit* edit, const std::string& workgroup_id,
                                       const std::string& user_id);

  Database* const database_;
  // For the handlers that ask the server and store its answer.
  API* const api_;
  ResponseApplier* const applier_;
  InboxSync* const inbox_;
  ElementResourceStore* const element_resources_;
  Clock* const clock_;
  const std::string user_id_;
  const std::unique_ptr<MetricsRecorder> owned_metrics_;  // Only without a recorder given.
  MetricsRecorder* const metrics_;
  const std::unique_ptr<ObjectLoader> object_loader_;

  // Taken before the store's lock, never while it is held.
  Mutex lock_;
  std::map<std::string, SentMessage> sent_message_times_;  // Guarded by lock_.
  // The thread this client last said it was messaging in, and since when (0: not messaging).
  std::string presence_thread_id_;    // Guarded by lock_.
  int64_t presence_thread_usec_ = 0;  // Guarded by lock_.
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_HANDLERS_H_
