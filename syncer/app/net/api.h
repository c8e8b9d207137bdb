#ifndef SYNCER_APP_NET_API_H_
#define SYNCER_APP_NET_API_H_

#include <memory>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace proto::api {
enum SignOutReason_Code : int;
class DeviceVersion;
class AccessRequest;
class AccountRequest;
class AccountResponse;
class AddContactsRequest;
class AddContactsResponse;
class BacklogRequest;
class CanShareRequest;
class CanShareResponse;
class ChecksumRequest;
class ConvertFolderToWorkgroupRequest;
class CreateBrightlaneRecordSubscriptionRequest;
class CreateBrightlaneRecordSubscriptionResponse;
class ElementLeaveFeedbackRequest;
class GenericResponse;
class GetBrightlaneRecordsRawRequest;
class GetBrightlaneRecordsRawResponse;
class GetParcelsRequest;
class GetSearchFeedbackRequest;
class GetSearchFeedbackResponse;
class GetThreadInsightsRequest;
class GetThreadInsightsResponse;
class ImportAddressBookResponse;
class ImportServiceAddressBookRequest;
class InviteRequest;
class InviteResponse;
class LoadDocumentVersionHistoryRequest;
class LoadDocumentVersionHistoryResponse;
class LoadDocumentVersionRequest;
class LoadDocumentVersionResponse;
class LoadUserDataRequest;
class LoadWorkgroupDataRequest;
class MoveFolderRequest;
class ObjectRequest;
class ObjectResponse;
class PartialRequest;
class PerformZoomActionRequest;
class PerformZoomActionResponse;
class RecordMetricsRequest;
class RecordSearchFeedbackRequest;
class RecoverThreadRequest;
class RecoverThreadResponse;
class RefetchFormulaImportsRequest;
class RefetchFormulaImportsResponse;
class RefreshRecordLinksRequest;
class ResolveInviteLinkRequest;
class ResolveInviteLinkResponse;
class RestoreVersionFromHashRequest;
class RestoreVersionRequest;
class SavePayloadsRequest;
class SearchRequest;
class SearchResponse;
class SyncerResponse;
class UpdateBrightlaneRecordSubscriptionRequest;
class UpdateBrightlaneRecordSubscriptionResponse;
class UpdateRequest;
class UpdateSpreadsheetLinkRequest;
class UpdateSpreadsheetLinkResponse;
class UpdateThreadInsightsRequest;
class UpdateWorkgroupChatThreadRequest;
class WipeoutThreadRequest;
}  // namespace proto::api

namespace syncer {

class Delegate;
class Payload;

// The client of the sync server as the engine sees it: one operation per server call. Each call
// copies its request, puts this device's description into the copy, serializes it and hands the
// bytes to the transport, which a subclass implements. Calls run on the calling thread and block
// until the transport returns; any number may run at once. True means the server answered and
// `response` holds its answer; after false the response is to be discarded.
// Thread-safe: the settings are fixed at construction, and subclasses guard their own state.
class API {
 public:
  API(Delegate* delegate, std::string base_url, std::string oauth_token, std::string cdn_base_url);
  virtual ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // --- The transport.

  // An independent client of the same kind and settings, stopped and resumed on its own.
  virtual std::unique_ptr<API> Copy() const = 0;
  // From now on every call fails at once, and calls in flight are cancelled and fail promptly.
  virtual void StopAcceptingRequests() = 0;
  virtual void ResumeAcceptingRequests() = 0;
  // Replaces the message by the description of this device and client.
  virtual void FillDeviceVersion(proto::api::DeviceVersion* device_version) = 0;
  // Delivers `body` to the server call `name` and parses the answer into `response`. `compress`
  // asks for a compressed body. `status_code`, when given, receives the HTTP status once a
  // request was started (0 without a status line) and is untouched when the call was refused.
  virtual bool ApiCall(const std::string& name, const std::string& body,
                       google::protobuf::Message* response, bool compress, int* status_code) = 0;

  // --- The server calls. The caller picks a call or its "zero-" twin from the filled request.

  virtual bool Partial(const proto::api::PartialRequest& request,
                       proto::api::SyncerResponse* response);
  virtual bool ZeroPartial(const proto::api::PartialRequest& request,
                           proto::api::SyncerResponse* response);
  virtual bool Update(const proto::api::UpdateRequest& request,
                      proto::api::SyncerResponse* response);
  virtual bool ZeroUpdate(const proto::api::UpdateRequest& request,
                          proto::api::SyncerResponse* response);
  virtual bool ChecksumFilter(const proto::api::ChecksumRequest& request,
                              proto::api::SyncerResponse* response);
  virtual bool Checksum(const proto::api::ChecksumRequest& request,
                        proto::api::SyncerResponse* response);
  virtual bool SavePayloads(const proto::api::SavePayloadsRequest& request,
                            proto::api::SyncerResponse* response, int* status_code);
  virtual bool Backlog(const proto::api::BacklogRequest& request,
                       proto::api::SyncerResponse* response);
  virtual bool RecordMetrics(const proto::api::RecordMetricsRequest& request,
                             proto::api::GenericResponse* response);
  virtual bool GetParcels(const proto::api::GetParcelsRequest& request,
                          proto::api::SyncerResponse* response);
  virtual bool GetObject(const proto::api::ObjectRequest& request,
                         proto::api::ObjectResponse* response);
  virtual bool LoadObject(const proto::api::ObjectRequest& request,
                          proto::api::ObjectResponse* response);
  virtual bool RequestAccess(const proto::api::AccessRequest& request,
                             proto::api::GenericResponse* response);
  virtual bool UpdateThreadInsights(const proto::api::UpdateThreadInsightsRequest& request,
                                    proto::api::GenericResponse* response);
  virtual bool GetThreadInsights(const proto::api::GetThreadInsightsRequest& request,
                                 proto::api::GetThreadInsightsResponse* response);
  virtual bool RestoreVersion(const proto::api::RestoreVersionRequest& request,
                              proto::api::SyncerResponse* response);
  virtual bool RestoreVersionFromHash(const proto::api::RestoreVersionFromHashRequest& request,
                                      proto::api::SyncerResponse* response);
  virtual bool LoadDocumentVersion(const proto::api::LoadDocumentVersionRequest& request,
                                   proto::api::LoadDocumentVersionResponse* response);
  virtual bool LoadDocumentVersionHistory(
      const proto::api::LoadDocumentVersionHistoryRequest& request,
      proto::api::LoadDocumentVersionHistoryResponse* response);
  virtual bool Search(const proto::api::SearchRequest& request,
                      proto::api::SearchResponse* response);
  virtual bool MoveFolder(const proto::api::MoveFolderRequest& request,
                          proto::api::SyncerResponse* response);
  virtual bool RefetchFormulaImports(const proto::api::RefetchFormulaImportsRequest& request,
                                     proto::api::RefetchFormulaImportsResponse* response);
  virtual bool Account(const proto::api::AccountRequest& request,
                       proto::api::AccountResponse* response);
  virtual bool Invite(const proto::api::InviteRequest& request,
                      proto::api::InviteResponse* response);
  virtual bool ImportServiceAddressBook(const proto::api::ImportServiceAddressBookRequest& request,
                                        proto::api::ImportAddressBookResponse* response);
  virtual bool AddContacts(const proto::api::AddContactsRequest& request,
                           proto::api::AddContactsResponse* response);
  virtual bool RecoverThread(const proto::api::RecoverThreadRequest& request,
                             proto::api::RecoverThreadResponse* response);
  virtual bool WipeoutThread(const proto::api::WipeoutThreadRequest& request,
                             proto::api::SyncerResponse* response);
  virtual bool RecordSearchFeedback(const proto::api::RecordSearchFeedbackRequest& request,
                                    proto::api::SyncerResponse* response);
  virtual bool GetSearchFeedback(const proto::api::GetSearchFeedbackRequest& request,
                                 proto::api::GetSearchFeedbackResponse* response);
  virtual bool ElementLeaveFeedback(const proto::api::ElementLeaveFeedbackRequest& request,
                                    proto::api::SyncerResponse* response);
  virtual bool UpdateSpreadsheetLink(const proto::api::UpdateSpreadsheetLinkRequest& request,
                                     proto::api::UpdateSpreadsheetLinkResponse* response);
  virtual bool ConvertFolderToWorkgroup(const proto::api::ConvertFolderToWorkgroupRequest& request,
                                        proto::api::SyncerResponse* response);
  virtual bool ResolveInviteLink(const proto::api::ResolveInviteLinkRequest& request,
                                 proto::api::ResolveInviteLinkResponse* response);
  virtual bool LoadWorkgroupData(const proto::api::LoadWorkgroupDataRequest& request,
                                 proto::api::SyncerResponse* response);
  virtual bool LoadUserData(const proto::api::LoadUserDataRequest& request,
                            proto::api::SyncerResponse* response);
  virtual bool UpdateWorkgroupChatThread(
      const proto::api::UpdateWorkgroupChatThreadRequest& request,
      proto::api::SyncerResponse* response);
  virtual bool CanShare(const proto::api::CanShareRequest& request,
                        proto::api::CanShareResponse* response);
  virtual bool RefreshRecordLinks(const proto::api::RefreshRecordLinksRequest& request,
                                  proto::api::SyncerResponse* response);
  virtual bool GetBrightlaneRecordsRaw(const proto::api::GetBrightlaneRecordsRawRequest& request,
                                       proto::api::GetBrightlaneRecordsRawResponse* response);
  virtual bool PerformZoomAction(const proto::api::PerformZoomActionRequest& request,
                                 proto::api::PerformZoomActionResponse* response);
  virtual bool CreateBrightlaneRecordSubscription(
      const proto::api::CreateBrightlaneRecordSubscriptionRequest& request,
      proto::api::CreateBrightlaneRecordSubscriptionResponse* response);
  virtual bool UpdateBrightlaneRecordSubscription(
      const proto::api::UpdateBrightlaneRecordSubscriptionRequest& request,
      proto::api::UpdateBrightlaneRecordSubscriptionResponse* response);

  // --- Downloads outside the API.

  // Fetches the payload at `url` (a bare host and path means https).
  virtual bool DownloadBulkPayload(const std::string& url, Payload* payload) = 0;
  // Fetches the content-delivery file named by `hash` and stores it at `path`.
  virtual bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) = 0;

  // Why an error answer means that the session is over: VALID_TOKEN when it does not say so.
  static proto::api::SignOutReason_Code GetSignOutReason(std::string_view data);

 protected:
  Delegate* delegate() const { return delegate_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& oauth_token() const { return oauth_token_; }
  const std::string& cdn_base_url() const { return cdn_base_url_; }

 private:
  // The bytes sent for `request`: a copy with this device's description, required fields
  // unchecked. The caller's request is left as it was.
  template <typename Request>
  std::string Serialize(const Request& request);

  // One server call, without compression or status.
  template <typename Request, typename Response>
  bool Call(const char* name, const Request& request, Response* response);

  Delegate* const delegate_;  // Not owned.
  const std::string base_url_;
  const std::string oauth_token_;  // Kept in memory only; never logged.
  const std::string cdn_base_url_;
};

}  // namespace syncer

#endif  // SYNCER_APP_NET_API_H_
