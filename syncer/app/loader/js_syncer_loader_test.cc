/*
 * Runs the loader against a database kept in memory and compares whole responses: record ids, list
 * names, entries, parcels, queued downloads and log lines. A typical test stores records through
 * the fixture, builds a request, calls Load and checks the result in exact order, because the
 * order in the response shows the order in which the loader did its work. Where records alone
 * cannot produce a state, such as a listed section that does not exist or a chunk of cells, the
 * test writes raw keys into the store. Some tests keep the loader itself to look at the pointers
 * it returns.
 */
#include "syncer/app/loader/js_syncer_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/write_batch.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/search/autocomplete.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using Bulk = LoadData_Request_BulkLoad;

// One capture is installed on first use and shared by the tests in this program, so its texts pile
// up until Clear is called; the fixture clears it before each test.
std::shared_ptr<testing::LogCapture> Log() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

// Tests keep the ids they compare with, and sort them where the store's key order decides the
// result.
std::string NewId(proto::id::Type kind) { return ID::NewId(kind, "orvA"); }

// Takes the repeated field of any record type with an id. A record that was not stored shows up as
// an empty string, so a comparison of ids also catches empty records and their places.
template <typename T>
std::vector<std::string> IdsOf(const google::protobuf::RepeatedPtrField<T>& records) {
  std::vector<std::string> ids;
  for (const T& record : records) ids.push_back(record.id());
  return ids;
}

std::vector<std::string> EntriesOf(const LoadData_Response_Index& index) {
  std::vector<std::string> ids;
  for (const auto& entry : index.entries()) ids.push_back(entry.object_id());
  return ids;
}

// Names come in the order in which the lists were added, which is the order of the loader's first
// calls for them.
std::vector<std::string> IndexNames(const LoadData_Response& response) {
  std::vector<std::string> names;
  for (const auto& index : response.indexes()) names.push_back(index.name());
  return names;
}

// Returns null for a list that the response lacks. Tests of absence compare with that; the others
// dereference the result directly and rely on the list being there.
const LoadData_Response_Index* FindIndex(const LoadData_Response& response,
                                         const std::string& name) {
  for (const auto& index : response.indexes()) {
    if (index.name() == name) return &index;
  }
  return nullptr;
}

// Keeps a record for one write of many, and gives back its id.
template <typename T>
std::string Keep(std::vector<std::unique_ptr<google::protobuf::Message>>* kept, T record) {
  // The id is copied out before the record is moved from on the next line.
  std::string id = record.id();
  kept->push_back(std::make_unique<T>(std::move(record)));
  return id;
}

LoadData_Request BulkRequest(Bulk::Type type, const std::string& arg0 = "",
                             const std::string& arg1 = "", bool mobile = false) {
  LoadData_Request request;
  Bulk* bulk = request.add_bulk_loads();
  bulk->set_type(type);
  bulk->set_arg0(arg0);
  bulk->set_arg1(arg1);
  // Sets the flag of the bulk load, not the flag of the request. The loader's record and byte
  // limits look at the request's flag, so they stay out of tests that use this helper.
  bulk->set_mobile(mobile);
  return request;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::make_unique<Database>(std::nullopt, &clock_);
    // The environment has to be in place before Open, which works on the path it is given through
    // that environment.
    database_->set_env(env_.get());
    ASSERT_TRUE(database_->Open(kUser, "/mem", settings::kProductionApiBaseUrl, false, true,
                                nullptr, nullptr));
    // Comes after Open, so that lines logged while opening do not count in a test's expectations.
    Log()->Clear();
  }

  // Writes the records together in one call. The change set is needed for the call and then
  // dropped, as these tests look at stored state and not at changes. A failed ASSERT leaves this
  // helper only, not the test that called it.
  void Store(const std::vector<const google::protobuf::Message*>& records) {
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(database_->Write(records, &changes));
  }
  void Store(const google::protobuf::Message& record) { Store({&record}); }

  // Puts a key straight into the store, past the code that writes records, so none of the lists
  // that come with a record are updated. This is how a list can name an id without a record.
  void Put(const std::string& key, const std::string& value) {
    leveldb::WriteBatch batch;
    batch.Put(key, value);
    ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());
  }

  LoadData_Response Load(const LoadData_Request& request) {
    LoadData_Response response;
    // The loader is a temporary and is gone before the response is returned, so its remembered
    // pointers into the response are not used after the response leaves this function.
    JsSyncerLoader(database_.get(), &metrics_, request, &response).Load();
    return response;
  }

  // The parcels waiting for the pending-parcels loop, as "type:key".
  std::vector<std::string> QueuedParcels() {
    // Expects a queue to be there: tests call this helper after loads that should have queued
    // something. The types print as their enum numbers, 0 for a thumbnail and 2 for a resource
    // manifest.
    proto::api::GetParcelsRequest request;
    EXPECT_EQ(database_->ReadParcelDownloads(&request), ReadResult::kFound);
    std::vector<std::string> queued;
    for (const Parcel& parcel : request.parcels()) {
      queued.push_back(std::to_string(parcel.type()) + ":" + parcel.key());
    }
    return queued;
  }

  // The stored value holds no key. A test that expects the key on a loaded parcel therefore checks
  // that reading fills it in.
  void StoreParcel(Parcel::Type type, const std::string& key, const std::string& data) {
    Parcel parcel;
    parcel.set_version("1");
    parcel.set_data(data);
    Put(ParcelKey(type, key), parcel.SerializeAsString());
  }

  // A thread whose document's sections may be listed: the server confirmed its contents.
  void StoreThreadWithDocument(const std::string& thread_id, const std::string& document_id,
                               Document document = {}) {
    Thread thread;
    thread.set_id(thread_id);
    thread.set_document_id(document_id);
    // The ids are set on the caller's document after it is passed in, so a test can hand over a
    // document with just its format set and need not know about the link to the thread.
    document.set_id(document_id);
    document.set_thread_id(thread_id);
    Store({&thread, &document});
    // Without this mark MayListSections would refuse the document's section list, and a thread
    // load would bring no sections.
    ASSERT_TRUE(database_->MarkRootIdChecksummed(thread_id));
  }

  // The signed-in user. Member lists leave this user's record out, so tests use the id both as the
  // account and as a member.
  static constexpr char kUser[] = "orvAEuser01";
  // The clock and the environment stand before the database and the metrics, which hold their
  // addresses. Members are destroyed in reverse order, so the users go first.
  testing::FakeClock clock_{1'700'000'000'000'000};
  std::unique_ptr<testing::FaultInjectingEnv> env_ = testing::FaultInjectingEnv::InMemory();
  std::unique_ptr<Database> database_;
  MetricsRecorder metrics_{&clock_};
};

TEST_F(LoaderTest, AnEmptyOrIgnoredRequestLoadsNothing) {
  LoadData_Request request;
  // Two ids, so that the count of warnings at the end shows one warning for each id and not one
  // for each request.
  request.add_fragment_collection_ids("f1");
  request.add_fragment_collection_ids("f2");
  request.set_user_action("open");
  request.set_user_action_sequence(3);
  // These fields belong to the request but ask for no records; setting them must leave the
  // response as empty as before.
  request.add_secret_paths()->set_thread_id(NewId(proto::id::THREAD));
  request.add_authorize_pending_ids(NewId(proto::id::THREAD));
  // The named types and the bare numbers alike reach the default branch of Load's switch, which
  // loads nothing.
  for (Bulk::Type type : {Bulk::CHAT, Bulk::TEAMS, Bulk::TASKS, Bulk::SHARED_DOCUMENTS,
                          Bulk::INBOX_SCROLL, Bulk::SIGNALS_SCROLL, static_cast<Bulk::Type>(7),
                          static_cast<Bulk::Type>(13), static_cast<Bulk::Type>(99)}) {
    request.add_bulk_loads()->set_type(type);
  }
  const LoadData_Response response = Load(request);
  // Zero bytes is stricter than empty lists: even a sub-message created without content would take
  // up bytes. The full text is printed on failure.
  EXPECT_EQ(response.ByteSizeLong(), 0u) << response.DebugString();
  int warnings = 0;
  for (const std::string& text : Log()->texts()) {
    // The comparison adds 1 or 0, so other warnings in the log do not disturb the count.
    warnings += text == "Native autocomplete does not use fragment collections.";
  }
  EXPECT_EQ(warnings, 2);
}

// The 45 threads have positions 1000 to 1044. All of them must be listed, but only the first 30
// entries, threads 44 down to 15, may bring records.
TEST_F(LoaderTest, InboxListsEveryThreadWithItsTimeAndLoadsTheFirstThirty) {
  const std::string snippet_user = NewId(proto::id::USER);
  User user;
  user.set_id(snippet_user);
  Store(user);
  std::vector<Thread> threads(45);
  std::vector<const google::protobuf::Message*> records;
  for (int i = 0; i < 45; ++i) {
    threads[i].set_id(NewId(proto::id::THREAD));
    threads[i].set_inbox_position(1000 + i);
    records.push_back(&threads[i]);
  }
  // Thread 44 has the highest position and so stands first in the inbox, well within the 30 whose
  // snippet users are loaded.
  threads[44].mutable_inbox_record()->add_snippet_picture_user_ids(snippet_user);
  Store(records);

  const LoadData_Response response = Load(BulkRequest(Bulk::INBOX));
  ASSERT_EQ(IndexNames(response), std::vector<std::string>{"Thread/all"});
  const LoadData_Response_Index& inbox = response.indexes(0);
  EXPECT_TRUE(inbox.numeric());
  ASSERT_EQ(inbox.entries_size(), 45);
  // Newest first, each with its position.
  EXPECT_EQ(inbox.entries(0).object_id(), threads[44].id());
  EXPECT_EQ(inbox.entries(0).sort_value(), "1044");
  EXPECT_EQ(inbox.entries(44).sort_value(), "1000");
  // Taken from the list itself, since its order is checked above; the records must follow that
  // same order.
  std::vector<std::string> first_thirty;
  for (int i = 0; i < 30; ++i) first_thirty.push_back(inbox.entries(i).object_id());
  EXPECT_EQ(IdsOf(response.objects().threads()), first_thirty);
  EXPECT_EQ(IdsOf(response.objects().users()), std::vector<std::string>{snippet_user});
}

// A list stored newest first gives back its signed values; any other list its ids alone.
TEST_F(LoaderTest, ListsCarrySortValuesOnlyWhenOrderedByTime) {
  // This name is recognised as ordered by time through its prefix, while "Thread/created" is
  // matched as a whole name; the two cover both tests in IsTimeOrdered.
  const std::string workgroup_list = "Thread/workgroup/" + NewId(proto::id::WORKGROUP);
  const std::string plain_list = "FolderMember/" + NewId(proto::id::FOLDER);
  for (const std::string& list : {std::string("Thread/created"), workgroup_list, plain_list}) {
    // The same two entries go into all three lists, so differences in the result come from the
    // list's name alone. The true asks for the newest-first form of the key.
    Put(IndexKey(list, Index::Uint64SortKey(static_cast<uint64_t>(int64_t{-5}), true), "a"), "a");
    Put(IndexKey(list, Index::Uint64SortKey(7, true), "b"), "b");
  }
  LoadData_Request request;
  request.add_index_ids("Thread/created");
  request.add_index_ids(workgroup_list);
  request.add_index_ids(plain_list);
  const LoadData_Response response = Load(request);
  ASSERT_EQ(response.indexes_size(), 3);
  for (int i = 0; i < 2; ++i) {
    const LoadData_Response_Index& index = response.indexes(i);
    EXPECT_TRUE(index.numeric()) << index.name();
    ASSERT_EQ(index.entries_size(), 2) << index.name();
    // As unsigned keys, -5 is the largest value, so it comes first.
    EXPECT_EQ(index.entries(0).sort_value(), "-5");
    EXPECT_EQ(index.entries(1).sort_value(), "7");
  }
  const LoadData_Response_Index& plain = response.indexes(2);
  // The flag must be absent, not merely false: the loader does not touch it for a plain list.
  EXPECT_FALSE(plain.has_numeric());
  EXPECT_EQ(EntriesOf(plain), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(plain.entries(0).has_sort_value());
  // None of the three names calls for records, so "a" and "b" are listed and never loaded.
  EXPECT_FALSE(response.has_objects());
}

TEST_F(LoaderTest, LoadsEachObjectOnceAndCleansSections) {
  const std::string thread_id = NewId(proto::id::THREAD);
  Thread thread;
  thread.set_id(thread_id);
  thread.set_title("first");
  Section section;
  section.set_id(NewId(proto::id::SECTION));
  // The four fields that FinishRecord drops are each given a value, so that their absence later
  // shows they were cleared.
  section.set_root_id(thread_id);
  section.set_part_checksum(3);
  section.set_modality(4);
  section.set_is_guest(true);
  Store({&thread, &section});
  const std::string missing = NewId(proto::id::MESSAGE);
  // A cell's id is built from its row's section id and a column.
  const std::string cell = "s:" + section.id() + ";c0";

  LoadData_Request request;
  LoadData_Response response;
  // The loader is used directly here, because the test needs the returned pointers and a write
  // between two loads.
  JsSyncerLoader loader(database_.get(), &metrics_, request, &response);
  google::protobuf::Message* first = loader.LoadObject(thread_id, false);
  // The stored title changes after the first load. If the loader read the id again, the response
  // would show "second" or hold a second thread.
  thread.set_title("second");
  Store(thread);
  // The second load of the id is answered from what the load already holds.
  EXPECT_EQ(loader.LoadObject(thread_id, true), first);
  EXPECT_EQ(loader.LoadObject(cell, false), nullptr);
  // An id whose kind has no place in the payload gives null, unlike a missing message, which gives
  // an empty record.
  EXPECT_EQ(loader.LoadObject("navigation:home", false), nullptr);
  loader.LoadObject(missing, false);
  loader.LoadObject(section.id(), false);

  ASSERT_EQ(response.objects().threads_size(), 1);
  EXPECT_EQ(response.objects().threads(0).title(), "first");
  // A record that is not stored stays as an empty record of its kind.
  ASSERT_EQ(response.objects().messages_size(), 1);
  EXPECT_EQ(response.objects().messages(0).ByteSizeLong(), 0u);
  EXPECT_TRUE(Log()->Contains("Requested object " + missing + " was not found."));
  EXPECT_TRUE(Log()->Contains("Cell " + cell + " should not be loaded directly."));
  ASSERT_EQ(response.objects().sections_size(), 1);
  const Section& loaded = response.objects().sections(0);
  // The id survives, which shows that single fields were cleared and not the whole record.
  EXPECT_EQ(loaded.id(), section.id());
  EXPECT_FALSE(loaded.has_root_id() || loaded.has_part_checksum() || loaded.has_modality() ||
               loaded.has_is_guest());
  // The refused cell must not have been added in the place where cells do belong.
  EXPECT_EQ(response.objects().document_cell_sections_size(), 0);
}

TEST_F(LoaderTest, AMobileRequestDefersRecordsBeyondItsLimits) {
  // Counted records need not be stored: an empty record counts as one.
  LoadData_Request request;
  // The loop includes the limit itself, so the request has 1001 ids, one more than a mobile load
  // accepts.
  for (int i = 0; i <= JsSyncerLoader::kMobileRecordLimit; ++i) {
    request.add_object_ids(NewId(proto::id::MESSAGE));
  }
  // Index 1000 is the 1001st id, the one that has to wait.
  const std::string last = request.object_ids(JsSyncerLoader::kMobileRecordLimit);
  for (const bool mobile : {false, true}) {
    request.set_mobile(mobile);
    LoadData_Response response;
    JsSyncerLoader loader(database_.get(), &metrics_, request, &response);
    loader.Load();
    // Without the mobile flag all 1001 records come; with it, 1000. The messages are not stored,
    // so this also shows that empty records are counted.
    EXPECT_EQ(response.objects().messages_size(),
              JsSyncerLoader::kMobileRecordLimit + (mobile ? 0 : 1));
    if (!mobile) {
      EXPECT_FALSE(response.has_followup_request());
      continue;
    }
    ASSERT_EQ(response.followup_request().object_ids_size(), 1);
    EXPECT_EQ(response.followup_request().object_ids(0), last);
    // One string field takes a tag byte, a length byte for a short string, and the text itself.
    // Any further field in the follow-up request would make it longer.
    EXPECT_EQ(response.followup_request().ByteSizeLong(), last.size() + 2) << "ids only";
    // The deferred id was not remembered as null: asked for again as deferrable it is deferred
    // again, and as not deferrable it is loaded in spite of the limit.
    EXPECT_EQ(loader.LoadObject(last, true), nullptr);
    EXPECT_NE(loader.LoadObject(last, false), nullptr);
  }

  // Three large sections reach the byte limit; the fourth waits.
  std::vector<Section> sections(4);
  LoadData_Request large;
  large.set_mobile(true);
  for (Section& section : sections) {
    section.set_id(NewId(proto::id::SECTION));
    // Each markup has 200000 / 3 + 1000 = 67,666 bytes. Two make 135,332, still below the limit,
    // and three make 202,998, above it; so the third is read and the fourth is not.
    section.set_alt_markup(std::string(JsSyncerLoader::kMobileByteLimit / 3 + 1000, 'x'));
    large.add_object_ids(section.id());
  }
  Store({&sections[0], &sections[1], &sections[2], &sections[3]});
  const LoadData_Response response = Load(large);
  EXPECT_EQ(response.objects().sections_size(), 3);
  EXPECT_EQ(response.followup_request().object_ids(0), sections[3].id());
}

// The sections of a document are listed only for a thread that is being created here, or that is
// stored and either a guest thread or one the server confirmed.
TEST_F(LoaderTest, ListsADocumentsSectionsOnlyForAThreadKnownToBeComplete) {
  // This enum hides the record type of the same name inside the test, which is why the record is
  // declared below as syncer::Thread.
  enum Thread { kNotStored, kPlain, kGuest, kChecksummed, kTemporary, kNoDocument };
  const struct {
    Thread thread;
    bool listed;
  } kCases[] = {{kNotStored, false},  {kPlain, false},    {kGuest, true},
                {kChecksummed, true}, {kTemporary, true}, {kNoDocument, false}};
  for (const auto& c : kCases) {
    const std::string thread_id =
        c.thread == kTemporary ? ID::NewTempId(proto::id::THREAD) : NewId(proto::id::THREAD);
    Document document;
    document.set_id(NewId(proto::id::DOCUMENT));
    document.set_thread_id(thread_id);
    // In the case without a document, the thread is stored and the document is not. The check has
    // to start from the document, so the list is refused.
    if (c.thread != kNoDocument) Store(document);
    syncer::Thread thread;
    thread.set_id(thread_id);
    thread.set_is_guest(c.thread == kGuest);
    if (c.thread != kNotStored && c.thread != kTemporary) Store(thread);
    // Separates the confirmed thread from the plain one: the records are alike, and the mark alone
    // decides.
    if (c.thread == kChecksummed) ASSERT_TRUE(database_->MarkRootIdChecksummed(thread_id));

    LoadData_Request request;
    request.add_index_ids("Section/" + document.id());
    // A refused list is missing altogether, not present and empty. The case prints as its number
    // in the enum.
    EXPECT_EQ(Load(request).indexes_size(), c.listed ? 1 : 0) << c.thread;
  }
}

TEST_F(LoaderTest, ThreadBringsItsDocumentMessagesMembersFoldersAndSignals) {
  const std::string thread_id = NewId(proto::id::THREAD);
  const std::string document_id = NewId(proto::id::DOCUMENT);
  StoreThreadWithDocument(thread_id, document_id);
  // Held by pointer, so the records can be of different types and stay in place while the vector
  // grows; they are stored in one write further down.
  std::vector<std::unique_ptr<google::protobuf::Message>> records;
  // Takes the record by value: callers can go on using theirs, and they get its id back.
  const auto add = [&](auto record) { return Keep(&records, std::move(record)); };
  // An element, and a section that a message annotates.
  const std::string config_id = NewId(proto::id::ELEMENT_CONFIG);
  Section element;
  element.set_id(NewId(proto::id::SECTION));
  element.set_document_id(document_id);
  element.set_position_path("a0");
  element.set_type(proto::section::Section::ELEMENT_BODY_TYPE);
  // This link from the section to its configuration is what should bring the configuration and its
  // manifest along.
  element.mutable_content()->mutable_element_body()->set_element_config_id(config_id);
  const std::string element_id = add(element);
  ElementConfig config;
  config.set_id(config_id);
  add(config);

  // Messages oldest first: a plain one, one with seven replies, one that is last for the
  // element's annotation.
  std::vector<std::string> message_ids;
  // Creation times are 1, 2 and 3, so the window, which runs newest first, shows the messages in
  // the opposite order.
  for (int i = 0; i < 3; ++i) {
    Message message;
    message.set_id(NewId(proto::id::MESSAGE));
    message.set_thread_id(thread_id);
    message.set_created_usec(i + 1);
    if (i == 1) message.set_has_replies(true);
    if (i == 2) {
      // The message points at the element as its annotation. Being marked last for it, it should
      // bring the annotation's list but no further records.
      message.mutable_annotation()->set_id(element_id);
      message.mutable_annotation()->set_is_last_for_annotation(true);
    }
    message_ids.push_back(add(message));
  }
  std::vector<std::string> reply_ids;
  // Seven replies with times 10 to 16, more than the five that come as records, so the cut can be
  // seen.
  for (int i = 0; i < 7; ++i) {
    Message reply;
    reply.set_id(NewId(proto::id::MESSAGE));
    reply.set_thread_id(thread_id);
    reply.set_created_usec(10 + i);
    reply.mutable_annotation()->set_id(message_ids[1]);
    reply_ids.push_back(add(reply));
  }

  // Members: the signed-in user and a user with an affinity stay out; the others come.
  const struct {
    std::string user_id;
    bool indexed;
    double affinity;
    bool loaded;
  } kMembers[] = {{kUser, false, 0, false},
                  {NewId(proto::id::USER), true, 0.5, false},
                  {NewId(proto::id::USER), true, 0.0, true},
                  {NewId(proto::id::USER), false, 0, true}};
  std::vector<std::string> loaded_users;
  for (const auto& m : kMembers) {
    User user;
    user.set_id(m.user_id);
    // All four users are stored, so one that is absent from the response was left out by the rule
    // and not because it was missing.
    add(user);
    if (m.indexed) database_->autocomplete()->AddUserWithAffinity(user, m.affinity);
    if (m.loaded) loaded_users.push_back(m.user_id);
    ThreadMember member;
    member.set_id(NewId(proto::id::THREAD_MEMBER));
    member.set_thread_id(thread_id);
    member.set_user_id(m.user_id);
    add(member);
  }
  Folder folder;
  folder.set_id(NewId(proto::id::FOLDER));
  add(folder);
  // The link leads from a folder to the thread. Opening the thread should find it from the
  // thread's side and bring the folder.
  FolderObject link;
  link.set_id(NewId(proto::id::FOLDER_OBJECT));
  link.set_folder_id(folder.id());
  link.set_object_id(thread_id);
  link.set_position("m");
  add(link);
  Signal signal;
  signal.set_id(NewId(proto::id::SIGNAL));
  signal.set_thread_id(thread_id);
  add(signal);
  std::vector<const google::protobuf::Message*> pointers;
  for (const auto& record : records) pointers.push_back(record.get());
  Store(pointers);
  // Members come in the order of their ids.
  std::sort(loaded_users.begin(), loaded_users.end());
  // The users may come in another order than the ids were made in, so both sides are sorted before
  // they are compared.
  const auto sorted_users = [](const LoadData_Response& response) {
    std::vector<std::string> ids = IdsOf(response.objects().users());
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  const LoadData_Response response = Load(BulkRequest(Bulk::THREAD, thread_id));
  const Payload& objects = response.objects();
  EXPECT_EQ(IdsOf(objects.threads()), std::vector<std::string>{thread_id});
  EXPECT_EQ(IdsOf(objects.documents()), std::vector<std::string>{document_id});
  EXPECT_EQ(IdsOf(objects.sections()), std::vector<std::string>{element_id});
  EXPECT_EQ(IdsOf(objects.element_configs()), std::vector<std::string>{config_id});
  // The manifest is not stored: its slot stays empty and its download is queued.
  ASSERT_EQ(response.parcels_size(), 1);
  EXPECT_EQ(response.parcels(0).ByteSizeLong(), 0u);
  // The only download is the manifest's; opening a thread asks for no thumbnail.
  EXPECT_EQ(QueuedParcels(), std::vector<std::string>{"2:" + config_id});
  // The window newest first, then the five newest replies.
  const std::vector<std::string> messages = {message_ids[2], message_ids[1], message_ids[0],
                                             reply_ids[6],   reply_ids[5],   reply_ids[4],
                                             reply_ids[3],   reply_ids[2]};
  EXPECT_EQ(IdsOf(objects.messages()), messages);
  // The names show the order of the steps: sections, messages, the replies' lists, then members,
  // folders and signals. The annotation lists run from the newest message to the older one.
  EXPECT_EQ(
      IndexNames(response),
      (std::vector<std::string>{"Section/" + document_id, "Message/" + thread_id,
                                "Message/annotation/" + element_id,
                                "Message/annotation/" + message_ids[1], "ThreadMember/" + thread_id,
                                "FolderObject/object/" + thread_id, "Signal/thread/" + thread_id}));
  EXPECT_EQ(EntriesOf(*FindIndex(response, "Message/annotation/" + element_id)),
            std::vector<std::string>{message_ids[2]});
  // The list holds all seven replies although five came as records, so the interface can tell that
  // there are more.
  EXPECT_EQ(FindIndex(response, "Message/annotation/" + message_ids[1])->entries_size(), 7);
  // The member records all come, even for the two users who are left out.
  EXPECT_EQ(objects.thread_members_size(), 4);
  EXPECT_EQ(sorted_users(response), loaded_users);
  EXPECT_EQ(IdsOf(objects.folder_objects()), std::vector<std::string>{link.id()});
  EXPECT_EQ(IdsOf(objects.folders()), std::vector<std::string>{folder.id()});
  EXPECT_EQ(EntriesOf(*FindIndex(response, "Signal/thread/" + thread_id)),
            std::vector<std::string>{signal.id()});
  // Signals come as a list only; the one above is named there and its record is not sent.
  EXPECT_EQ(objects.signals_size(), 0);
  EXPECT_EQ(objects.document_cell_sections_size(), 0) << "not a 10x document";
  EXPECT_TRUE(Log()->Contains("LoadThread: " + thread_id + " completed in "));

  // A copy is loaded as the thread itself; a phone's load leaves the messages out.
  EXPECT_EQ(Load(BulkRequest(Bulk::THREAD_COPY, thread_id)).SerializeAsString(),
            response.SerializeAsString());
  // Here the flag is on the bulk load. It drops the messages and their list, while members,
  // folders and signals still come.
  const LoadData_Response mobile = Load(BulkRequest(Bulk::THREAD, thread_id, "", true));
  EXPECT_EQ(mobile.objects().messages_size(), 0);
  EXPECT_EQ(FindIndex(mobile, "Message/" + thread_id), nullptr);
  EXPECT_EQ(IdsOf(mobile.objects().folders()), std::vector<std::string>{folder.id()});
  EXPECT_EQ(sorted_users(mobile), loaded_users);
  EXPECT_NE(FindIndex(mobile, "Signal/thread/" + thread_id), nullptr);
}

// The sections are read together in the store's key order, but they come in the order of the
// document's list, each once, a listed one that is not stored as an empty record.
TEST_F(LoaderTest, ThreadBringsItsSectionsInTheOrderOfTheirList) {
  const std::string thread_id = NewId(proto::id::THREAD);
  const std::string document_id = NewId(proto::id::DOCUMENT);
  StoreThreadWithDocument(thread_id, document_id);
  // Ids in ascending key order, placed in the list in the opposite order.
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(NewId(proto::id::SECTION));
  // After sorting, the order of ids equals the order of keys in the store, the order in which a
  // joint read would meet them.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Section> sections(ids.size());
  std::vector<const google::protobuf::Message*> pointers;
  for (size_t i = 0; i < ids.size(); ++i) {
    sections[i].set_id(ids[i]);
    sections[i].set_document_id(document_id);
    // Positions run from p90 for the first id down to p51 for the fortieth. Both ends have two
    // digits, so comparing them as text gives the same order as comparing the numbers.
    sections[i].set_position_path("p" + std::to_string(90 - i));
    // Starts from 1 and is given to each section, so that its absence from the loaded records
    // shows it was cleared there.
    sections[i].set_part_checksum(i + 1);
    sections[i].mutable_content()->mutable_text()->set_text("text " + std::to_string(i));
    pointers.push_back(&sections[i]);
  }
  Store(pointers);
  const std::string missing = NewId(proto::id::SECTION);
  // Lists a section that has no record. The position p0 sorts before p51, so it stands first in
  // the list.
  Put(IndexKey("Section/" + document_id, "p0", missing), missing);

  // The missing id, then the others from highest id to lowest: the list's order is the opposite of
  // the store's.
  std::vector<std::string> listed = {missing};
  listed.insert(listed.end(), ids.rbegin(), ids.rend());
  std::vector<std::string> records = listed;
  records[0].clear();  // The empty record of the missing section has no id either.
  // Sections load the same way for a phone, so both forms must give the same records in the same
  // order.
  for (const bool mobile : {false, true}) {
    const LoadData_Response response = Load(BulkRequest(Bulk::THREAD, thread_id, "", mobile));
    EXPECT_EQ(EntriesOf(*FindIndex(response, "Section/" + document_id)), listed);
    const auto& loaded = response.objects().sections();
    EXPECT_EQ(IdsOf(loaded), records) << mobile;
    EXPECT_EQ(loaded[0].ByteSizeLong(), 0u);
    for (int i = 1; i < loaded.size(); ++i) {
      // Undoes the reversal: the loaded record 1 is the last of the 40 sections, index 39, and
      // record 40 is index 0.
      const Section& stored = sections[ids.size() - i];
      EXPECT_EQ(loaded[i].content().text().text(), stored.content().text().text());
      EXPECT_FALSE(loaded[i].has_part_checksum());
    }
  }
  EXPECT_TRUE(Log()->Contains("Requested object " + missing + " was not found."));
}

// Messages 0 to 99 have sequences 1 to 100, so a seen sequence of 50 means message 49. Each case
// gives the newest and the oldest message of the window it expects.
TEST_F(LoaderTest, ThreadOpensAtTheTargetTheLastSeenMessageOrTheNewest) {
  const std::string thread_id = NewId(proto::id::THREAD);
  std::vector<Message> messages(100);
  std::vector<const google::protobuf::Message*> records;
  for (int i = 0; i < 100; ++i) {
    messages[i].set_id(NewId(proto::id::MESSAGE));
    messages[i].set_thread_id(thread_id);
    messages[i].set_created_usec(i + 1);
    messages[i].set_sent_sequence(i + 1);
    records.push_back(&messages[i]);
  }
  Store(records);
  // With an anchor, the window reaches 30 messages to each side: target 10 gives 40 down to 0,
  // target 95 gives 99 down to 65, and a seen sequence of 50 gives 79 down to 19. Without one it
  // is the newest 30, 99 down to 70. An unknown target gives those as well, even in a channel that
  // has a seen message.
  const struct {
    int target;  // -1: none; 100: an id not in the list
    bool channel;
    int64_t seen_sequence;
    int newest, oldest;
  } kCases[] = {
      {10, false, 0, 40, 0},    {95, false, 0, 99, 65},  {-1, false, 100, 99, 70},
      {100, true, 100, 99, 70}, {-1, true, 100, 99, 69}, {-1, true, 50, 79, 19},
      {-1, true, 23, 99, 70},  // the last seen one is further back than the search reads
      {-1, true, 0, 99, 70},
  };
  for (const auto& c : kCases) {
    Thread thread;
    thread.set_id(thread_id);
    // The seen sequence counts in channels only; the third case has one on an ordinary thread, and
    // it changes nothing.
    if (c.channel) thread.set_thread_class(proto::threads::ThreadEnum::CHANNEL);
    thread.set_seen_message_sequence(c.seen_sequence);
    // The same thread is stored again for each case with new settings, while the messages stay as
    // they were.
    Store(thread);
    const std::string target = c.target < 0     ? ""
                               : c.target < 100 ? messages[c.target].id()
                                                : NewId(proto::id::MESSAGE);
    const LoadData_Response response = Load(BulkRequest(Bulk::THREAD, thread_id, target));
    std::vector<std::string> expected;
    // Both ends are included and the order is newest first, so 99 down to 69 means 31 messages:
    // the anchor and 30 older ones.
    for (int i = c.newest; i >= c.oldest; --i) expected.push_back(messages[i].id());
    EXPECT_EQ(IdsOf(response.objects().messages()), expected)
        << c.target << " " << c.channel << " " << c.seen_sequence;
  }
}

// The cells of the first hundred table rows come with a 10x spreadsheet, tabs in order.
TEST_F(LoaderTest, ThreadBringsTheCellsOfTheFirstRowsInTabOrder) {
  const std::string thread_id = NewId(proto::id::THREAD);
  const std::string document_id = NewId(proto::id::DOCUMENT);
  Document document;
  // The spreadsheet mode below and this format go together here; the thread test above has neither
  // and gets no cells.
  document.set_has_10x_format(true);
  document.mutable_miniapp_mode()->set_type(proto::threads::MiniAppMode::SPREADSHEET);
  StoreThreadWithDocument(thread_id, document_id, document);

  // 140 rows share a budget of 100. Tab "b" comes after the other two tables, which use 30 + 10
  // rows, so 60 of its 100 rows are left with cells. It is stored first, which shows that position
  // in the document does not decide.
  const struct {
    const char* tab;  // null: no tab position
    int rows;
    int rows_with_cells;
  } kTables[] = {{"b", 100, 60}, {"a", 30, 30}, {nullptr, 10, 10}};
  std::vector<Section> sections;
  // There are 143 sections in the end, 3 tables and 140 rows. The room is set aside up front
  // because `table` below is a reference into this vector and must survive the rows added after
  // it.
  sections.reserve(200);
  std::map<std::string, std::vector<std::string>> expected;  // table id -> rows with cells
  leveldb::WriteBatch chunks;
  int position = 0;
  for (const auto& t : kTables) {
    Section& table = sections.emplace_back();
    table.set_id(NewId(proto::id::SECTION));
    table.set_document_id(document_id);
    table.set_type(proto::section::Section::TABLE_BODY_TYPE);
    if (t.tab != nullptr) table.mutable_content()->mutable_table_body()->set_tab_position(t.tab);
    // Tables take positions starting with "a" and rows positions starting with "b", so the three
    // tables stand before the rows in the section list.
    table.set_position_path("a" + std::to_string(position++));
    for (int i = 0; i < t.rows; ++i) {
      Section& row = sections.emplace_back();
      row.set_id(NewId(proto::id::SECTION));
      row.set_document_id(document_id);
      row.set_type(proto::section::Section::TABLE_ROW_TYPE);
      row.mutable_parents()->set_container_id(table.id());
      // Adding 1000 keeps the numbers at four digits, so their order as text is the order in which
      // the rows were made.
      row.set_position_path("b" + std::to_string(1000 + position++));
      CellChunk chunk;
      CellChunk_Row* chunk_row = chunk.add_rows();
      chunk_row->set_row_id(row.id());
      CellChunk_Cell* cell = chunk_row->add_cells();
      cell->set_col_id("c0");
      cell->mutable_cell_section()->set_id("s:" + row.id() + ";c0");
      // Each row gets a chunk of its own, stored under the thread and the row's id, and written
      // past the record code.
      chunks.Put(ChunkKey(thread_id, row.id()), chunk.SerializeAsString());
      // The expected cells follow row order within the table, so the comparison at the end also
      // checks which rows were taken, not just how many.
      if (i < t.rows_with_cells) expected[table.id()].push_back(cell->cell_section().id());
    }
  }
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &chunks).ok());
  std::vector<const google::protobuf::Message*> records;
  for (const Section& section : sections) records.push_back(&section);
  Store(records);

  const LoadData_Response response = Load(BulkRequest(Bulk::THREAD, thread_id));
  // The budget limits cells and not sections: all 143 sections come, including the 40 rows that
  // get no cells.
  EXPECT_EQ(response.objects().sections_size(), static_cast<int>(sections.size()));
  std::map<std::string, std::vector<std::string>> got;
  std::vector<std::string> tables;
  for (const auto& entry : response.objects().document_cell_sections()) {
    EXPECT_EQ(entry.document_id(), document_id);
    EXPECT_EQ(entry.thread_id(), thread_id);
    tables.push_back(entry.spreadsheet_id());
    got[entry.spreadsheet_id()] = IdsOf(entry.cell_sections());
  }
  // The entries come sorted by spreadsheet id, whatever the tab order was. The tabs decide only
  // which rows fall within the budget.
  EXPECT_TRUE(std::is_sorted(tables.begin(), tables.end()));
  EXPECT_EQ(got, expected);
}

TEST_F(LoaderTest, CellSectionLoadsFilterColumnsAndSkipDeletedCells) {
  const std::string thread_id = NewId(proto::id::THREAD);
  const std::string row_id = NewId(proto::id::SECTION);
  CellChunk chunk;
  CellChunk_Row* row = chunk.add_rows();
  row->set_row_id(row_id);
  for (const char* col : {"c0", "c1", "c2"}) {
    CellChunk_Cell* cell = row->add_cells();
    cell->set_col_id(col);
    cell->mutable_cell_section()->set_id(std::string("s:") + row_id + ";" + col);
  }
  // Column c2 is deleted. Its place is kept by an empty section, so it appears as an empty id
  // below.
  row->mutable_cells(2)->mutable_cell_section()->set_deleted(true);
  row->add_cells()->set_col_id("c3");  // A cell without its section.
  // A row of another id in the chunk is not the asked row's.
  chunk.add_rows()->set_row_id("other");
  chunk.mutable_rows(1)->add_cells()->set_col_id("c0");
  Put(ChunkKey(thread_id, row_id), chunk.SerializeAsString());

  const std::string cell0 = "s:" + row_id + ";c0";
  const std::string cell1 = "s:" + row_id + ";c1";
  // With no columns named, everything comes; c3 has no section and adds nothing, even when it is
  // asked for by name. An unknown column gives no cells. Results appear twice because the row is
  // requested twice.
  const struct {
    std::vector<std::string> cols;
    std::vector<std::string> cells;  // "" for the empty section
  } kCases[] = {
      {{}, {cell0, cell1, "", cell0, cell1, ""}},
      {{"c0", "c2", "c3"}, {cell0, "", cell0, ""}},
      {{"c9"}, {}},
  };
  for (const auto& c : kCases) {
    LoadData_Request request;
    LoadData_Request_CellSectionLoad* load = request.add_cell_section_loads();
    load->set_document_id("doc");
    load->set_thread_id(thread_id);
    load->set_spreadsheet_id("sheet");
    // Repeats are kept; a row without a chunk adds nothing.
    for (const std::string& id : {row_id, NewId(proto::id::SECTION), row_id}) {
      // The list has the row, an unknown row and the row again: order and repeats should carry
      // through, and the middle one should leave no gap.
      load->add_row_ids(id);
    }
    for (const std::string& col : c.cols) load->add_col_ids(col);
    const LoadData_Response response = Load(request);
    // One entry comes for the load even when the filter lets no cell through, as in the last case.
    ASSERT_EQ(response.objects().document_cell_sections_size(), 1);
    const auto& entry = response.objects().document_cell_sections(0);
    EXPECT_EQ(entry.spreadsheet_id(), "sheet");
    EXPECT_EQ(IdsOf(entry.cell_sections()), c.cells) << c.cols.size();
  }
  // The count of 3 is that of the rows requested, including the repeat and the row without a
  // chunk.
  EXPECT_TRUE(Log()->Contains("LoadCellSections: " + thread_id + " for 3 rows completed in "));
}

TEST_F(LoaderTest, SidebarBringsTheUserTheirFoldersAndContacts) {
  const auto id = [](proto::id::Type kind) { return NewId(kind); };
  const std::string other_account = id(proto::id::USER), company = id(proto::id::COMPANY);
  const std::string sidebar_id = id(proto::id::FOLDER), starred_id = id(proto::id::FOLDER);
  const std::string shortcuts_id = id(proto::id::FOLDER), pinned_folder = id(proto::id::FOLDER);
  const std::string contact_id = id(proto::id::CONTACT), contact_user = id(proto::id::USER);
  const std::string contact_thread = id(proto::id::THREAD), recent_id = id(proto::id::CONTACT);
  const std::string hidden_thread = id(proto::id::THREAD), starred_thread = id(proto::id::THREAD);

  User user;
  user.set_id(kUser);
  user.mutable_company_data()->set_id(company);
  // The user's own id among the accounts must not lead to a second record.
  user.add_accounts()->set_user_id(kUser);
  user.add_accounts()->set_user_id(other_account);
  user.set_sidebar_folder_id(sidebar_id);
  user.set_starred_folder_id(starred_id);
  user.set_shortcuts_folder_id(shortcuts_id);
  User other;
  other.set_id(other_account);
  User contact_person;
  contact_person.set_id(contact_user);
  Company company_record;
  company_record.set_id(company);
  Folder sidebar, starred, shortcuts, pinned;
  sidebar.set_id(sidebar_id);
  proto::sidebar::SidebarItem* item = sidebar.mutable_generated_sidebar()->add_sidebar_items();
  // The type sends this item through LoadContact, which should add the contact's user and thread.
  item->set_object_type(proto::affinity::CONTACT);
  item->set_object_id(contact_id);
  starred.set_id(starred_id);
  shortcuts.set_id(shortcuts_id);
  pinned.set_id(pinned_folder);
  Contact contact, recent;
  contact.set_id(contact_id);
  contact.set_user_id(contact_user);
  contact.set_thread_id(contact_thread);
  // One contact has an affinity and the other has none, which settles their order in the affinity
  // list.
  contact.set_affinity(0.5);
  recent.set_id(recent_id);
  // The sidebar's links: a hidden thread comes without its target, a folder with it.
  FolderObject hidden, shown, starred_link;
  hidden.set_id(id(proto::id::FOLDER_OBJECT));
  hidden.set_folder_id(sidebar_id);
  hidden.set_object_id(hidden_thread);
  hidden.set_position("b");
  // Only the link itself should come. Its target is not stored, so loading it by mistake would add
  // an empty thread and break the comparison of threads.
  hidden.set_visibility(proto::folders::FolderObjectEnum::HIDE);
  shown.set_id(id(proto::id::FOLDER_OBJECT));
  shown.set_folder_id(sidebar_id);
  shown.set_object_id(pinned_folder);
  shown.set_position("a");
  starred_link.set_id(id(proto::id::FOLDER_OBJECT));
  starred_link.set_folder_id(starred_id);
  starred_link.set_object_id(starred_thread);
  starred_link.set_position("a");
  Thread starred_record, contact_thread_record;
  starred_record.set_id(starred_thread);
  contact_thread_record.set_id(contact_thread);
  Store({&user, &other, &contact_person, &company_record, &sidebar, &starred, &shortcuts, &pinned,
         &contact, &recent, &hidden, &shown, &starred_link, &starred_record,
         &contact_thread_record});
  // The recent list is placed in the local indexes by hand, as nothing in the stored records marks
  // a contact as recent.
  database_->local_indexes()->SetIndex(
      "Contact/recent", nullptr,
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{recent_id}));

  const LoadData_Response response = Load(BulkRequest(Bulk::SIDEBAR, kUser));
  const Payload& objects = response.objects();
  // The order follows the steps: the user, then the other account, then the user of the contact
  // named by the sidebar's item.
  EXPECT_EQ(IdsOf(objects.users()), (std::vector<std::string>{kUser, other_account, contact_user}));
  EXPECT_EQ(IdsOf(objects.companies()), std::vector<std::string>{company});
  // The sidebar's own record is read first, then the starred and shortcuts folders, and the linked
  // folder last, when the sidebar's list is followed.
  EXPECT_EQ(IdsOf(objects.folders()),
            (std::vector<std::string>{sidebar_id, starred_id, shortcuts_id, pinned_folder}));
  // The affinity list names both contacts again, and neither is added twice.
  EXPECT_EQ(IdsOf(objects.contacts()), (std::vector<std::string>{contact_id, recent_id}));
  EXPECT_EQ(IdsOf(objects.threads()), (std::vector<std::string>{contact_thread, starred_thread}));
  // The starred folder's list is loaded before the sidebar's. Within the sidebar the link at "b"
  // comes before the one at "a", highest position first.
  EXPECT_EQ(IdsOf(objects.folder_objects()),
            (std::vector<std::string>{starred_link.id(), hidden.id(), shown.id()}));
  EXPECT_EQ(
      IndexNames(response),
      (std::vector<std::string>{
          "Signal/all", "Workgroup/all", "UserRequest/all", "FolderObject/folder/" + starred_id,
          "FolderObject/folder/" + shortcuts_id, "FolderObject/folder/" + sidebar_id,
          "Contact/recent", "Contact/affinity", "AddressBookContact/invited"}));
  EXPECT_EQ(EntriesOf(*FindIndex(response, "Contact/affinity")),
            (std::vector<std::string>{contact_id, recent_id}));

  // Without a sidebar folder: the user, the company, the other accounts and three lists.
  user.clear_sidebar_folder_id();
  Store(user);
  const LoadData_Response bare = Load(BulkRequest(Bulk::SIDEBAR, kUser));
  EXPECT_EQ(IndexNames(bare),
            (std::vector<std::string>{"Signal/all", "Workgroup/all", "UserRequest/all"}));
  EXPECT_EQ(IdsOf(bare.objects().users()), (std::vector<std::string>{kUser, other_account}));
  EXPECT_EQ(bare.objects().contacts_size(), 0);
}

TEST_F(LoaderTest, FolderBringsTheFirstTilesWithTheirThumbnails) {
  const std::string folder_id = NewId(proto::id::FOLDER);
  Folder folder;
  folder.set_id(folder_id);
  std::vector<Thread> threads(40);
  // Forty links, four more than the 36 tiles that bring their targets.
  std::vector<FolderObject> links(40);
  std::vector<const google::protobuf::Message*> records = {&folder};
  for (int i = 0; i < 40; ++i) {
    threads[i].set_id(NewId(proto::id::THREAD));
    // The first tile's document is being created here: it has no thumbnail to fetch yet.
    threads[i].set_document_id(i == 39 ? ID::NewTempId(proto::id::DOCUMENT)
                                       : NewId(proto::id::DOCUMENT));
    // The positions below run from "aa" for link 0 through "az" for 25 and "ba" for 26 to "bn" for
    // 39, so text order follows i.
    links[i].set_id(NewId(proto::id::FOLDER_OBJECT));
    links[i].set_folder_id(folder_id);
    links[i].set_object_id(threads[i].id());
    // Positions rise with i; a link's sort key inverts letters only.
    links[i].set_position(
        std::string{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)});
    // A hidden tile among the first still shows its target.
    if (i == 20) links[i].set_visibility(proto::folders::FolderObjectEnum::HIDE);
    records.push_back(&threads[i]);
    records.push_back(&links[i]);
  }
  Store(records);
  // Link 38 is the second tile, so its stored thumbnail should fill parcel 1, between slots that
  // stay empty.
  StoreParcel(Parcel::THUMBNAIL, threads[38].document_id(), "png");

  const LoadData_Response response = Load(BulkRequest(Bulk::FOLDER, folder_id));
  // Highest position first: the first 36 tiles are links 39 down to 4.
  std::vector<std::string> tiles, loaded_threads, queued;
  for (int i = 39; i >= 0; --i) tiles.push_back(links[i].id());
  for (int i = 39; i >= 4; --i) {
    loaded_threads.push_back(threads[i].id());
    // Leaves out 39, whose document is temporary, and 38, whose thumbnail is stored. Links 37 down
    // to 4 remain: 34 downloads.
    if (i < 38) queued.push_back("0:" + threads[i].document_id());
  }
  EXPECT_EQ(EntriesOf(response.indexes(0)), tiles);
  // All 40 links come as records; the limit of 36 applies to their targets.
  EXPECT_EQ(response.objects().folder_objects_size(), 40);
  EXPECT_EQ(IdsOf(response.objects().threads()), loaded_threads);
  // The documents were not stored, so these are 36 empty records, one for each tile.
  EXPECT_EQ(response.objects().documents_size(), 36);
  // Every tile has its slot, including the temporary one and the 34 that wait for a download.
  ASSERT_EQ(response.parcels_size(), 36);
  EXPECT_EQ(response.parcels(1).data(), "png");
  EXPECT_EQ(response.parcels(1).key(), threads[38].document_id());
  // Downloads are kept in a set by type and key, and all of these have the same type, so sorting
  // the texts gives the queue's order.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(QueuedParcels(), queued);
}

TEST_F(LoaderTest, RequestedParcelsComeStoredOrAreQueued) {
  const std::string stored = NewId(proto::id::DOCUMENT), missing = NewId(proto::id::DOCUMENT);
  const std::string temporary = ID::NewTempId(proto::id::DOCUMENT);
  StoreParcel(Parcel::THUMBNAIL, stored, "png");
  // A tile whose thumbnail is also asked for by name is queued once.
  Thread tile;
  tile.set_id(NewId(proto::id::THREAD));
  tile.set_document_id(missing);
  Store(tile);

  // The request names a thread and no folder object, so the grid scroll gives the tile its
  // document and thumbnail slot before the named parcels are served.
  LoadData_Request request = BulkRequest(Bulk::FOLDER_GRID_SCROLL);
  request.add_object_ids(tile.id());
  for (const auto& [type, key] :
       std::vector<std::pair<int, std::string>>{{Parcel::THUMBNAIL, stored},
                                                {Parcel::THUMBNAIL, missing},
                                                {Parcel::THUMBNAIL, missing},
                                                {Parcel::THUMBNAIL, temporary},
                                                {30, stored},
                                                {-1, stored},
                                                {Parcel::BRIGHTLANE_RECORD_DESCRIBE, missing}}) {
    Parcel* parcel = request.add_parcels();
    // The casts let the numbers 30 and -1 through, which name no type, to see that they are logged
    // and skipped.
    parcel->set_type(static_cast<Parcel::Type>(type));
    parcel->set_key(key);
  }
  const LoadData_Response response = Load(request);
  // The tile's empty slot, the stored parcel, and the temporary key's empty slot.
  ASSERT_EQ(response.parcels_size(), 3);
  EXPECT_EQ(response.parcels(0).ByteSizeLong(), 0u);
  EXPECT_EQ(response.parcels(1).key(), stored);
  EXPECT_EQ(response.parcels(1).data(), "png");
  EXPECT_EQ(response.parcels(2).ByteSizeLong(), 0u);
  // The tile and two requests all want the missing thumbnail, and it is queued once. The same key
  // under another type is a download of its own, after type 0.
  EXPECT_EQ(QueuedParcels(), (std::vector<std::string>{"0:" + missing, "4:" + missing}));
  EXPECT_TRUE(Log()->Contains("Requested parcel " + stored + " has the unknown type 30"));
  EXPECT_TRUE(Log()->Contains("Requested parcel " + stored + " has the unknown type -1"));
}

TEST_F(LoaderTest, WorkgroupBringsItsFolderAndPinnedThreadsAndIsCounted) {
  const std::string workgroup_id = NewId(proto::id::WORKGROUP);
  Workgroup workgroup;
  workgroup.set_id(workgroup_id);
  workgroup.set_folder_id(NewId(proto::id::FOLDER));
  // This thread is not stored, so if it is loaded it shows up as one empty record, which is enough
  // to count.
  workgroup.add_pinned_threads()->set_thread_id(NewId(proto::id::THREAD));
  Folder folder;
  folder.set_id(workgroup.folder_id());
  Store({&workgroup, &folder});

  for (const Bulk::Type type : {Bulk::WORKGROUP, Bulk::WORKGROUP_HOMEPAGE}) {
    const LoadData_Response response = Load(BulkRequest(type, workgroup_id));
    EXPECT_EQ(IdsOf(response.objects().workgroups()), std::vector<std::string>{workgroup_id});
    EXPECT_EQ(IdsOf(response.objects().folders()), std::vector<std::string>{folder.id()});
    // Both views bring the same two lists in the same order, the workgroup's threads first and
    // then its folder's links.
    EXPECT_EQ(IndexNames(response),
              (std::vector<std::string>{"Thread/workgroup/" + workgroup_id,
                                        "FolderObject/folder/" + folder.id()}));
    EXPECT_TRUE(response.indexes(0).numeric());
    // Only the homepage brings the pinned thread (not stored: an empty record).
    EXPECT_EQ(response.objects().threads_size(), type == Bulk::WORKGROUP_HOMEPAGE ? 1 : 0);
    proto::api::RecordMetricsRequest metrics;
    // Takes the recorded metrics out, so the second pass sees its own single entry and not both.
    ASSERT_TRUE(metrics_.TakeMetrics(&metrics));
    ASSERT_EQ(metrics.metrics_size(), 1);
    EXPECT_EQ(metrics.metrics(0).name(), "open_workgroup");
  }
  const LoadData_Response documents = Load(BulkRequest(Bulk::ALL_DOCUMENTS));
  EXPECT_EQ(IndexNames(documents),
            (std::vector<std::string>{"Folder/standard/shared", "Workgroup/all", "Thread/shared"}));
  // The workgroup and its folder arrive here through the list of workgroups, not because the
  // request named them.
  EXPECT_EQ(IdsOf(documents.objects().workgroups()), std::vector<std::string>{workgroup_id});
  EXPECT_EQ(IdsOf(documents.objects().folders()), std::vector<std::string>{folder.id()});
}

TEST_F(LoaderTest, ScrollLoadsGoThroughTheRequestedIdsByKind) {
  Thread plain, target;
  plain.set_id(NewId(proto::id::THREAD));
  plain.set_document_id(NewId(proto::id::DOCUMENT));
  target.set_id(NewId(proto::id::THREAD));
  target.set_document_id(NewId(proto::id::DOCUMENT));
  FolderObject link;
  link.set_id(NewId(proto::id::FOLDER_OBJECT));
  // The link points at a thread that no request here names, so its document can appear only by
  // following the link.
  link.set_object_id(target.id());
  Message message, reply;
  message.set_id(NewId(proto::id::MESSAGE));
  // With this flag the message's replies are looked up; the reply below is found through its
  // annotation, which names the message.
  message.set_has_replies(true);
  reply.set_id(NewId(proto::id::MESSAGE));
  reply.mutable_annotation()->set_id(message.id());
  Document plain_document, target_document;
  plain_document.set_id(plain.document_id());
  target_document.set_id(target.document_id());
  Store({&plain, &target, &link, &message, &reply, &plain_document, &target_document});

  // Folder objects first; threads with their thumbnails only when none was named.
  const struct {
    std::vector<std::string> ids;
    std::string thumbnail_of;
  } kGrid[] = {{{plain.id(), link.id()}, target.document_id()},
               {{plain.id()}, plain.document_id()}};
  for (const auto& c : kGrid) {
    LoadData_Request request = BulkRequest(Bulk::FOLDER_GRID_SCROLL);
    for (const std::string& id : c.ids) request.add_object_ids(id);
    const LoadData_Response response = Load(request);
    // Exactly one slot shows that only one of the two threads was treated as a tile.
    EXPECT_EQ(response.parcels_size(), 1);
    EXPECT_EQ(IdsOf(response.objects().documents()), std::vector<std::string>{c.thumbnail_of});
  }

  LoadData_Request request = BulkRequest(Bulk::MESSAGE_LIST_SCROLL);
  // A thread's id in a message scroll is passed over by the view itself, and still brings its
  // record by being among the request's ids.
  request.add_object_ids(plain.id());
  request.add_object_ids(message.id());
  const LoadData_Response response = Load(request);
  // The reply was not requested; it follows the message because the annotations are loaded after
  // the messages.
  EXPECT_EQ(IdsOf(response.objects().messages()),
            (std::vector<std::string>{message.id(), reply.id()}));
  EXPECT_EQ(IndexNames(response), std::vector<std::string>{"Message/annotation/" + message.id()});
  // The scroll's ids are loaded again by the request's own object ids, which find them.
  EXPECT_EQ(IdsOf(response.objects().threads()), std::vector<std::string>{plain.id()});
}

// An id of another kind than a view expects brings its own record, whose fields are never read
// as the expected kind's.
TEST_F(LoaderTest, ReadsNoFieldsOfARecordOfAnotherKind) {
  Folder folder;
  folder.set_id(NewId(proto::id::FOLDER));
  folder.set_title("not a thread");
  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  // This document id is the bait: if some view read the thread's fields, a document record would
  // appear in the response.
  thread.set_document_id(NewId(proto::id::DOCUMENT));
  Store({&folder, &thread});
  // A contact whose id names a folder: as the sidebar's contact item, it is read as a folder.
  Folder sidebar;
  sidebar.set_id(NewId(proto::id::FOLDER));
  proto::sidebar::SidebarItem* item = sidebar.mutable_generated_sidebar()->add_sidebar_items();
  item->set_object_type(proto::affinity::CONTACT);
  // The item is typed as a contact while its id is that of a thread, so LoadContact is handed a
  // record of another kind.
  item->set_object_id(thread.id());
  User user;
  user.set_id(kUser);
  user.set_sidebar_folder_id(sidebar.id());
  Store({&sidebar, &user});

  // Each case hands a view an id of another kind than it works on, and names the kind that the log
  // should say was expected.
  const struct {
    Bulk::Type type;
    std::string arg0;
    std::string expected_kind;
  } kCases[] = {
      {Bulk::THREAD, folder.id(), "Thread"},
      {Bulk::WORKGROUP, thread.id(), "Workgroup"},
      {Bulk::SIDEBAR, thread.id(), "User"},
  };
  for (const auto& c : kCases) {
    // Cleared for each case, so a line from the case before cannot satisfy the checks.
    Log()->Clear();
    const LoadData_Response response = Load(BulkRequest(c.type, c.arg0));
    EXPECT_TRUE(Log()->Contains("Object " + c.arg0 + " is a ")) << c.arg0;
    EXPECT_TRUE(Log()->Contains(", not a " + c.expected_kind + "; its fields are not read."));
    // No document means that neither the folder nor the thread was followed as if it were of the
    // expected kind.
    EXPECT_EQ(response.objects().documents_size(), 0);
  }
  Log()->Clear();
  const LoadData_Response response = Load(BulkRequest(Bulk::SIDEBAR, kUser));
  EXPECT_TRUE(Log()->Contains("Object " + thread.id() + " is a Thread, not a Contact"));
  // The record itself still comes, as a thread; only its fields are left unread.
  EXPECT_EQ(IdsOf(response.objects().threads()), std::vector<std::string>{thread.id()});
  EXPECT_EQ(response.objects().documents_size(), 0);
}

}  // namespace
}  // namespace syncer
