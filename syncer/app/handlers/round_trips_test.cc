// The handlers that answer with one server call: what each sends, and what each makes of the
// answer, by the rule it follows. Requests and answers to the interface are PbLite text, the
// server's messages text format, so that a table row shows every field by number or name.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "proto/api.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/handlers_test_support.h"
#include "syncer/app/net/api.h"
#include "syncer/app/sync/response_applier.h"
#include "testing/stand_in_service.h"

namespace syncer::handlers_test {
namespace {

using proto::handlers::Handler;
using Fault = testing::StandInService::Fault;
namespace pb = google::protobuf;

// The stand-in service behind a client that remembers every call and the request it sent, and
// that can replace the service's answer to a call by one the test writes in text format.
class ScriptedApi final : public API {
 public:
  // The base class gets a null pointer and filler strings because the overrides below do the work:
  // they pass on to a client that the service makes, and that this object owns.
  explicit ScriptedApi(testing::StandInService* service)
      : API(nullptr, "stand-in", "", ""), inner_(service->NewClient()) {}

  // One recorded call: its name and the serialized request, which SentRequest parses back into a
  // message.
  struct Sent {
    std::string call;
    std::string body;
  };

  // The next answers of `call` that arrive, whatever the service answered.
  void Answer(const std::string& call, const std::string& text) { answers_[call] = text; }
  // Moves the record out, so each use sees just the calls made since the last one. A test that
  // wants one call per step has to take the record after every step.
  std::vector<Sent> TakeSent() { return std::move(sent_); }

  // The copy comes from the inner client, so calls made through it are neither recorded here nor
  // given scripted answers.
  std::unique_ptr<API> Copy() const override { return inner_->Copy(); }
  void StopAcceptingRequests() override { inner_->StopAcceptingRequests(); }
  void ResumeAcceptingRequests() override { inner_->ResumeAcceptingRequests(); }
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override {
    inner_->FillDeviceVersion(device_version);
  }
  // Records the call, lets the service handle it, then swaps in the scripted answer if there is
  // one. The recording comes first so that calls which fail are remembered too.
  bool ApiCall(const std::string& name, const std::string& body, pb::Message* response,
               bool compress, int* status_code) override {
    sent_.push_back({name, body});
    // An injected fault wins over a script: the call fails here before the scripts are looked at.
    // Tests rely on this when they call Fail while an older script for the same call is still in
    // place.
    if (!inner_->ApiCall(name, body, response, compress, status_code)) return false;
    const auto scripted = answers_.find(name);
    // Without a script the service's own answer stands.
    if (scripted == answers_.end()) return true;
    response->Clear();
    // A scripted text that does not fit the answer's schema, such as a misspelled field name,
    // fails the test here and prints the text, but the call still counts as successful.
    EXPECT_TRUE(pb::TextFormat::ParseFromString(scripted->second, response)) << scripted->second;
    return true;
  }
  // Downloads fail without reaching the service or being recorded.
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override { return false; }
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override {
    return false;
  }

 private:
  const std::unique_ptr<API> inner_;
  // One text for each call name. A script is not used up by a call: it stays until Answer replaces
  // it, so repeated calls get the same answer.
  std::map<std::string, std::string> answers_;
  std::vector<Sent> sent_;
};

// Stores answers as the application does, and remembers each: its source, the object id that it
// was applied for, and the answer as text.
class RecordingApplier final : public ResponseApplier {
 public:
  // The database is borrowed and has to outlive the applier; the fixture takes it from its base
  // class.
  explicit RecordingApplier(Database* database) : database_(database) {}

  // The answer is kept as one-line text, in the same form that ThreadPayload writes, so that tests
  // can compare it as a string.
  struct Applied {
    Source_Type source;
    std::string object_id;
    std::string answer;
  };

  // Remembers the answer before storing it, so that it is on record even if the store then
  // refuses. The database's result goes back to the handler, which is how a failed write can turn
  // into a refusal.
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                         const std::string& object_id, const GroupSequences& shown,
                         Changes* changes) override {
    applied_.push_back({source, object_id, response.ShortDebugString()});
    return database_->ApplySyncerResponse(response, changes, source, shown);
  }
  std::vector<Applied> TakeApplied() { return std::move(applied_); }

 private:
  Database* const database_;
  std::vector<Applied> applied_;
};

// The difference between "" and " " matters in these tables: the empty text makes the call fail,
// while a single space is parsed as a message with no fields, a successful call with a blank
// answer.
struct AnswerCase {
  Handler handler;
  std::string call;
  std::string answer;  // Empty: the call fails.
  std::string expected;
};

// Runs the handlers against a scripted client and a recording applier. A typical test scripts an
// answer, calls Ask, compares the response text, and then takes what was sent or applied. The
// takers empty their records, so a step that leaves something behind shows up in the next check.
class RoundTripsTest : public HandlersTest {
 protected:
  RoundTripsTest() : HandlersTest(SignedInUserId()) {}

  // One call as the interface makes it. The response's PbLite text, or kRefused when the handler
  // gave none.
  std::string Ask(Handler handler, const std::string& request) {
    // Each call gets a fresh set of changes. It is kept in the fixture because tests look at it
    // after Ask returns, and it then describes the last call alone.
    changes_ = std::make_unique<Changes>(Source_Type_LOCAL);
    std::string out;
    if (!round_trips_.Call(handler, request, &out, changes_.get(), true)) {
      // A refusing handler must leave the output empty. Ask turns that into kRefused, so that
      // tables can tell a refusal from "[]", a success with an empty response.
      EXPECT_EQ(out, "");
      return kRefused;
    }
    return out;
  }

  // The one call that the last handler made, named `call`, its request as text without the
  // device description that the client adds.
  std::string SentRequest(const std::string& call, const std::string& type) {
    // Takes the record, so exactly one server call may have happened since it was last taken; a
    // handler that made two calls, or none, fails here.
    const std::vector<ScriptedApi::Sent> sent = api_.TakeSent();
    EXPECT_EQ(sent.size(), 1u) << call;
    // An EXPECT does not stop the function, so this return keeps the code below from reading an
    // element that does not exist.
    if (sent.size() != 1) return "";
    EXPECT_EQ(sent[0].call, call);
    // The type is looked up by name at run time, so that a table row can name its server request
    // as plain text. An unknown name is reported and ends the check, as the descriptor is needed
    // below.
    const pb::Descriptor* descriptor =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("proto.api." + type);
    EXPECT_NE(descriptor, nullptr) << type;
    if (descriptor == nullptr) return "";
    // New() hands over a heap object that the caller owns, hence the unique_ptr; the prototype
    // itself stays with the factory.
    std::unique_ptr<pb::Message> request(
        pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    // A partial parse accepts a request that lacks required fields, so a handler that forgot one
    // shows up as a readable difference in the compared text rather than as a parse error.
    EXPECT_TRUE(request->ParsePartialFromString(sent[0].body)) << call;
    const pb::FieldDescriptor* device_version = descriptor->FindFieldByName("device_version");
    // The device description has to be there, and is then removed: that proves it is sent without
    // every expected text having to spell it out. It also means that each request type used here
    // needs a device_version field.
    EXPECT_TRUE(request->GetReflection()->HasField(*request, device_version)) << call;
    request->GetReflection()->ClearField(request.get(), device_version);
    return request->ShortDebugString();
  }

  // An answer's changes: one thread record, as text.
  std::string ThreadPayload(const std::string& title) const {
    // Spacing and field order match what ShortDebugString prints, so one string serves both as the
    // scripted answer and as the expected record of what was applied. The sequence is fixed at 3;
    // a test that needs an older or newer version writes its own text.
    return "payloads { threads { id: \"" + thread_id_ + "\" sequence: 3 title: \"" + title +
           "\" } }";
  }
  void ExpectAppliedOnce(const std::string& answer, Source_Type source = Source_Type_PARTIAL,
                         const std::string& object_id = "") {
    const std::vector<RecordingApplier::Applied> applied = applier_.TakeApplied();
    // Stops this helper, not the calling test, before applied[0] is read. The default arguments
    // describe an ordinary partial update that is applied for no particular object.
    ASSERT_EQ(applied.size(), 1u) << answer;
    EXPECT_EQ(applied[0].source, source);
    EXPECT_EQ(applied[0].object_id, object_id);
    EXPECT_EQ(applied[0].answer, answer);
  }
  // The fault is spent by one call: in the spreadsheet link rows a failing row is followed by one
  // whose scripted answer arrives. A test that wants several failures has to call this again
  // before each.
  void Fail(const std::string& call) { service_.InjectFault(call, Fault::kFail); }
  // The next `call` is answered with `answer` (text format), or fails when it is empty.
  void AnswerOrFail(const std::string& call, const std::string& answer) {
    // An older script for the call is left in place when the answer is empty; that does no harm,
    // because the fault is met first.
    if (answer.empty()) {
      Fail(call);
    } else {
      api_.Answer(call, answer);
    }
  }

  // Each handler called with an empty request, its server call answered as the case says.
  void ExpectResponses(std::span<const AnswerCase> cases) {
    // The rows share one fixture and run in order, so scripts set by an earlier row stay until a
    // later one replaces them. The trace names the call and its answer, as a failing row could not
    // be told apart otherwise.
    for (const AnswerCase& c : cases) {
      SCOPED_TRACE(c.call + " " + c.answer);
      AnswerOrFail(c.call, c.answer);
      EXPECT_EQ(Ask(c.handler, "[]"), c.expected);
    }
  }

  // Starts with a parenthesis, so it can never equal a PbLite response, which starts with a
  // bracket.
  static constexpr char kRefused[] = "(refused)";

  // A real thread id, not just any text: the download tests depend on ids whose kind can be read
  // from them.
  const std::string thread_id_ = NewId(proto::id::THREAD);
  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse: the client needs the service, and the handlers need the client and the applier.
  testing::StandInService service_;
  ScriptedApi api_{&service_};
  RecordingApplier applier_{database()};
  Handlers round_trips_{database(), &api_, &applier_, nullptr, &metrics_, nullptr, &clock_};
};

// One row of the request table: what the interface asks and what the server must then receive.
// Field N of the request stands at element N because element 0 is a null, so [null,"t",2] sets
// field 1 to "t" and field 2 to 2.
struct MappingCase {
  Handler handler;
  std::string request;  // PbLite: element N is field N.
  std::string call;
  std::string type;      // Of the server request, in proto.api.
  std::string expected;  // The server request without its device description.
};

// Every round trip, once with the fields it reads set and once with an empty request: a field
// copied always travels as its default (for an enum the schema's, which need not be 0), one
// copied only when set stays out.
const MappingCase kMappings[] = {
    {proto::handlers::EDIT_PROFILE, R"([null,"Ann","Chef"])", "account", "AccountRequest",
     R"(edit_profile { name: "Ann" job_title: "Chef" })"},
    {proto::handlers::EDIT_PROFILE, R"([null,null,"Chef"])", "account", "AccountRequest",
     R"(edit_profile { job_title: "Chef" })"},
    {proto::handlers::EDIT_PROFILE, "[]", "account", "AccountRequest", ""},
    {proto::handlers::CHECKSUM_OBJECT, R"([null,"t1",1,"act",3])", "checksum", "ChecksumRequest",
     R"(root_data { root_id: "t1" checksum: 0 } partial_request: true use_modal_checksums: true )"
     R"(interactive_request: true use_recipe3_checksums: true user_initiated: true )"
     R"(user_action_id: "act" user_action_sequence: 3)"},
    {proto::handlers::CHECKSUM_OBJECT, R"([null,"t1",0,""])", "checksum", "ChecksumRequest",
     R"(root_data { root_id: "t1" checksum: 0 } partial_request: true use_modal_checksums: true )"
     R"(interactive_request: true use_recipe3_checksums: true user_initiated: false )"
     R"(user_action_sequence: 0)"},
    {proto::handlers::DOWNLOAD_OBJECT, R"([null,"d1","sp",1,"act"])", "get-object", "ObjectRequest",
     R"(id: "d1" secret_path: "sp" user_initiated: true user_action_id: "act")"},
    {proto::handlers::DOWNLOAD_OBJECT, "[]", "get-object", "ObjectRequest",
     "user_initiated: false"},
    {proto::handlers::REQUEST_ACCESS, R"([null,"o1"])", "request-access", "AccessRequest",
     R"(object_ids: "o1")"},
    {proto::handlers::REQUEST_ACCESS, "[]", "request-access", "AccessRequest", R"(object_ids: "")"},
    {proto::handlers::RESTORE_DOCUMENT_VERSION, R"([null,"m1","x"])", "restore-version",
     "RestoreVersionRequest", R"(message_id: "m1" revert_to_previous: true)"},
    {proto::handlers::FULL_TEXT_SEARCH, R"([null,"plans",5,2,1,0,2,"s1",[],1,"idx"])", "search",
     "SearchRequest",
     R"(query: "plans" num_results: 5 num_results_per_thread: 2 order: CREATED_ASCENDING )"
     R"(snippets: false overall_order: CREATED_DESCENDING allow_company_guest_threads: true )"
     R"(search_session_id: "s1" thread_query { } show_feature_vectors: true index_name: "idx")"},
    {proto::handlers::FULL_TEXT_SEARCH, "[]", "search", "SearchRequest",
     R"(query: "" allow_company_guest_threads: true)"},
    {proto::handlers::MOVE_FOLDER, R"([null,"f","p","c","a"])", "move-folder", "MoveFolderRequest",
     R"(folder_id: "f" new_parent_id: "p" current_folder_id: "c" action: "a")"},
    {proto::handlers::MOVE_FOLDER, "[]", "move-folder", "MoveFolderRequest",
     R"(folder_id: "" new_parent_id: "" current_folder_id: "" action: "")"},
    {proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, R"([null,[[null,"Ann"],[]],"Hi"])", "invite",
     "InviteRequest", R"(contacts { name: "Ann" } contacts { } message: "Hi")"},
    {proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, "[]", "invite", "InviteRequest", ""},
    {proto::handlers::MIGRATE_ACCOUNT_TO_SITE, R"([null,"ur","co"])", "account", "AccountRequest",
     R"(migrate_account_to_site { user_request_id: "ur" company_id: "co" })"},
    {proto::handlers::MIGRATE_ACCOUNT_TO_SITE, "[]", "account", "AccountRequest",
     R"(migrate_account_to_site { user_request_id: "" company_id: "" })"},
    {proto::handlers::CLONE_ACCOUNT_TO_SITE, R"([null,"ur","co","a@b.c"])", "account",
     "AccountRequest",
     R"(clone_account_to_site { user_request_id: "ur" company_id: "co" )"
     R"(limited_clone_email: "a@b.c" })"},
    {proto::handlers::CLONE_ACCOUNT_TO_SITE, "[]", "account", "AccountRequest",
     R"(clone_account_to_site { user_request_id: "" company_id: "" limited_clone_email: "" })"},
    {proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK, "[null,9]", "import-service-address-book",
     "ImportServiceAddressBookRequest", "service: OUTLOOK"},
    {proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK, "[]", "import-service-address-book",
     "ImportServiceAddressBookRequest", "service: GOOGLE"},
    {proto::handlers::ADD_CONTACTS, R"([null,["a@b.c","d@e.f"],1])", "add-contacts",
     "AddContactsRequest", R"(infos: "a@b.c" infos: "d@e.f" source: ADDRESS_BOOK)"},
    {proto::handlers::ADD_CONTACTS, "[]", "add-contacts", "AddContactsRequest", ""},
    {proto::handlers::REFETCH_FORMULA_IMPORTS, R"([null,"d","sp","r",1])",
     "refetch-formula-imports", "RefetchFormulaImportsRequest",
     R"(document_id: "d" secret_path: "sp" import_range_id: "r")"},
    {proto::handlers::REFETCH_FORMULA_IMPORTS, "[]", "refetch-formula-imports",
     "RefetchFormulaImportsRequest", R"(document_id: "" secret_path: "" import_range_id: "")"},
    {proto::handlers::RECOVER_THREAD, R"([null,"t",0])", "recover-thread", "RecoverThreadRequest",
     R"(thread_id: "t" recover_access_check: false)"},
    {proto::handlers::RECOVER_THREAD, "[]", "recover-thread", "RecoverThreadRequest",
     R"(thread_id: "")"},
    {proto::handlers::WIPEOUT_THREAD, R"([null,"t"])", "wipeout-thread", "WipeoutThreadRequest",
     R"(thread_id: "t")"},
    {proto::handlers::WIPEOUT_THREAD, "[]", "wipeout-thread", "WipeoutThreadRequest",
     R"(thread_id: "")"},
    {proto::handlers::RECORD_SEARCH_FEEDBACK, R"([null,[null,"u1"]])", "record-search-feedback",
     "RecordSearchFeedbackRequest", R"(query_data { user_id: "u1" })"},
    {proto::handlers::RECORD_SEARCH_FEEDBACK, "[]", "record-search-feedback",
     "RecordSearchFeedbackRequest", "query_data { }"},
    {proto::handlers::GET_SEARCH_FEEDBACK, R"([null,[null,"u1"]])", "get-search-feedback",
     "GetSearchFeedbackRequest", R"(query_data { user_id: "u1" })"},
    {proto::handlers::GET_SEARCH_FEEDBACK, "[]", "get-search-feedback", "GetSearchFeedbackRequest",
     "query_data { }"},
    {proto::handlers::RESTORE_DOCUMENT_VERSION_FROM_HASH, R"([null,"sp","t","d","v",7])",
     "restore-version-from-hash", "RestoreVersionFromHashRequest",
     R"(secret_path: "sp" thread_id: "t" document_id: "d" version: "v" sequence: 7)"},
    {proto::handlers::RESTORE_DOCUMENT_VERSION_FROM_HASH, "[]", "restore-version-from-hash",
     "RestoreVersionFromHashRequest",
     R"(secret_path: "" thread_id: "" document_id: "" version: "" sequence: 0)"},
    {proto::handlers::LOAD_DOCUMENT_VERSION, R"([null,"t","d","v","sp",7])",
     "load-document-version", "LoadDocumentVersionRequest",
     R"(secret_path: "sp" thread_id: "t" document_id: "d" version: "v" sequence: 7)"},
    {proto::handlers::LOAD_DOCUMENT_VERSION, "[]", "load-document-version",
     "LoadDocumentVersionRequest",
     R"(secret_path: "" thread_id: "" document_id: "" version: "" sequence: 0)"},
    {proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY, R"([null,"t","d",5,"sp","fv",3])",
     "load-document-version-history", "LoadDocumentVersionHistoryRequest",
     R"(thread_id: "t" document_id: "d" secret_path: "sp" newest_created_usec: 5 )"
     R"(focused_version: "fv" oldest_created_usec: 3)"},
    {proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY, "[]", "load-document-version-history",
     "LoadDocumentVersionHistoryRequest",
     R"(thread_id: "" document_id: "" secret_path: "" newest_created_usec: 0 )"
     R"(focused_version: "" oldest_created_usec: 0)"},
    {proto::handlers::ELEMENT_LEAVE_FEEDBACK, R"([null,"e","Great","a@b.c",4])",
     "element-leave-feedback", "ElementLeaveFeedbackRequest",
     R"(element_config_id: "e" feedback: "Great" contact_email: "a@b.c" version_number: 4)"},
    {proto::handlers::ELEMENT_LEAVE_FEEDBACK, "[]", "element-leave-feedback",
     "ElementLeaveFeedbackRequest",
     R"(element_config_id: "" feedback: "" contact_email: "" version_number: 0)"},
    {proto::handlers::UPDATE_SPREADSHEET_LINK, R"([null,"s","t",[null,"sp"],1,1,9])",
     "update-spreadsheet-link", "UpdateSpreadsheetLinkRequest",
     R"(section_id: "s" thread_id: "t" spreadsheet_link_metadata { source_secret_path: "sp" } )"
     R"(unlink: true check_for_updates: true section_sequence: 9)"},
    {proto::handlers::UPDATE_SPREADSHEET_LINK, "[]", "update-spreadsheet-link",
     "UpdateSpreadsheetLinkRequest",
     R"(section_id: "" thread_id: "" unlink: false check_for_updates: false )"
     R"(section_sequence: 0)"},
    {proto::handlers::CONVERT_FOLDER_TO_WORKGROUP, R"([null,"f"])", "convert-folder-to-workgroup",
     "ConvertFolderToWorkgroupRequest", R"(folder_id: "f")"},
    {proto::handlers::CONVERT_FOLDER_TO_WORKGROUP, "[]", "convert-folder-to-workgroup",
     "ConvertFolderToWorkgroupRequest", R"(folder_id: "")"},
    {proto::handlers::RESOLVE_INVITE_LINK, R"([null,"code","slug"])", "resolve-invite-link",
     "ResolveInviteLinkRequest", R"(invite_code: "code" url_slug: "slug")"},
    {proto::handlers::RESOLVE_INVITE_LINK, "[]", "resolve-invite-link", "ResolveInviteLinkRequest",
     R"(invite_code: "" url_slug: "")"},
    {proto::handlers::UPDATE_INSIGHTS_DATA, R"([null,"t",["s1","s2"],"sp"])",
     "update-thread-insights", "UpdateThreadInsightsRequest",
     R"(thread_id: "t" secret_path: "sp" read_slide_ids: "s1" read_slide_ids: "s2")"},
    {proto::handlers::UPDATE_INSIGHTS_DATA, "[]", "update-thread-insights",
     "UpdateThreadInsightsRequest", R"(thread_id: "" secret_path: "")"},
    {proto::handlers::GET_INSIGHTS_DATA, R"([null,"t"])", "get-thread-insights",
     "GetThreadInsightsRequest", R"(thread_id: "t")"},
    {proto::handlers::GET_INSIGHTS_DATA, "[]", "get-thread-insights", "GetThreadInsightsRequest",
     R"(thread_id: "")"},
    {proto::handlers::UPDATE_WORKGROUP_CHAT_THREAD, R"([null,"w",1,"t",1])",
     "update-workgroup-chat-thread", "UpdateWorkgroupChatThreadRequest",
     R"(workgroup_id: "w" create_new_thread: true existing_thread_id: "t" )"
     R"(unlink_existing_thread: true)"},
    {proto::handlers::UPDATE_WORKGROUP_CHAT_THREAD, R"([null,"w",0,"",0])",
     "update-workgroup-chat-thread", "UpdateWorkgroupChatThreadRequest", R"(workgroup_id: "w")"},
    {proto::handlers::CAN_SHARE, R"([null,"c",null,["u1","u2"],["e1"],"o"])",
     "can-externally-share", "CanShareRequest",
     R"(company_id: "c" user_ids: "u1" user_ids: "u2" user_emails: "e1" object_id: "o")"},
    {proto::handlers::CAN_SHARE, "[]", "can-externally-share", "CanShareRequest",
     R"(company_id: "" object_id: "")"},
    {proto::handlers::LOAD_WORKGROUP_DATA, R"([null,"w",5])", "load-workgroup-data",
     "LoadWorkgroupDataRequest", R"(workgroup_id: "w" min_updated_usec: 5)"},
    {proto::handlers::LOAD_WORKGROUP_DATA, "[]", "load-workgroup-data", "LoadWorkgroupDataRequest",
     R"(workgroup_id: "" min_updated_usec: 0)"},
    {proto::handlers::LOAD_USER_DATA, R"([null,"u"])", "load-user-data", "LoadUserDataRequest",
     R"(user_id: "u")"},
    {proto::handlers::LOAD_USER_DATA, "[]", "load-user-data", "LoadUserDataRequest",
     R"(user_id: "")"},
    {proto::handlers::REFRESH_RECORD_LINKS, R"([null,"t",["o1","o2"],1])", "refresh-record-links",
     "RefreshRecordLinksRequest", R"(thread_id: "t" org_ids: "o1" org_ids: "o2")"},
    {proto::handlers::REFRESH_RECORD_LINKS, "[]", "refresh-record-links",
     "RefreshRecordLinksRequest", R"(thread_id: "")"},
    {proto::handlers::GET_BRIGHTLANE_RECORDS_RAW, R"([null,"o",null,4,[null,5],[null,"q",2],[]])",
     "get-brightlane-records-raw", "GetBrightlaneRecordsRawRequest",
     R"(org_id: "o" request_type: FULL_SEARCH recent_params { limit: 5 } )"
     R"(search_params { query: "q" limit: 2 } get_records_params { })"},
    {proto::handlers::GET_BRIGHTLANE_RECORDS_RAW, "[]", "get-brightlane-records-raw",
     "GetBrightlaneRecordsRawRequest",
     R"(org_id: "" request_type: GET_RECORDS recent_params { } search_params { } )"
     R"(get_records_params { })"},
    {proto::handlers::PERFORM_ZOOM_ACTION, R"([null,"t",2])", "perform-zoom-action",
     "PerformZoomActionRequest", R"(thread_id: "t" action_type: END_MEETING)"},
    {proto::handlers::PERFORM_ZOOM_ACTION, "[]", "perform-zoom-action", "PerformZoomActionRequest",
     R"(thread_id: "" action_type: START_MEETING)"},
    {proto::handlers::CREATE_BRIGHTLANE_RECORD_SUBSCRIPTION,
     R"([null,"t","Deal",[],"org",[[null,2],[]]])", "create-brightlane-record-subscription",
     "CreateBrightlaneRecordSubscriptionRequest",
     R"(thread_id: "t" record_type: "Deal" record_space { } brightlane_org_id: "org" )"
     R"(rules { alert_type: DEAL_CLOSED } rules { })"},
    {proto::handlers::CREATE_BRIGHTLANE_RECORD_SUBSCRIPTION, "[]",
     "create-brightlane-record-subscription", "CreateBrightlaneRecordSubscriptionRequest",
     R"(thread_id: "" record_type: "" record_space { } brightlane_org_id: "")"},
    {proto::handlers::UPDATE_BRIGHTLANE_RECORD_SUBSCRIPTION, R"([null,"sub",[],"t"])",
     "update-brightlane-record-subscription", "UpdateBrightlaneRecordSubscriptionRequest",
     R"(subscription_id: "sub" record_space { } thread_id: "t")"},
    {proto::handlers::UPDATE_BRIGHTLANE_RECORD_SUBSCRIPTION, "[]",
     "update-brightlane-record-subscription", "UpdateBrightlaneRecordSubscriptionRequest",
     R"(subscription_id: "" record_space { } thread_id: "")"},
};

// Goes through the table one handler call at a time. For example, [null,"o",null,4,...] to the raw
// records handler leaves field 2 out and sets field 3 to 4, so the server must receive org_id "o"
// and the type FULL_SEARCH. The raw records row also shows that a field which the interface leaves
// out does not shift the later ones.
TEST_F(RoundTripsTest, SendsOneCallWithTheFieldsMappedByNumber) {
  for (const MappingCase& c : kMappings) {
    SCOPED_TRACE(proto::handlers::Handler_Name(c.handler) + " " + c.request);
    // The handler's response is not looked at here; several rows have no scripted answer, and only
    // the request that went out is compared.
    Ask(c.handler, c.request);
    EXPECT_EQ(SentRequest(c.call, c.type), c.expected);
  }
  // Checked once for the whole table, so a row whose text cannot be read does not pass unnoticed.
  EXPECT_FALSE(Logs()->Contains("Could not parse"));
}

// A store opened without a server client answers every round trip as an unreachable server
// would: only the calls whose answer does not matter succeed.
TEST_F(RoundTripsTest, WithoutAServerClientOnlyTheBestEffortCallsSucceed) {
  // Uses the same requests as the mapping test, but through CallText of the base fixture instead
  // of Ask, so these calls do not go through round_trips_ and its scripted client.
  for (const MappingCase& c : kMappings) {
    // These four return true without regard to the result of their call. Another handler written
    // that way has to be added here, and one that starts to report failures has to be taken out.
    const bool best_effort = c.handler == proto::handlers::RECORD_SEARCH_FEEDBACK ||
                             c.handler == proto::handlers::GET_SEARCH_FEEDBACK ||
                             c.handler == proto::handlers::ELEMENT_LEAVE_FEEDBACK ||
                             c.handler == proto::handlers::UPDATE_SPREADSHEET_LINK;
    EXPECT_EQ(CallText(c.handler, c.request), best_effort)
        << proto::handlers::Handler_Name(c.handler);
  }
  // Proves that the scripted client was not reached by accident, which would have made the results
  // above meaningless.
  EXPECT_TRUE(api_.TakeSent().empty());
}

// Each handler goes through three rounds: an accepted answer that must be stored, an answer with
// an error beside its changes, and a failed call. The last two must leave the store as the first
// one left it.
TEST_F(RoundTripsTest, AppliesTheChangesOfAnAcceptedCallAndNothingElse) {
  const struct {
    Handler handler;
    std::string call;
    std::string updates_field;  // Where the answer carries the changes; empty: it is them.
  } kCases[] = {
      {proto::handlers::MOVE_FOLDER, "move-folder", ""},
      {proto::handlers::RESTORE_DOCUMENT_VERSION, "restore-version", ""},
      {proto::handlers::RESTORE_DOCUMENT_VERSION_FROM_HASH, "restore-version-from-hash", ""},
      {proto::handlers::WIPEOUT_THREAD, "wipeout-thread", ""},
      {proto::handlers::CONVERT_FOLDER_TO_WORKGROUP, "convert-folder-to-workgroup", ""},
      {proto::handlers::UPDATE_WORKGROUP_CHAT_THREAD, "update-workgroup-chat-thread", ""},
      {proto::handlers::LOAD_WORKGROUP_DATA, "load-workgroup-data", ""},
      {proto::handlers::LOAD_USER_DATA, "load-user-data", ""},
      {proto::handlers::ADD_CONTACTS, "add-contacts", "updates"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call);
    // Puts the changes where the handler looks for them: for add-contacts they become updates {
    // payloads { ... } }, for the rest the payloads are the answer itself. Either way the applier
    // must see the bare payloads.
    const auto answer = [&](const std::string& changes) {
      return c.updates_field.empty() ? changes : c.updates_field + " { " + changes + " }";
    };
    api_.Answer(c.call, answer(ThreadPayload("Moved")));
    EXPECT_EQ(Ask(c.handler, "[]"), "[]");
    ExpectAppliedOnce(ThreadPayload("Moved"));
    EXPECT_EQ(Stored<Thread>(thread_id_).title(), "Moved");
    // The interface hears of the server's changes from the applier, not in the call's changes.
    EXPECT_TRUE(changes_->empty());

    // An error, even one that says nothing, refuses the whole answer.
    api_.Answer(c.call, "error { } " + answer(ThreadPayload("Refused")));
    // The refused answer carries a thread titled "Refused" at the same time, so a handler that
    // stored first and looked at the error later would be caught by the checks below.
    EXPECT_EQ(Ask(c.handler, "[]"), kRefused);
    // The script with the error is still set, but the fault makes the call fail before it is used.
    Fail(c.call);
    EXPECT_EQ(Ask(c.handler, "[]"), kRefused);
    // Covers both refusals at once: neither the answer with an error nor the failed call may have
    // reached the applier.
    EXPECT_TRUE(applier_.TakeApplied().empty());
    EXPECT_EQ(Stored<Thread>(thread_id_).title(), "Moved");
  }
}

// The rule for these handlers depends on whether the error has a message. With one, the handler
// succeeds and passes the words on; without one, it refuses. In both cases the updates in the
// answer are ignored.
TEST_F(RoundTripsTest, ReportsARefusalInWordsAndAppliesOnlyAnAcceptedAnswer) {
  // The security token and wipe_db are in the login on purpose: the expected response has eight
  // login fields, and neither of these two is among them.
  const std::string kLogin =
      R"(login { user_id: "u2" employee: true session_id: "s" desktop_folder_id: "df" )"
      R"(websocket_url: "ws" multi_account_id: "ma" notify_websocket_url: "nw" )"
      R"(host { api_base_url: "https://api" } anonymous_account_security_token: "secret" )"
      R"(wipe_db: true })";
  const struct {
    Handler handler;
    std::string call;
    // Here an empty text does not make the call fail, as it does in AnswerCase: updates are added
    // to it below, so it stands for an accepted answer that holds nothing else.
    std::string answer;
    std::string expected;  // The response, or kRefused.
    bool applied;
  } kCases[] = {
      {proto::handlers::EDIT_PROFILE, "account", R"(error { message: "Too long" })",
       R"([null,"Too long"])", false},
      {proto::handlers::EDIT_PROFILE, "account", "error { }", kRefused, false},
      {proto::handlers::EDIT_PROFILE, "account", "", "[]", true},
      {proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, "invite", R"(error { message: "No" })",
       R"([null,"No"])", false},
      {proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, "invite", "error { force_logout: false }",
       kRefused, false},
      {proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, "invite", "", "[]", true},
      {proto::handlers::MIGRATE_ACCOUNT_TO_SITE, "account", R"(error { message: "Full" })",
       R"([null,0,"Full"])", false},
      {proto::handlers::MIGRATE_ACCOUNT_TO_SITE, "account", "error { }", kRefused, false},
      {proto::handlers::MIGRATE_ACCOUNT_TO_SITE, "account", "", "[null,1]", true},
      {proto::handlers::CLONE_ACCOUNT_TO_SITE, "account", R"(error { message: "Full" })",
       R"([null,0,"Full"])", false},
      // Only the login fields that the interface needs go back to it.
      {proto::handlers::CLONE_ACCOUNT_TO_SITE, "account", kLogin,
       R"([null,1,null,null,[null,"u2",1,"s","df","ws","ma","nw",[null,"https://api"]]])", true},
      {proto::handlers::CLONE_ACCOUNT_TO_SITE, "account", "",
       R"([null,1,null,null,[null,"",0,"","","","","",[]]])", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(proto::handlers::Handler_Name(c.handler) + " " + c.answer);
    const std::string updates = c.applied ? "updates { " + ThreadPayload("Joined") + " }" : "";
    // Rows that must not be applied still get updates, with an empty payload. Without them an
    // empty record would prove nothing, as there would have been nothing to apply.
    api_.Answer(c.call, c.answer + " " + (c.applied ? updates : "updates { payloads { } }"));
    EXPECT_EQ(Ask(c.handler, "[]"), c.expected);
    if (c.applied) {
      ExpectAppliedOnce(ThreadPayload("Joined"));
    } else {
      EXPECT_TRUE(applier_.TakeApplied().empty());
    }
  }
  // A failed call is refused without words, like an error that has no message. The fault is
  // injected anew for each handler because one call uses it up.
  for (Handler handler : {proto::handlers::EDIT_PROFILE, proto::handlers::MIGRATE_ACCOUNT_TO_SITE,
                          proto::handlers::CLONE_ACCOUNT_TO_SITE}) {
    Fail("account");
    EXPECT_EQ(Ask(handler, "[]"), kRefused);
  }
  Fail("invite");
  EXPECT_EQ(Ask(proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, "[]"), kRefused);
  // Stands for the four failed calls above together.
  EXPECT_TRUE(applier_.TakeApplied().empty());
}

// The answers that do not matter, and the copies made of them whatever became of the call.
TEST_F(RoundTripsTest, GoesOnWhenABestEffortCallFails) {
  // Pairs failed calls with answered ones. Feedback that could not be fetched comes back as
  // [null,[]], an empty message that is present, while a failed spreadsheet link call gives "[]",
  // with the field missing.
  const AnswerCase kCases[] = {
      {proto::handlers::RECORD_SEARCH_FEEDBACK, "record-search-feedback", "", "[]"},
      {proto::handlers::RECORD_SEARCH_FEEDBACK, "record-search-feedback", ThreadPayload("Not"),
       "[]"},
      {proto::handlers::ELEMENT_LEAVE_FEEDBACK, "element-leave-feedback", "", "[]"},
      {proto::handlers::GET_SEARCH_FEEDBACK, "get-search-feedback", "", "[null,[]]"},
      {proto::handlers::GET_SEARCH_FEEDBACK, "get-search-feedback",
       R"(query_data { user_id: "u1" })", R"([null,[null,"u1"]])"},
      {proto::handlers::UPDATE_SPREADSHEET_LINK, "update-spreadsheet-link", "", "[]"},
      {proto::handlers::UPDATE_SPREADSHEET_LINK, "update-spreadsheet-link",
       "updates_available: true", "[null,1]"},
  };
  ExpectResponses(kCases);
  // One of the rows answers search feedback with a thread; it must not have been stored.
  EXPECT_TRUE(applier_.TakeApplied().empty());
}

TEST_F(RoundTripsTest, ForwardsTheResultOfTheCallAndCopiesWhatCameBack) {
  // The rows with " " or an error { } show what these handlers ignore: insights sent beside an
  // error are still copied, and an error message does not turn an update of insights into a
  // refusal. Only the failed call does.
  const AnswerCase kCases[] = {
      {proto::handlers::REFETCH_FORMULA_IMPORTS, "refetch-formula-imports", " ", "[]"},
      {proto::handlers::REFETCH_FORMULA_IMPORTS, "refetch-formula-imports", "", kRefused},
      // These look at the status of the call only.
      {proto::handlers::UPDATE_INSIGHTS_DATA, "update-thread-insights",
       R"(error { message: "No" })", "[]"},
      {proto::handlers::UPDATE_INSIGHTS_DATA, "update-thread-insights", "", kRefused},
      {proto::handlers::REFRESH_RECORD_LINKS, "refresh-record-links", ThreadPayload("Not"), "[]"},
      {proto::handlers::REFRESH_RECORD_LINKS, "refresh-record-links", "", kRefused},
      {proto::handlers::GET_INSIGHTS_DATA, "get-thread-insights",
       R"(error { } readers { user_id: "u1" seen_slide_section_ids: "s1" )"
       R"(seen_slide_section_ids: "s2" } readers { })",
       R"([null,[[null,"u1",["s1","s2"]],[null,""]]])"},
      {proto::handlers::GET_INSIGHTS_DATA, "get-thread-insights", "", kRefused},
      {proto::handlers::CAN_SHARE, "can-externally-share",
       R"(allowed_user_ids: "a1" allowed_user_ids: "a2" disallowed_user_ids: "d1")",
       R"([null,["a1","a2"],["d1"]])"},
      {proto::handlers::CAN_SHARE, "can-externally-share", "", kRefused},
      {proto::handlers::GET_BRIGHTLANE_RECORDS_RAW, "get-brightlane-records-raw",
       R"(records { id: "r1" type: "Deal" } records { })", R"([null,[[null,"r1","Deal"],[]]])"},
      {proto::handlers::GET_BRIGHTLANE_RECORDS_RAW, "get-brightlane-records-raw", "", kRefused},
  };
  ExpectResponses(kCases);
  // The refresh of record links was answered with a thread as well. As that handler does not apply
  // its answer, nothing may have reached the applier.
  EXPECT_TRUE(applier_.TakeApplied().empty());
}

// The server answers a refused request for access with status 200 and an error: that is no
// success for the interface.
TEST_F(RoundTripsTest, RequestAccessFailsWhenTheServerRefuses) {
  const struct {
    std::string answer;  // Empty: the call fails.
    std::string expected;
  } kCases[] = {
      {"unused: false", "[]"},
      {R"(error { message: "Not allowed" })", kRefused},
      {"error { }", kRefused},
      {"", kRefused},
  };
  for (const auto& c : kCases) {
    AnswerOrFail("request-access", c.answer);
    EXPECT_EQ(Ask(proto::handlers::REQUEST_ACCESS, R"([null,"o1"])"), c.expected) << c.answer;
  }
}

// An error message replaces everything else in a version's response: the row with both partial
// document data and "Gone" must come back with the message in field 3 and nulls before it. In the
// history rows a newest bound of 0 becomes null while the oldest, 5, is kept.
TEST_F(RoundTripsTest, CopiesDocumentVersionsAndTheirHistory) {
  const AnswerCase kCases[] = {
      {proto::handlers::LOAD_DOCUMENT_VERSION, "load-document-version",
       R"(document_data { partial: true } cell_sections { id: "s:1" } cell_sections { })",
       R"([null,[null,null,null,1],[[null,"s:1"],[]]])"},
      {proto::handlers::LOAD_DOCUMENT_VERSION, "load-document-version", " ", "[null,[]]"},
      // An error message is all that the interface gets.
      {proto::handlers::LOAD_DOCUMENT_VERSION, "load-document-version",
       R"(document_data { partial: true } error_message: "Gone")", R"([null,null,null,"Gone"])"},
      {proto::handlers::LOAD_DOCUMENT_VERSION, "load-document-version", "", kRefused},
      // A bound of zero is no bound.
      {proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY, "load-document-version-history",
       R"(versions { author: "Ann" } versions { } newest_created_usec: 0 )"
       R"(oldest_created_usec: 5)",
       R"([null,[[null,"Ann"],[]],null,5])"},
      {proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY, "load-document-version-history",
       "newest_created_usec: 9", "[null,null,9]"},
      {proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY, "load-document-version-history", "",
       kRefused},
  };
  ExpectResponses(kCases);
}

TEST_F(RoundTripsTest, FullTextSearchCopiesEachHitAndTheSuggestions) {
  // The first hit sets fields that the interface does not get, hit_count and author_id, next to
  // those that it does, so a wrong mapping shows up in the text. It has no fallback title, which
  // leaves the null in field 5; the second hit has nothing else, which shows which fields travel
  // empty.
  api_.Answer("search", R"(hits { id: "h1" snippet_markup: "<b>plan</b>" hit_count: 4 )"
                        R"(hits { id: "c1" } hits { id: "c2" } score: "0.9" author_id: "a1" )"
                        R"(secret_path: "sp" hit_tokens: "plan" )"
                        R"(feature_vector { ranking_feature: 1 value: 0.5 } created_usec: 7 )"
                        R"(self_last_opened_seconds: 8 author_name_highlights: "An" )"
                        R"(modifier_name_highlights: "Bo" modifier_ids: "m1" } )"
                        R"(hits { fallback_title: "Untitled" } full_text_search_id: "fts" )"
                        R"(total_results: 2 people_suggestions { user_id: "p1" } )"
                        R"(date_opened_suggestions { })");
  // The nested hits c1 and c2 appear in field 3 as bare ids. After the hits come the search id,
  // the total and the two lists of suggestions.
  EXPECT_EQ(Ask(proto::handlers::FULL_TEXT_SEARCH, R"([null,"plan"])"),
            R"([null,[[null,"h1","<b>plan</b>",["c1","c2"],["plan"],null,"0.9",null,)"
            R"([[null,1,0.5]],7,8,"sp",["An"],["Bo"],["m1"]],)"
            R"([null,"","",null,null,"Untitled",""]],"fts",2,[[null,"p1"]],[[]]])");

  // Without hits the identifiers still travel, empty.
  api_.Answer("search", " ");
  EXPECT_EQ(Ask(proto::handlers::FULL_TEXT_SEARCH, "[]"), R"([null,null,"",0])");
  Fail("search");
  EXPECT_EQ(Ask(proto::handlers::FULL_TEXT_SEARCH, "[]"), kRefused);
}

// For these handlers the call is only half of the answer: success: false, or a blank answer where
// the field is missing, is refused just like a failed call, and meeting details sent along are
// lost with it.
TEST_F(RoundTripsTest, SucceedsOnlyWhenTheServerSaysSo) {
  const AnswerCase kCases[] = {
      {proto::handlers::PERFORM_ZOOM_ACTION, "perform-zoom-action",
       R"(success: true start_meeting_response { user_id: "z1" })", R"([null,1,[null,"z1"]])"},
      {proto::handlers::PERFORM_ZOOM_ACTION, "perform-zoom-action", "success: true", "[null,1]"},
      {proto::handlers::PERFORM_ZOOM_ACTION, "perform-zoom-action",
       R"(success: false start_meeting_response { })", kRefused},
      {proto::handlers::PERFORM_ZOOM_ACTION, "perform-zoom-action", "", kRefused},
      {proto::handlers::CREATE_BRIGHTLANE_RECORD_SUBSCRIPTION,
       "create-brightlane-record-subscription", "success: true", "[null,1]"},
      {proto::handlers::CREATE_BRIGHTLANE_RECORD_SUBSCRIPTION,
       "create-brightlane-record-subscription", " ", kRefused},
      {proto::handlers::UPDATE_BRIGHTLANE_RECORD_SUBSCRIPTION,
       "update-brightlane-record-subscription", "success: true", "[null,1]"},
      {proto::handlers::UPDATE_BRIGHTLANE_RECORD_SUBSCRIPTION,
       "update-brightlane-record-subscription", "success: false", kRefused},
      {proto::handlers::UPDATE_BRIGHTLANE_RECORD_SUBSCRIPTION,
       "update-brightlane-record-subscription", "", kRefused},
  };
  ExpectResponses(kCases);
}

// The answer is stored whatever the server said, and counts: a root that could not be stored is
// not checked.
TEST_F(RoundTripsTest, ChecksumObjectStoresTheAnswerAsAChecksumAndAnswersWithTheStore) {
  // The id is spliced into the PbLite text as field 1, the root to be checked.
  const std::string request = R"([null,")" + thread_id_ + R"("])";
  // The answer holds an error and a payload together. Handlers such as the folder move refuse that
  // combination; this one must store it and succeed.
  api_.Answer("checksum", R"(error { message: "Later" } )" + ThreadPayload("Checked"));
  EXPECT_EQ(Ask(proto::handlers::CHECKSUM_OBJECT, request), "[]");
  // The source matters as well as the content: the answer has to be marked as the result of a
  // checksum, not as the partial update that ExpectAppliedOnce assumes by default.
  ExpectAppliedOnce(R"(error { message: "Later" } )" + ThreadPayload("Checked"),
                    Source_Type_CHECKSUM);
  EXPECT_EQ(Stored<Thread>(thread_id_).title(), "Checked");

  // A newer version of the thread, which has to be written.
  api_.Answer("checksum", "payloads { threads { id: \"" + thread_id_ + "\" sequence: 4 } }");
  // Makes the store refuse the write, so the applier returns false although the call itself went
  // well. That result must reach the interface as a refusal.
  store_.FailWrites(true);
  EXPECT_EQ(Ask(proto::handlers::CHECKSUM_OBJECT, request), kRefused);
  store_.FailWrites(false);
  Fail("checksum");
  // Drops the record left by the failed write, which was made before storing, so that the check
  // after the next call counts that call alone.
  applier_.TakeApplied();
  EXPECT_EQ(Ask(proto::handlers::CHECKSUM_OBJECT, request), kRefused);
  EXPECT_TRUE(applier_.TakeApplied().empty());

  // The service went back on the thread and clears its group whole: the request showed the
  // stored sequence, so the earlier version that the answer sends replaces the stored one.
  api_.Answer("checksum", "group_tombstones { root_id: \"" + thread_id_ +
                              "\" group_id_type: THREAD tombstone_type: ALL } payloads { threads { "
                              "id: \"" +
                              thread_id_ + "\" sequence: 2 title: \"Restored\" } }");
  EXPECT_EQ(Ask(proto::handlers::CHECKSUM_OBJECT, request), "[]");
  // The stored thread is still at sequence 3, since the write of 4 failed, and the answer sends 2.
  // It replaces the stored thread only because the tombstone clears the group first; the new title
  // shows that this happened.
  EXPECT_EQ(Stored<Thread>(thread_id_).title(), "Restored");
}

// Starts with a thread and a document that belongs to it in the store, so that a download can name
// one and be answered with the other.
class DownloadObjectTest : public RoundTripsTest {
 protected:
  DownloadObjectTest() {
    Thread thread;
    thread.set_id(thread_id_);
    thread.set_title("Plans");
    Put(thread);
    Document document;
    document.set_id(document_id_);
    document.set_thread_id(thread_id_);
    Put(document);
  }

  std::string Request(const std::string& id) const { return R"([null,")" + id + R"("])"; }
  // The ids that the last Ask told the interface about; each Ask starts with an empty set.
  std::set<std::string> ChangedIds() const { return changes_->ids(); }

  const std::string document_id_ = NewId(proto::id::DOCUMENT);
};

// A document asked for may be answered with its thread: the interface gets both.
TEST_F(DownloadObjectTest, AddsTheObjectAnsweredAndTheOneAskedFor) {
  // The answer names the thread both as the object found and inside the changes to be stored, with
  // a title that differs from the stored "Plans".
  const std::string answer =
      "id_type: THREAD id: \"" + thread_id_ + "\" syncer_response { " + ThreadPayload("New") + " }";
  api_.Answer("get-object", answer);
  EXPECT_EQ(Ask(proto::handlers::DOWNLOAD_OBJECT, Request(document_id_)),
            R"([null,")" + thread_id_ + R"("])");
  // The changes are applied for the id in the answer, the thread, and not for the document that
  // was asked for.
  ExpectAppliedOnce(ThreadPayload("New"), Source_Type_PARTIAL, thread_id_);
  EXPECT_EQ(ChangedIds(), (std::set<std::string>{thread_id_, document_id_}));
  EXPECT_FALSE(Logs()->Contains("Not adding downloaded object"));
  // Stops the test before the first thread is read if there is none. Its title must be "New" and
  // not "Plans": the interface gets the object as it is after the answer was stored.
  ASSERT_EQ(changes_->data().threads_size(), 1);
  EXPECT_EQ(changes_->data().threads(0).title(), "New");
}

// An error or an access request ends the download early for the interface, but not for the store.
// Presence decides here, not value: error { } gives an empty message in field 2, and
// request_access: false still gives a 0 in field 3.
TEST_F(DownloadObjectTest, StoresWhatCameAlongWithAnErrorOrAnAccessRequest) {
  const struct {
    std::string answer;
    std::string expected;
  } kCases[] = {
      {R"(error { message: "Deleted" } id: ")" + thread_id_ + "\" ", R"([null,null,"Deleted"])"},
      {"error { } ", R"([null,null,""])"},
      {R"(request_access: true id: ")" + thread_id_ + "\" ",
       R"([null,")" + thread_id_ + R"(",null,1])"},
      {"request_access: false ", "[null,null,null,0]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    // Each answer in the table ends with a space, so that the changes can be appended directly.
    api_.Answer("get-object", c.answer + "syncer_response { " + ThreadPayload("Sent") + " }");
    EXPECT_EQ(Ask(proto::handlers::DOWNLOAD_OBJECT, Request(thread_id_)), c.expected);
    ASSERT_EQ(applier_.TakeApplied().size(), 1u);
    EXPECT_EQ(Stored<Thread>(thread_id_).title(), "Sent");
    // The interface is told of no changed objects in these cases, even though the thread was
    // stored.
    EXPECT_TRUE(changes_->empty());
  }
  Fail("get-object");
  EXPECT_EQ(Ask(proto::handlers::DOWNLOAD_OBJECT, Request(thread_id_)), kRefused);
  EXPECT_TRUE(applier_.TakeApplied().empty());
}

// A kind that the id does not name, or none at all, would read the stored bytes into the wrong
// record or none: that object is left out, and the rest of the answer stands.
TEST_F(DownloadObjectTest, LeavesOutAnObjectWhoseKindIsUnknownOrNotTheIds) {
  // The answer names the thread in each row. In the first row it is called a document, so nothing
  // is added. In the second the same wrong kind leaves out the thread, but the document asked for
  // is added on its own. In the third the thread is fine and the requested id, which names no
  // kind, is left out.
  const struct {
    std::string requested;
    std::string id_type;
    std::set<std::string> added;
  } kCases[] = {
      {thread_id_, "DOCUMENT", {}},
      {document_id_, "DOCUMENT", {document_id_}},
      {"not-an-id", "THREAD", {thread_id_}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.requested + " " + c.id_type);
    // The logs are cleared so that the line found below comes from this row and not from an
    // earlier one.
    Logs()->Clear();
    api_.Answer("get-object", "id_type: " + c.id_type + " id: \"" + thread_id_ + "\"");
    // The response still gives the answered id: leaving an object out of the changes does not turn
    // the download into a refusal.
    EXPECT_EQ(Ask(proto::handlers::DOWNLOAD_OBJECT, Request(c.requested)),
              R"([null,")" + thread_id_ + R"("])");
    EXPECT_EQ(ChangedIds(), c.added);
    EXPECT_TRUE(Logs()->Contains("Not adding downloaded object"));
  }
}

TEST_F(RoundTripsTest, ResolvesAnInviteLinkAndStoresWhatCameWithIt) {
  api_.Answer("resolve-invite-link",
              R"(folder_id: "f1" syncer_response { )" + ThreadPayload("Shared") + " }");
  EXPECT_EQ(Ask(proto::handlers::RESOLVE_INVITE_LINK, "[]"), R"([null,"f1"])");
  ExpectAppliedOnce(ThreadPayload("Shared"));
  api_.Answer("resolve-invite-link", " ");
  // A folder id that the server did not send stays out of the response, so a blank answer gives
  // "[]" and not an empty string in field 1.
  EXPECT_EQ(Ask(proto::handlers::RESOLVE_INVITE_LINK, "[]"), "[]");
  // Even a blank answer goes to the applier, once, as an empty set of changes.
  ExpectAppliedOnce("");
  Fail("resolve-invite-link");
  EXPECT_EQ(Ask(proto::handlers::RESOLVE_INVITE_LINK, "[]"), kRefused);
  EXPECT_TRUE(applier_.TakeApplied().empty());
}

TEST_F(RoundTripsTest, RecoversAThreadUnlessTheServerRefuses) {
  api_.Answer("recover-thread",
              R"(deleted_user_id: "u9" syncer_response { )" + ThreadPayload("Back") + " }");
  EXPECT_EQ(Ask(proto::handlers::RECOVER_THREAD, "[]"), R"([null,"u9"])");
  ExpectAppliedOnce(ThreadPayload("Back"));
  api_.Answer("recover-thread", " ");
  // Unlike the folder id of an invite link, the deleted user id is copied without a presence
  // check, so a blank answer gives an empty string in field 1.
  EXPECT_EQ(Ask(proto::handlers::RECOVER_THREAD, "[]"), R"([null,""])");
  ExpectAppliedOnce("");
  // The error sits inside the nested changes, not at the top of the answer. The handler has to
  // look there, and must then give back neither the user id nor the thread.
  api_.Answer("recover-thread",
              R"(deleted_user_id: "u9" syncer_response { error { } )" + ThreadPayload("No") + " }");
  EXPECT_EQ(Ask(proto::handlers::RECOVER_THREAD, "[]"), kRefused);
  Fail("recover-thread");
  EXPECT_EQ(Ask(proto::handlers::RECOVER_THREAD, "[]"), kRefused);
  EXPECT_TRUE(applier_.TakeApplied().empty());
}

TEST_F(RoundTripsTest, ImportsAnAddressBookIntoSuggestions) {
  api_.Answer("import-service-address-book",
              R"(contact_suggestions { user_id: "u1" name: "Ann" info: "Works here" )"
              R"(pictures { hash: "p1" } pictures { } } contact_suggestions { name: "Bo" } )"
              R"(invite_suggestions { name: "Cy" } updates { )" +
                  ThreadPayload("Imported") + " }");
  // Suggestions keep to their fields by number: the first contact has its pictures in field 4,
  // with an empty picture kept as []. The second has only a name, so its user id is null and not
  // empty text. Invite suggestions go into a list of their own.
  EXPECT_EQ(Ask(proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK, "[]"),
            R"([null,[[null,"u1","Ann","Works here",[[null,"p1"],[]]],[null,null,"Bo"]],)"
            R"([[null,"Cy"]]])");
  ExpectAppliedOnce(ThreadPayload("Imported"));

  // An error without a message refuses the import as a whole, though the answer also holds a
  // suggestion and updates.
  api_.Answer("import-service-address-book",
              R"(error { } contact_suggestions { name: "Bo" } updates { payloads { } })");
  EXPECT_EQ(Ask(proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK, "[]"), kRefused);
  Fail("import-service-address-book");
  EXPECT_EQ(Ask(proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK, "[]"), kRefused);
  EXPECT_TRUE(applier_.TakeApplied().empty());
}

}  // namespace
}  // namespace syncer::handlers_test
