#include "syncer/app/net/api.h"

#include <utility>

#include "proto/api.pb.h"
#include "proto/syncer.pb.h"

namespace syncer {
namespace {

// The texts by which the server's error answer says that the session token is no good.
constexpr std::string_view kInvalidTokenText = "OAuth token is invalid or expired";
constexpr std::string_view kExpiredTokenText = "(simple expiration)";

}  // namespace

API::API(Delegate* delegate, std::string base_url, std::string oauth_token,
         std::string cdn_base_url)
    : delegate_(delegate),
      base_url_(std::move(base_url)),
      oauth_token_(std::move(oauth_token)),
      cdn_base_url_(std::move(cdn_base_url)) {}

API::~API() = default;

proto::api::SignOutReason_Code API::GetSignOutReason(std::string_view data) {
  if (data.find(kInvalidTokenText) == std::string_view::npos)
    return proto::api::SignOutReason::VALID_TOKEN;
  return data.find(kExpiredTokenText) == std::string_view::npos
             ? proto::api::SignOutReason::INVALID_TOKEN
             : proto::api::SignOutReason::EXPIRED_TOKEN;
}

template <typename Request>
std::string API::Serialize(const Request& request) {
  Request copy = request;
  FillDeviceVersion(copy.mutable_device_version());
  // The interface may leave required fields unset; the server takes the message as it is.
  return copy.SerializePartialAsString();
}

template <typename Request, typename Response>
bool API::Call(const char* name, const Request& request, Response* response) {
  return ApiCall(name, Serialize(request), response, /*compress=*/false, /*status_code=*/nullptr);
}

bool API::SavePayloads(const proto::api::SavePayloadsRequest& request,
                       proto::api::SyncerResponse* response, int* status_code) {
  return ApiCall("save-payloads", Serialize(request), response, request.compress_request(),
                 status_code);
}

bool API::Partial(const proto::api::PartialRequest& request, proto::api::SyncerResponse* response) {
  return Call("partial", request, response);
}
bool API::ZeroPartial(const proto::api::PartialRequest& request,
                      proto::api::SyncerResponse* response) {
  return Call("zero-partial", request, response);
}
bool API::Update(const proto::api::UpdateRequest& request, proto::api::SyncerResponse* response) {
  return Call("update", request, response);
}
bool API::ZeroUpdate(const proto::api::UpdateRequest& request,
                     proto::api::SyncerResponse* response) {
  return Call("zero-update", request, response);
}
bool API::ChecksumFilter(const proto::api::ChecksumRequest& request,
                         proto::api::SyncerResponse* response) {
  return Call("checksum-filter", request, response);
}
bool API::Checksum(const proto::api::ChecksumRequest& request,
                   proto::api::SyncerResponse* response) {
  return Call("checksum", request, response);
}
bool API::Backlog(const proto::api::BacklogRequest& request, proto::api::SyncerResponse* response) {
  return Call("backlog", request, response);
}
bool API::RecordMetrics(const proto::api::RecordMetricsRequest& request,
                        proto::api::GenericResponse* response) {
  return Call("metrics", request, response);
}
bool API::GetParcels(const proto::api::GetParcelsRequest& request,
                     proto::api::SyncerResponse* response) {
  return Call("get-parcels", request, response);
}
bool API::GetObject(const proto::api::ObjectRequest& request,
                    proto::api::ObjectResponse* response) {
  return Call("get-object", request, response);
}
bool API::LoadObject(const proto::api::ObjectRequest& request,
                     proto::api::ObjectResponse* response) {
  return Call("load-object", request, response);
}
bool API::RequestAccess(const proto::api::AccessRequest& request,
                        proto::api::GenericResponse* response) {
  return Call("request-access", request, response);
}
bool API::UpdateThreadInsights(const proto::api::UpdateThreadInsightsRequest& request,
                               proto::api::GenericResponse* response) {
  return Call("update-thread-insights", request, response);
}
bool API::GetThreadInsights(const proto::api::GetThreadInsightsRequest& request,
                            proto::api::GetThreadInsightsResponse* response) {
  return Call("get-thread-insights", request, response);
}
bool API::RestoreVersion(const proto::api::RestoreVersionRequest& request,
                         proto::api::SyncerResponse* response) {
  return Call("restore-version", request, response);
}
bool API::RestoreVersionFromHash(const proto::api::RestoreVersionFromHashRequest& request,
                                 proto::api::SyncerResponse* response) {
  return Call("restore-version-from-hash", request, response);
}
bool API::LoadDocumentVersion(const proto::api::LoadDocumentVersionRequest& request,
                              proto::api::LoadDocumentVersionResponse* response) {
  return Call("load-document-version", request, response);
}
bool API::LoadDocumentVersionHistory(const proto::api::LoadDocumentVersionHistoryRequest& request,
                                     proto::api::LoadDocumentVersionHistoryResponse* response) {
  return Call("load-document-version-history", request, response);
}
bool API::Search(const proto::api::SearchRequest& request, proto::api::SearchResponse* response) {
  return Call("search", request, response);
}
bool API::MoveFolder(const proto::api::MoveFolderRequest& request,
                     proto::api::SyncerResponse* response) {
  return Call("move-folder", request, response);
}
bool API::RefetchFormulaImports(const proto::api::RefetchFormulaImportsRequest& request,
                                proto::api::RefetchFormulaImportsResponse* response) {
  return Call("refetch-formula-imports", request, response);
}
bool API::Account(const proto::api::AccountRequest& request,
                  proto::api::AccountResponse* response) {
  return Call("account", request, response);
}
bool API::Invite(const proto::api::InviteRequest& request, proto::api::InviteResponse* response) {
  return Call("invite", request, response);
}
bool API::ImportServiceAddressBook(const proto::api::ImportServiceAddressBookRequest& request,
                                   proto::api::ImportAddressBookResponse* response) {
  return Call("import-service-address-book", request, response);
}
bool API::AddContacts(const proto::api::AddContactsRequest& request,
                      proto::api::AddContactsResponse* response) {
  return Call("add-contacts", request, response);
}
bool API::RecoverThread(const proto::api::RecoverThreadRequest& request,
                        proto::api::RecoverThreadResponse* response) {
  return Call("recover-thread", request, response);
}
bool API::WipeoutThread(const proto::api::WipeoutThreadRequest& request,
                        proto::api::SyncerResponse* response) {
  return Call("wipeout-thread", request, response);
}
bool API::RecordSearchFeedback(const proto::api::RecordSearchFeedbackRequest& request,
                               proto::api::SyncerResponse* response) {
  return Call("record-search-feedback", request, response);
}
bool API::GetSearchFeedback(const proto::api::GetSearchFeedbackRequest& request,
                            proto::api::GetSearchFeedbackResponse* response) {
  return Call("get-search-feedback", request, response);
}
bool API::ElementLeaveFeedback(const proto::api::ElementLeaveFeedbackRequest& request,
                               proto::api::SyncerResponse* response) {
  return Call("element-leave-feedback", request, response);
}
bool API::UpdateSpreadsheetLink(const proto::api::UpdateSpreadsheetLinkRequest& request,
                                proto::api::UpdateSpreadsheetLinkResponse* response) {
  return Call("update-spreadsheet-link", request, response);
}
bool API::ConvertFolderToWorkgroup(const proto::api::ConvertFolderToWorkgroupRequest& request,
                                   proto::api::SyncerResponse* response) {
  return Call("convert-folder-to-workgroup", request, response);
}
bool API::ResolveInviteLink(const proto::api::ResolveInviteLinkRequest& request,
                            proto::api::ResolveInviteLinkResponse* response) {
  return Call("resolve-invite-link", request, response);
}
bool API::LoadWorkgroupData(const proto::api::LoadWorkgroupDataRequest& request,
                            proto::api::SyncerResponse* response) {
  return Call("load-workgroup-data", request, response);
}
bool API::LoadUserData(const proto::api::LoadUserDataRequest& request,
                       proto::api::SyncerResponse* response) {
  return Call("load-user-data", request, response);
}
bool API::UpdateWorkgroupChatThread(const proto::api::UpdateWorkgroupChatThreadRequest& request,
                                    proto::api::SyncerResponse* response) {
  return Call("update-workgroup-chat-thread", request, response);
}
bool API::CanShare(const proto::api::CanShareRequest& request,
                   proto::api::CanShareResponse* response) {
  return Call("can-externally-share", request, response);
}
bool API::RefreshRecordLinks(const proto::api::RefreshRecordLinksRequest& request,
                             proto::api::SyncerResponse* response) {
  return Call("refresh-record-links", request, response);
}
bool API::GetBrightlaneRecordsRaw(const proto::api::GetBrightlaneRecordsRawRequest& request,
                                  proto::api::GetBrightlaneRecordsRawResponse* response) {
  return Call("get-brightlane-records-raw", request, response);
}
bool API::PerformZoomAction(const proto::api::PerformZoomActionRequest& request,
                            proto::api::PerformZoomActionResponse* response) {
  return Call("perform-zoom-action", request, response);
}
bool API::CreateBrightlaneRecordSubscription(
    const proto::api::CreateBrightlaneRecordSubscriptionRequest& request,
    proto::api::CreateBrightlaneRecordSubscriptionResponse* response) {
  return Call("create-brightlane-record-subscription", request, response);
}
bool API::UpdateBrightlaneRecordSubscription(
    const proto::api::UpdateBrightlaneRecordSubscriptionRequest& request,
    proto::api::UpdateBrightlaneRecordSubscriptionResponse* response) {
  return Call("update-brightlane-record-subscription", request, response);
}

}  // namespace syncer
