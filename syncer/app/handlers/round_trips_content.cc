// The round trips about content (round_trip.h): search and its feedback, document versions,
// spreadsheets and reading insights, element feedback, linked CRM records and video meetings.
// As in round_trips.cc, each field mapping is written out by number.
#include <string>

#include "proto/api.pb.h"
#include "proto/handlers/crm.pb.h"
#include "proto/handlers/elements.pb.h"
#include "proto/handlers/search.pb.h"
#include "proto/handlers/spreadsheets.pb.h"
#include "proto/handlers/versions.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/round_trip.h"
#include "syncer/core/database/database.h"

namespace syncer {

namespace {

using handlers::RoundTrip;

// Fills one element that FullTextSearch has just added to its response. The id, snippet and score
// are set without a check, so a hit that lacks them still carries empty text there, while the four
// fields behind has_ checks stay out when the server left them out. A hit with nothing but a
// fallback title reaches the interface as [null,"","",null,null,"Untitled",""].
void CopySearchHit(const proto::api::SearchResponse_Hit& hit,
                   proto::handlers::FullTextSearch_Response_Hit* out) {
  out->set_id(hit.id());
  out->set_snippet_markup(hit.snippet_markup());
  // Nested hits shrink to their ids: a hit that holds c1 and c2 yields the list ["c1","c2"]. The
  // snippet, score and own nested hits of a child are dropped, since nothing here recurses.
  for (const proto::api::SearchResponse_Hit& child : hit.hits()) out->add_hit_ids(child.id());
  *out->mutable_hit_tokens() = hit.hit_tokens();
  if (hit.has_fallback_title()) out->set_fallback_title(hit.fallback_title());
  out->set_score(hit.score());
  // The server's and the interface's ranking features are two different message types, so the
  // entries are copied field by field, in order, while the plain lists around them can be assigned
  // whole.
  for (const proto::api::SearchResponse_RankingFeature& feature : hit.feature_vector()) {
    proto::handlers::FullTextSearch_Response_RankingFeature* copy = out->add_feature_vector();
    copy->set_ranking_feature(feature.ranking_feature());
    copy->set_value(feature.value());
  }
  if (hit.has_created_usec()) out->set_created_usec(hit.created_usec());
  if (hit.has_self_last_opened_seconds()) {
    out->set_self_last_opened_seconds(hit.self_last_opened_seconds());
  }
  if (hit.has_secret_path()) out->set_secret_path(hit.secret_path());
  *out->mutable_author_name_highlights() = hit.author_name_highlights();
  *out->mutable_modifier_name_highlights() = hit.modifier_name_highlights();
  *out->mutable_modifier_ids() = hit.modifier_ids();
}

}  // namespace

// --- Search and its feedback.

bool Handlers::FullTextSearch(const proto::handlers::FullTextSearch_Request& request,
                              proto::handlers::FullTextSearch_Response* response,
                              Changes* changes) {
  // The query is copied even when empty, so an empty request still sends query: "". The other
  // fields are copied only if the interface set them, and that turns on presence, not value:
  // snippets given as 0 travels as false, which is not the same as leaving it to the server.
  proto::api::SearchRequest server_request;
  server_request.set_query(request.query());
  // What the interface leaves out keeps the server's defaults (ten results, and so on).
  if (request.has_num_results()) server_request.set_num_results(request.num_results());
  if (request.has_num_results_per_thread()) {
    server_request.set_num_results_per_thread(request.num_results_per_thread());
  }
  if (request.has_order()) server_request.set_order(request.order());
  if (request.has_overall_order()) server_request.set_overall_order(request.overall_order());
  if (request.has_snippets()) server_request.set_snippets(request.snippets());
  if (request.has_search_session_id()) {
    server_request.set_search_session_id(request.search_session_id());
  }
  // Presence counts for the message too: an empty thread query from the interface, [], is sent on
  // as an empty message instead of being dropped.
  if (request.has_thread_query()) *server_request.mutable_thread_query() = request.thread_query();
  if (request.has_show_feature_vectors()) {
    server_request.set_show_feature_vectors(request.show_feature_vectors());
  }
  if (request.has_index_name()) server_request.set_index_name(request.index_name());
  // Set for every search, whatever the request holds; the interface has no field that is read for
  // it here.
  server_request.set_allow_company_guest_threads(true);
  proto::api::SearchResponse answer;
  // A failed call returns before anything is written to the response, so the interface gets a
  // refusal and never a partly filled result.
  if (!RoundTrip(api_, applier_).Call(&API::Search, server_request, &answer)) return false;
  for (const proto::api::SearchResponse_Hit& hit : answer.hits()) {
    CopySearchHit(hit, response->add_hits());
  }
  // These two are set even when the server sent neither, so an answer without hits becomes
  // [null,null,"",0]: empty search id, total of zero.
  response->set_full_text_search_id(answer.full_text_search_id());
  response->set_total_results(answer.total_results());
  *response->mutable_people_suggestions() = answer.people_suggestions();
  *response->mutable_date_opened_suggestions() = answer.date_opened_suggestions();
  return true;
}

bool Handlers::RecordSearchFeedback(const proto::handlers::RecordSearchFeedback_Request& request,
                                    proto::handlers::RecordSearchFeedback_Response* response,
                                    Changes* changes) {
  // Taking the mutable query data marks it as present, so a request without any still sends an
  // empty query_data message. The same holds in GetSearchFeedback.
  proto::api::RecordSearchFeedbackRequest server_request;
  *server_request.mutable_query_data() = request.query_data();
  // This answer is dropped after the call. Changes that the server puts into it are not stored,
  // because Call, unlike CallAndApply, does not pass them to the applier.
  proto::api::SyncerResponse answer;
  // Feedback is best effort: the interface goes on whether or not it arrived.
  RoundTrip(api_, applier_).Call(&API::RecordSearchFeedback, server_request, &answer);
  return true;
}

bool Handlers::GetSearchFeedback(const proto::handlers::GetSearchFeedback_Request& request,
                                 proto::handlers::GetSearchFeedback_Response* response,
                                 Changes* changes) {
  proto::api::GetSearchFeedbackRequest server_request;
  *server_request.mutable_query_data() = request.query_data();
  proto::api::GetSearchFeedbackResponse answer;
  // The result of the call is ignored on purpose: after a failure the answer is still blank, so
  // the interface receives [null,[]], an empty set of feedback, instead of a refusal.
  RoundTrip(api_, applier_).Call(&API::GetSearchFeedback, server_request, &answer);
  *response->mutable_query_data() = answer.query_data();
  return true;
}

bool Handlers::ElementLeaveFeedback(const proto::handlers::ElementLeaveFeedback_Request& request,
                                    proto::handlers::ElementLeaveFeedback_Response* response,
                                    Changes* changes) {
  proto::api::ElementLeaveFeedbackRequest server_request;
  server_request.set_element_config_id(request.element_config_id());
  server_request.set_feedback(request.feedback());
  server_request.set_contact_email(request.contact_email());
  server_request.set_version_number(request.version_number());
  proto::api::SyncerResponse answer;
  // As with search feedback, neither a failed call nor the content of the answer changes what the
  // interface sees: it gets an empty response and success.
  RoundTrip(api_, applier_).Call(&API::ElementLeaveFeedback, server_request, &answer);
  return true;
}

// --- Document versions.

bool Handlers::RestoreDocumentVersion(
    const proto::handlers::RestoreDocumentVersion_Request& request,
    proto::handlers::RestoreDocumentVersion_Response* response, Changes* changes) {
  proto::api::RestoreVersionRequest server_request;
  // The server request is built from the local database by message id, not from fields of the
  // interface's request. If the database cannot fill it, the handler refuses before any call goes
  // out.
  if (!database_->FillRestoreVersionRequest(&server_request, request.message_id())) return false;
  // CallAndApply hands an accepted answer to the applier, which stores its changes. An answer with
  // an error, even an empty one, gives false and stores nothing. The response stays empty either
  // way.
  return RoundTrip(api_, applier_).CallAndApply(&API::RestoreVersion, server_request);
}

bool Handlers::RestoreDocumentVersionFromHash(
    const proto::handlers::RestoreDocumentVersionFromHash_Request& request,
    proto::handlers::RestoreDocumentVersionFromHash_Response* response, Changes* changes) {
  // Unlike RestoreDocumentVersion, this needs nothing from the database: the caller names the
  // version by itself. Fields are copied without presence checks, so missing ones travel as empty
  // text and a missing sequence as 0.
  proto::api::RestoreVersionFromHashRequest server_request;
  server_request.set_secret_path(request.secret_path());
  server_request.set_thread_id(request.thread_id());
  server_request.set_document_id(request.document_id());
  server_request.set_version(request.version());
  server_request.set_sequence(request.sequence());
  return RoundTrip(api_, applier_).CallAndApply(&API::RestoreVersionFromHash, server_request);
}

bool Handlers::LoadDocumentVersion(const proto::handlers::LoadDocumentVersion_Request& request,
                                   proto::handlers::LoadDocumentVersion_Response* response,
                                   Changes* changes) {
  proto::api::LoadDocumentVersionRequest server_request;
  server_request.set_thread_id(request.thread_id());
  server_request.set_document_id(request.document_id());
  server_request.set_version(request.version());
  server_request.set_secret_path(request.secret_path());
  server_request.set_sequence(request.sequence());
  proto::api::LoadDocumentVersionResponse answer;
  if (!RoundTrip(api_, applier_).Call(&API::LoadDocumentVersion, server_request, &answer)) {
    return false;
  }
  // A version that the server cannot give is still a successful round trip: returning true is what
  // lets the message through, since a handler that returns false delivers no response. Document
  // data sent beside an error message is left out. Without an error, document_data is marked
  // present even if the server sent none, so a blank answer gives [null,[]].
  if (answer.has_error_message()) {
    response->set_error_message(answer.error_message());
    return true;
  }
  *response->mutable_document_data() = answer.document_data();
  *response->mutable_cell_sections() = answer.cell_sections();
  return true;
}

bool Handlers::LoadDocumentVersionHistory(
    const proto::handlers::LoadDocumentVersionHistory_Request& request,
    proto::handlers::LoadDocumentVersionHistory_Response* response, Changes* changes) {
  proto::api::LoadDocumentVersionHistoryRequest server_request;
  server_request.set_thread_id(request.thread_id());
  server_request.set_document_id(request.document_id());
  // Both time bounds are sent even when the interface gave none; they then travel as 0.
  server_request.set_newest_created_usec(request.newest_created_usec());
  server_request.set_secret_path(request.secret_path());
  server_request.set_focused_version(request.focused_version());
  server_request.set_oldest_created_usec(request.oldest_created_usec());
  proto::api::LoadDocumentVersionHistoryResponse answer;
  if (!RoundTrip(api_, applier_).Call(&API::LoadDocumentVersionHistory, server_request, &answer)) {
    return false;
  }
  *response->mutable_versions() = answer.versions();
  // Zero is the server's way of saying that there is no bound.
  if (answer.newest_created_usec() != 0) {
    response->set_newest_created_usec(answer.newest_created_usec());
  }
  // The two bounds are tested separately, as an answer may have just one. With newest 0 and oldest
  // 5 the interface gets null for the newest and 5 for the oldest.
  if (answer.oldest_created_usec() != 0) {
    response->set_oldest_created_usec(answer.oldest_created_usec());
  }
  return true;
}

// --- Spreadsheets and reading insights.

bool Handlers::RefetchFormulaImports(const proto::handlers::RefetchFormulaImports_Request& request,
                                     proto::handlers::RefetchFormulaImports_Response* response,
                                     Changes* changes) {
  proto::api::RefetchFormulaImportsRequest server_request;
  server_request.set_document_id(request.document_id());
  server_request.set_secret_path(request.secret_path());
  server_request.set_import_range_id(request.import_range_id());
  proto::api::RefetchFormulaImportsResponse answer;
  // Nothing is copied from the answer, so the interface learns only whether the call went through.
  return RoundTrip(api_, applier_).Call(&API::RefetchFormulaImports, server_request, &answer);
}

bool Handlers::UpdateSpreadsheetLink(const proto::handlers::UpdateSpreadsheetLink_Request& request,
                                     proto::handlers::UpdateSpreadsheetLink_Response* response,
                                     Changes* changes) {
  proto::api::UpdateSpreadsheetLinkRequest server_request;
  server_request.set_section_id(request.section_id());
  server_request.set_thread_id(request.thread_id());
  // Only the metadata is tested for presence. The other fields travel in any case, so an empty
  // request sends unlink: false and section_sequence: 0 but no metadata message.
  if (request.has_spreadsheet_link_metadata()) {
    *server_request.mutable_spreadsheet_link_metadata() = request.spreadsheet_link_metadata();
  }
  server_request.set_unlink(request.unlink());
  server_request.set_check_for_updates(request.check_for_updates());
  server_request.set_section_sequence(request.section_sequence());
  proto::api::UpdateSpreadsheetLinkResponse answer;
  // The link itself changes through the server's later updates; a failed call is not reported.
  if (RoundTrip(api_, applier_).Call(&API::UpdateSpreadsheetLink, server_request, &answer)) {
    // Set only after a successful call, so the interface can tell "no updates", a 0 in the field,
    // from "could not find out", where the field is missing.
    response->set_updates_available(answer.updates_available());
  }
  return true;
}

bool Handlers::UpdateInsightsData(const proto::handlers::UpdateInsightsData_Request& request,
                                  proto::handlers::UpdateInsightsData_Response* response,
                                  Changes* changes) {
  proto::api::UpdateThreadInsightsRequest server_request;
  server_request.set_thread_id(request.thread_id());
  server_request.set_secret_path(request.secret_path());
  *server_request.mutable_read_slide_ids() = request.read_slide_ids();
  proto::api::GenericResponse answer;
  // Only the status of the call counts. An error message inside the generic answer is not looked
  // at, and the handler still returns true.
  return RoundTrip(api_, applier_).Call(&API::UpdateThreadInsights, server_request, &answer);
}

bool Handlers::GetInsightsData(const proto::handlers::GetInsightsData_Request& request,
                               proto::handlers::GetInsightsData_Response* response,
                               Changes* changes) {
  proto::api::GetThreadInsightsRequest server_request;
  server_request.set_thread_id(request.thread_id());
  proto::api::GetThreadInsightsResponse answer;
  // The result is kept and returned at the end, so the copying below runs after a failed call too;
  // the answer then has no readers and the loop does nothing. An error inside an answer that did
  // arrive does not stop its readers from being copied.
  const bool answered =
      RoundTrip(api_, applier_).Call(&API::GetThreadInsights, server_request, &answer);
  for (const proto::api::GetThreadInsightsResponse_ReaderData& reader : answer.readers()) {
    proto::handlers::GetInsightsData_Response_Reader* out = response->add_readers();
    out->set_user_id(reader.user_id());
    *out->mutable_seen_slide_section_ids() = reader.seen_slide_section_ids();
  }
  return answered;
}

// --- Linked CRM records and video meetings.

bool Handlers::RefreshRecordLinks(const proto::handlers::RefreshRecordLinks_Request& request,
                                  proto::handlers::RefreshRecordLinks_Response* response,
                                  Changes* changes) {
  proto::api::RefreshRecordLinksRequest server_request;
  server_request.set_thread_id(request.thread_id());
  *server_request.mutable_org_ids() = request.org_ids();
  // The refreshed links arrive with the server's later updates; this answer is not applied.
  proto::api::SyncerResponse answer;
  // A true result means that the server took the request, not that the links are up to date
  // already.
  return RoundTrip(api_, applier_).Call(&API::RefreshRecordLinks, server_request, &answer);
}

bool Handlers::GetBrightlaneRecordsRaw(
    const proto::handlers::GetBrightlaneRecordsRaw_Request& request,
    proto::handlers::GetBrightlaneRecordsRaw_Response* response, Changes* changes) {
  proto::api::GetBrightlaneRecordsRawRequest server_request;
  server_request.set_org_id(request.org_id());
  // Copied without a presence check, so a request that names no type is sent with the schema's
  // default for the enum, GET_RECORDS.
  server_request.set_request_type(request.request_type());
  // The server reads the three parameter sets whatever the type: each is sent, empty if need be.
  *server_request.mutable_recent_params() = request.recent_params();
  *server_request.mutable_search_params() = request.search_params();
  *server_request.mutable_get_records_params() = request.get_records_params();
  proto::api::GetBrightlaneRecordsRawResponse answer;
  const bool answered =
      RoundTrip(api_, applier_).Call(&API::GetBrightlaneRecordsRaw, server_request, &answer);
  *response->mutable_records() = answer.records();
  // The records were copied before this return whatever became of the call; after a failure that
  // copy is empty and the false result drops it.
  return answered;
}

bool Handlers::PerformZoomAction(const proto::handlers::PerformZoomAction_Request& request,
                                 proto::handlers::PerformZoomAction_Response* response,
                                 Changes* changes) {
  proto::api::PerformZoomActionRequest server_request;
  server_request.set_thread_id(request.thread_id());
  // The type is always sent: a request without one goes out as START_MEETING, the enum's default.
  // Callers that mean something else have to name it.
  server_request.set_action_type(request.action_type());
  proto::api::PerformZoomActionResponse answer;
  if (!RoundTrip(api_, applier_).Call(&API::PerformZoomAction, server_request, &answer)) {
    return false;
  }
  response->set_success(answer.success());
  // The meeting details are copied only if the server sent them, so a plain success reaches the
  // interface as [null,1] without an empty message behind it.
  if (answer.has_start_meeting_response()) {
    *response->mutable_start_meeting_response() = answer.start_meeting_response();
  }
  // Two things must hold for success: the call went through and the server reported that the
  // action worked. A false here also discards the response, including meeting details copied
  // above.
  return answer.success();
}

bool Handlers::CreateBrightlaneRecordSubscription(
    const proto::handlers::CreateBrightlaneRecordSubscription_Request& request,
    proto::handlers::CreateBrightlaneRecordSubscription_Response* response, Changes* changes) {
  proto::api::CreateBrightlaneRecordSubscriptionRequest server_request;
  server_request.set_thread_id(request.thread_id());
  server_request.set_record_type(request.record_type());
  *server_request.mutable_record_space() = request.record_space();
  server_request.set_brightlane_org_id(request.brightlane_org_id());
  *server_request.mutable_rules() = request.rules();
  // An answer without the success field reads as false, so a blank answer from the server counts
  // as a refusal here, although the call itself succeeded.
  proto::api::CreateBrightlaneRecordSubscriptionResponse answer;
  if (!RoundTrip(api_, applier_)
           .Call(&API::CreateBrightlaneRecordSubscription, server_request, &answer)) {
    return false;
  }
  response->set_success(answer.success());
  return answer.success();
}

bool Handlers::UpdateBrightlaneRecordSubscription(
    const proto::handlers::UpdateBrightlaneRecordSubscription_Request& request,
    proto::handlers::UpdateBrightlaneRecordSubscription_Response* response, Changes* changes) {
  // Works like CreateBrightlaneRecordSubscription, with the subscription named by id. The record
  // space is marked as present even if the interface sent none, so the server always gets at least
  // an empty one.
  proto::api::UpdateBrightlaneRecordSubscriptionRequest server_request;
  server_request.set_subscription_id(request.subscription_id());
  *server_request.mutable_record_space() = request.record_space();
  server_request.set_thread_id(request.thread_id());
  proto::api::UpdateBrightlaneRecordSubscriptionResponse answer;
  if (!RoundTrip(api_, applier_)
           .Call(&API::UpdateBrightlaneRecordSubscription, server_request, &answer)) {
    return false;
  }
  response->set_success(answer.success());
  return answer.success();
}

}  // namespace syncer
