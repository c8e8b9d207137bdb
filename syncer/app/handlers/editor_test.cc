// The document editor's handlers, called as the interface calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/handlers/documents.pb.h"
#include "proto/rollouts.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/keys.h"

namespace syncer::handlers_test {
namespace {

// Exercises the editor's handlers against a stored thread and its document, which the constructor
// sets up for each test. Helpers store sections with the position paths they should already have;
// an edit then goes through the handler, and the tests compare stored paths, changed ids and list
// order. A path joins the positions from the outermost container inward with "-", so moving a list
// has to change the paths of what it contains. Other tests cover the diagnostic report, the count
// of first opens and the local snapshots.
class DocumentEditorTest : public HandlersTest {
 protected:
  // The ids are made first because the two records point at each other; both must be complete
  // before they are stored.
  DocumentEditorTest() {
    thread_.set_id(NewId(proto::id::THREAD));
    document_.set_id(NewId(proto::id::DOCUMENT));
    document_.set_thread_id(thread_.id());
    thread_.set_document_id(document_.id());
    Put(thread_);
    Put(document_);
  }

  // A section of the document, or of `document_id`, inside `container` when one is given.
  Section PutSection(const std::string& position, const Section* container = nullptr,
                     const std::string& document_id = "") {
    // Builds the path the section should have: "c" inside a list with path "b" is stored as "b-c",
    // and without a container the path is just the position. The returned copy does not follow
    // later edits, so tests read the section again with Stored.
    Section section;
    section.set_id(NewId(proto::id::SECTION));
    section.set_thread_id(thread_.id());
    // Only the document differs for a section stored elsewhere; it still carries this thread's id.
    section.set_document_id(document_id.empty() ? document_.id() : document_id);
    section.set_position(position);
    section.set_position_path(position);
    if (container != nullptr) {
      Place(&section, *container);
      section.set_position_path(container->position_path() + "-" + position);
    }
    section.mutable_content()->mutable_text()->set_text("Paragraph " + position);
    Put(section);
    return section;
  }

  // A list of the document, at the top level.
  Section PutList(const std::string& position) {
    Section list;
    list.set_id(NewId(proto::id::SECTION));
    list.set_thread_id(thread_.id());
    list.set_document_id(document_.id());
    // The type makes this section a list; PutSection leaves the type unset.
    list.set_type(proto::section::Section::LIST_TYPE);
    list.set_position(position);
    list.set_position_path(position);
    Put(list);
    return list;
  }

  // Records the container both in the list of parents and as the container id. It does not touch
  // the position path, so a section sent in an edit leaves that for the store to work out.
  static void Place(Section* section, const Section& container) {
    section->mutable_parents()->add_ids(container.id());
    section->mutable_parents()->set_container_id(container.id());
  }

  // The handler reads the rollout state anew for each update, so this takes effect with the next
  // edit. It uses its own Changes, which keeps the preference out of the ids that tests check in
  // changes_.
  void SetPositionPaths(bool on) {
    proto::rollouts::RolloutState rollouts;
    rollouts.set_syncer_position_path_update(on);
    Changes changes(Source_Type_PARTIAL);
    database()->preferences()->SetRolloutState(rollouts, &changes);
  }

  // Sends one section holding only the fields to change. The handler's result is returned
  // unchecked, since one test expects a refusal.
  bool Edit(const Section& fields) {
    proto::handlers::UpdateFromEditor_Request request;
    request.set_thread_id(thread_.id());
    request.set_document_id(document_.id());
    *request.mutable_document_data()->add_sections() = fields;
    proto::handlers::UpdateFromEditor_Response response;
    return Call(proto::handlers::UPDATE_FROM_EDITOR, request, &response);
  }

  // Copies of what the constructor stored, used mainly for their ids; they do not change when a
  // handler edits the stored records.
  Thread thread_;
  Document document_;
};

// Runs the same edit with the rollout off and on and expects the same outcome, so neither way of
// finding sections may lose the text.
TEST_F(DocumentEditorTest, StoresTheEditorsSectionsWithAndWithoutPositionPaths) {
  const Section first = PutSection("b");
  for (const bool paths : {false, true}) {
    SetPositionPaths(paths);
    // Only the id and the text are sent, as a partial change to the stored section. The text
    // differs between the two rounds, so the second cannot pass on what the first one stored.
    Section typed;
    typed.set_id(first.id());
    typed.mutable_content()->mutable_text()->set_text(paths ? "With paths" : "Without");
    ASSERT_TRUE(Edit(typed)) << paths;
    const Section stored = Stored<Section>(first.id());
    EXPECT_EQ(stored.content().text().text(), typed.content().text().text());
    EXPECT_GT(stored.dirty_size(), 0);
    EXPECT_EQ(changes_->ids().count(first.id()), 1u);
  }
  // A request without sections stores nothing and succeeds.
  proto::handlers::UpdateFromEditor_Request empty;
  empty.set_thread_id(thread_.id());
  empty.set_document_id(document_.id());
  proto::handlers::UpdateFromEditor_Response response;
  EXPECT_TRUE(Call(proto::handlers::UPDATE_FROM_EDITOR, empty, &response));
  EXPECT_TRUE(changes_->ids().empty());
}

// Places two new sections first, then moves the list that holds one of them. The second step
// relies on the first, as the new list item must move along with the older ones.
TEST_F(DocumentEditorTest, PlacesEditedSectionsAmongTheDocumentsSectionsAndFollowsAMovedList) {
  SetPositionPaths(true);
  const Section list = PutList("b");
  const Section first_item = PutSection("c", &list);
  const Section second_item = PutSection("d", &list);
  const Section paragraph = PutSection("e");
  const Section elsewhere = PutSection("z", nullptr, NewId(proto::id::DOCUMENT));

  // New sections: one in the stored list, one under a section of another document, which is no
  // ancestor here.
  proto::handlers::UpdateFromEditor_Request request;
  request.set_thread_id(thread_.id());
  request.set_document_id(document_.id());
  // Both new sections travel in one request, with a position but no path, so the paths checked
  // below were worked out while storing.
  Section* in_list = request.mutable_document_data()->add_sections();
  in_list->set_id(NewId(proto::id::SECTION));
  in_list->set_position("g");
  Place(in_list, list);
  Section* outside = request.mutable_document_data()->add_sections();
  outside->set_id(NewId(proto::id::SECTION));
  outside->set_position("f");
  Place(outside, elsewhere);
  proto::handlers::UpdateFromEditor_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_FROM_EDITOR, request, &response));
  // The list has path "b" and the item position "g", which gives "b-g". The other section names a
  // container in another document, so its path is its position alone.
  EXPECT_EQ(Stored<Section>(in_list->id()).position_path(), "b-g");
  EXPECT_EQ(Stored<Section>(outside->id()).position_path(), "f");

  // Moving the list moves the paths of everything in it, also of what the editor did not send.
  Section moved;
  // Carries just the id and the new position; the items of the list are not in the request.
  moved.set_id(list.id());
  moved.set_position("a");
  ASSERT_TRUE(Edit(moved));
  const struct {
    std::string id, path;
  } kPaths[] = {{list.id(), "a"},       {first_item.id(), "a-c"}, {second_item.id(), "a-d"},
                {in_list->id(), "a-g"}, {paragraph.id(), "e"},    {outside->id(), "f"},
                {elsewhere.id(), "z"}};
  // Moving the list from "b" to "a" turns "b-c" into "a-c", and likewise for the other items,
  // while sections outside the list keep their paths.
  for (const auto& c : kPaths) {
    const Section stored = Stored<Section>(c.id);
    EXPECT_EQ(stored.position_path(), c.path) << c.id;
    // In this set the paths that start with "a" are exactly the list and its items, so this checks
    // that what moved is reported as changed and that nothing else is.
    EXPECT_EQ(changes_->ids().count(c.id), c.path.starts_with("a") ? 1u : 0u) << c.id;
  }
  // The order follows the new paths: a, a-c, a-d, a-g, e, f. The section of the other document is
  // absent from this document's list.
  EXPECT_EQ(List("Section/" + document_.id()),
            (std::vector<std::string>{list.id(), first_item.id(), second_item.id(), in_list->id(),
                                      paragraph.id(), outside->id()}));
}

// A section placed in a list that could not be read is no section outside any list: its path
// would be wrong for good. The edit is refused and stores nothing.
TEST_F(DocumentEditorTest, PlacesNoSectionInAListThatCouldNotBeRead) {
  SetPositionPaths(true);
  const Section list = PutList("b");
  store_.FlushToTables();

  Section in_list;
  in_list.set_id(NewId(proto::id::SECTION));
  in_list.set_position("g");
  Place(&in_list, list);
  // Only reads of the list's own record fail, so the refusal comes from not knowing the
  // container's path.
  store_.FailReadsOf(ObjectKey(list.id()));
  EXPECT_FALSE(Edit(in_list)) << "placed in a list that could not be read";
  // Reads work again before the next checks, so that a missing section means it was not stored.
  store_.FailReadsOf(ObjectKey(list.id()), false);
  Section stored;
  EXPECT_FALSE(database()->LoadObject(in_list.id(), &stored, false));
  // The very same edit now succeeds and gets the list's path in front, so the refused attempt left
  // nothing behind that gets in the way.
  ASSERT_TRUE(Edit(in_list));
  EXPECT_EQ(Stored<Section>(in_list.id()).position_path(), "b-g");
}

// Checks that the report picks records by their thread id, survives text that is not valid UTF-8,
// and is refused for an id that is no stored thread.
TEST_F(DocumentEditorTest, ReportsTheRecordsThatCarryTheThreadsIdAsAsked) {
  const Section section = PutSection("b");
  Message message;
  message.set_id(NewId(proto::id::MESSAGE));
  message.set_thread_id(thread_.id());
  message.set_text("caf\xE9");  // Not UTF-8: the report is written all the same, and says so.
  Put(message);
  // A message of another thread. The report scans every stored message, so this one shows that the
  // thread id is really compared.
  Message elsewhere;
  elsewhere.set_id(NewId(proto::id::MESSAGE));
  elsewhere.set_thread_id(NewId(proto::id::THREAD));
  Put(elsewhere);

  proto::handlers::GetEditorDiagnosticReport_Request request;
  request.set_thread_id(thread_.id());
  proto::handlers::GetEditorDiagnosticReport_Response response;
  ASSERT_TRUE(Call(proto::handlers::GET_EDITOR_DIAGNOSTIC_REPORT, request, &response));
  Payload report;
  ASSERT_TRUE(report.ParsePartialFromPbLiteString(response.report())) << response.report();
  ASSERT_EQ(report.threads_size(), 1);
  EXPECT_EQ(report.threads(0).id(), thread_.id());
  ASSERT_EQ(report.messages_size(), 1);
  EXPECT_EQ(report.messages(0).id(), message.id());
  // The single bad byte comes back as the three bytes EF BF BD, which is U+FFFD in UTF-8; the text
  // before it is unchanged.
  EXPECT_EQ(report.messages(0).text(), "caf\xEF\xBF\xBD");
  // The log names both the report and the record, so a replaced character can be traced to the
  // message it came from.
  EXPECT_TRUE(Logs()->Contains("not UTF-8 as U+FFFD in the editor report of " + thread_.id() +
                               ", in " + message.id()));
  ASSERT_EQ(report.documents_size(), 1);
  ASSERT_EQ(report.sections_size(), 1);
  EXPECT_EQ(report.sections(0).id(), section.id());
  // No member was stored, and a kind without matching records simply stays empty in the report.
  EXPECT_EQ(report.thread_members_size(), 0);

  // The first id has the right type but no stored record, the second is stored but is not a
  // thread; either reason is enough for a refusal.
  for (const std::string& id : {NewId(proto::id::THREAD), document_.id()}) {
    request.set_thread_id(id);
    EXPECT_FALSE(Call(proto::handlers::GET_EDITOR_DIAGNOSTIC_REPORT, request, &response)) << id;
  }
}

TEST_F(DocumentEditorTest, CountsTheFirstOpenOfAThreadOnce) {
  proto::handlers::RecordEditorLoad_Request request;
  proto::handlers::RecordEditorLoad_Response response;
  // One id of the wrong type and one temporary thread id, both refused before the marker is looked
  // at.
  for (const std::string& bad : {document_.id(), ID::NewTempThreadId("abc")}) {
    request.set_thread_id(bad);
    EXPECT_FALSE(Call(proto::handlers::RECORD_EDITOR_LOAD, request, &response));
    EXPECT_TRUE(Logs()->Contains("Bad thread: " + bad)) << bad;
  }
  // Decides which metric the first open records: a checksummed thread counts as available, any
  // other as unavailable.
  ASSERT_TRUE(database()->MarkRootIdChecksummed(thread_.id()));
  request.set_thread_id(thread_.id());
  ASSERT_TRUE(Call(proto::handlers::RECORD_EDITOR_LOAD, request, &response));
  // The second call finds the marker left by the first, so it succeeds without recording a metric.
  ASSERT_TRUE(Call(proto::handlers::RECORD_EDITOR_LOAD, request, &response));
  // Never stored and never checksummed. The handler does not look for the thread record, so the
  // open still succeeds and counts as unavailable.
  const std::string unknown = NewId(proto::id::THREAD);
  request.set_thread_id(unknown);
  ASSERT_TRUE(Call(proto::handlers::RECORD_EDITOR_LOAD, request, &response));
  std::vector<std::string> names;
  for (const RecordedMetric& metric : TakeMetrics()) names.push_back(metric.name);
  // Three successful calls but two metrics, in call order; the repeated open added none.
  EXPECT_EQ(names, (std::vector<std::string>{"first_open_available", "first_open_unavailable"}));
}

TEST_F(DocumentEditorTest, KeepsLocalSnapshotsOfADocument) {
  proto::handlers::GetLocalDocumentSnapshots_Request get;
  get.set_document_id(document_.id());
  proto::handlers::GetLocalDocumentSnapshots_Response got;
  ASSERT_TRUE(Call(proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS, get, &got));
  // Present though empty, because the handler fills the field through its mutable accessor whether
  // or not there are snapshots.
  EXPECT_TRUE(got.has_snapshots());
  EXPECT_EQ(got.snapshots().snapshots_size(), 0);

  proto::handlers::SaveLocalDocumentSnapshot_Request save;
  save.set_document_id(document_.id());
  save.mutable_document_data()->add_sections()->set_id(NewId(proto::id::SECTION));
  save.set_dom("<p>Quarterly notes</p>");
  // Neither save changes this value, so both reach the store with the same text, "-40". The two
  // snapshots found below show that the second did not replace the first.
  save.set_snapshot_ms(-40);
  proto::handlers::SaveLocalDocumentSnapshot_Response saved;
  ASSERT_TRUE(Call(proto::handlers::SAVE_LOCAL_DOCUMENT_SNAPSHOT, save, &saved));
  // The second save leaves out both the content and the DOM, to see what is stored for fields that
  // are missing from the request.
  save.clear_document_data();
  save.clear_dom();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Call(proto::handlers::SAVE_LOCAL_DOCUMENT_SNAPSHOT, save, &saved));

  ASSERT_TRUE(Call(proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS, get, &got));
  ASSERT_EQ(got.snapshots().snapshots_size(), 2);
  const LocalDocumentSnapshot& first = got.snapshots().snapshots(0);
  EXPECT_EQ(first.dom(), "<p>Quarterly notes</p>");
  EXPECT_EQ(first.document_data().sections_size(), 1);
  // The handler sets only the content and the DOM, so this time was added by the store while
  // saving.
  EXPECT_TRUE(first.has_snapshot_time_usec());
  const LocalDocumentSnapshot& second = got.snapshots().snapshots(1);
  // Empty but present: the handler copies both fields without asking whether the request had them.
  EXPECT_TRUE(second.has_document_data());
  EXPECT_TRUE(second.has_dom());
}

}  // namespace
}  // namespace syncer::handlers_test
