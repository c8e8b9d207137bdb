#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// Logs the root of every object the store writes, in the order of the commits, and runs a hook
// inside the commit of the object numbered `count`. Called with the store's lock held, which
// guards the log.
class RootLog final : public WriteObserver {
 public:
  RootLog(size_t count, std::function<void()> hook) : count_(count), hook_(std::move(hook)) {}

  void ObjectWritten(const Type& type, const google::protobuf::Message& object,
                     const db::WriteView*, Changes*) override {
    roots.push_back(type.root_id(object));
    if (roots.size() == count_) hook_();
  }
  void KindsWritten(const std::set<int>&, Changes*) override {}

  std::vector<std::string> roots;

 private:
  const size_t count_;
  const std::function<void()> hook_;
};

// Adds a thread from the server with `sections` sections to `payload`; the parts' checksums
// count up from `first_checksum`, the thread's first.
const Thread& AddServerThread(Payload* payload, const std::string& title, int sections,
                              uint64_t first_checksum) {
  Thread* thread = payload->add_threads();
  thread->set_id(ID::NewId(proto::id::THREAD, ""));
  thread->set_title(title);
  thread->set_sequence(1);
  thread->set_part_checksum(first_checksum);
  for (int j = 0; j < sections; ++j) {
    Section* section = payload->add_sections();
    section->set_id(ID::NewId(proto::id::SECTION, ""));
    section->set_thread_id(thread->id());
    section->set_sequence(1);
    section->set_part_checksum(first_checksum + 1 + j);
  }
  return *thread;
}

// A local edit of a new thread's title.
std::unique_ptr<google::protobuf::Message> TitleEdit() {
  auto edited = std::make_unique<Thread>();
  edited->set_id(ID::NewId(proto::id::THREAD, ""));
  edited->set_title("Typed here");
  edited->add_dirty(Thread::kTitleFieldNumber);
  return edited;
}

// What a writer of the store `db` is made of, for the signed-in user "me".
Storage::Parts WriterParts(db::DB* db, Checksum* checksum, WriteObserver* observer) {
  Storage::Parts parts;
  parts.db = db;
  parts.checksum = checksum;
  parts.observer = observer;
  parts.user_id = "me";
  return parts;
}

// A store of its own that a payload is written into, and a local edit (by default a title) that
// starts waiting for the store's lock inside the commit of the object numbered `edit_at`,
// counting every object the store has written.
class EditDuringPayload {
 public:
  explicit EditDuringPayload(size_t edit_at,
                             std::unique_ptr<google::protobuf::Message> edited = TitleEdit())
      : checksum_(store_.db()), log_(edit_at, [this] { StartEdit(); }), edited_(std::move(edited)) {
    storage_ = std::make_unique<Storage>(WriterParts(store_.db(), &checksum_, &log_));
  }
  EditDuringPayload(const EditDuringPayload&) = delete;
  EditDuringPayload& operator=(const EditDuringPayload&) = delete;

  // Writes what the store held before, as a payload that no edit waits for.
  bool Seed(const Payload& payload) {
    Changes changes(Source::PARTIAL);
    return storage_->WritePayload(payload, &changes);
  }

  // Writes the payload, then waits for the edit; true when both were written.
  bool Write(const Payload& payload) {
    Changes changes(Source::PARTIAL);
    const bool written = storage_->WritePayload(payload, &changes);
    if (editor_.joinable()) editor_.join();
    return written && edit_written_;
  }

  db::DB* db() { return store_.db(); }
  Storage* storage() { return storage_.get(); }
  std::string edited_id() const {
    return edited_->GetReflection()->GetString(*edited_,
                                               edited_->GetDescriptor()->FindFieldByName("id"));
  }
  // The root of every object written, in commit order.
  const std::vector<std::string>& roots() const { return log_.roots; }

 private:
  // Called in a commit, with the store's lock held: returns once the edit waits for it.
  void StartEdit() {
    editor_ = std::thread([this] {
      Changes changes(Source::LOCAL);
      edit_written_ = storage_->Write(*edited_, &changes);
    });
    storage_->mutex()->AwaitWaitersForTesting(1);
  }

  records_test::TestStore store_;
  Checksum checksum_;
  RootLog log_;
  const std::unique_ptr<google::protobuf::Message> edited_;
  std::unique_ptr<Storage> storage_;
  std::thread editor_;
  bool edit_written_ = false;
};

// A local edit that starts waiting for the store's lock while a payload of many roots is written
// gets in as soon as the root in progress is done, not after the payload's last root: the writer
// would otherwise take the lock straight back after each root. The edit starts waiting during
// the first root's last commit, when the writer is about to let go.
TEST(PayloadWriterThreadTest, AWaitingEditGetsInAfterTheRootInProgress) {
  constexpr int kRoots = 20;
  constexpr int kSectionsPerRoot = 2;
  constexpr int kObjectsPerRoot = 1 + kSectionsPerRoot;
  Payload payload;
  for (int i = 0; i < kRoots; ++i) {
    AddServerThread(&payload, "Server thread " + std::to_string(i), kSectionsPerRoot,
                    1 + i * kObjectsPerRoot);
  }
  EditDuringPayload run(kObjectsPerRoot);
  EXPECT_TRUE(run.Write(payload));

  const std::vector<std::string>& roots = run.roots();
  ASSERT_EQ(roots.size(), static_cast<size_t>(kRoots * kObjectsPerRoot + 1));
  // The first root's objects, then the edit.
  EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.begin() + kObjectsPerRoot),
            std::vector<std::string>(kObjectsPerRoot, roots[0]));
  EXPECT_EQ(roots[kObjectsPerRoot], run.edited_id());
}

// A store of its own that pages are written into one after another with nobody waiting: what a
// store written while other writes wait must end as.
class QuietStore {
 public:
  QuietStore() : checksum_(store_.db()), log_(0, [] {}) {}

  // Writes `pages` in turn; false once one was not written.
  bool Write(std::initializer_list<const Payload*> pages) {
    Storage writer(WriterParts(store_.db(), &checksum_, &log_));
    for (const Payload* page : pages) {
      Changes changes(Source::PARTIAL);
      if (!writer.WritePayload(*page, &changes)) return false;
    }
    return true;
  }

  db::DB* db() { return store_.db(); }
  Checksum* checksum() { return &checksum_; }

 private:
  records_test::TestStore store_;
  Checksum checksum_;
  RootLog log_;
};

// Every record of the store but those whose key names `left_out`, key by key.
std::map<std::string, std::string> RecordsWithout(db::DB* db, const std::string& left_out) {
  std::map<std::string, std::string> records;
  const std::unique_ptr<leveldb::Iterator> it = db->NewIterator(db::ReadOptions());
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (it->key().ToString().find(left_out) == std::string::npos) {
      records.emplace(it->key().ToString(), it->value().ToString());
    }
  }
  return records;
}

// Within one large root too (a thread with its messages holds the lock for milliseconds): the
// edit gets in after the object at hand, and the rest of the root, written in a new run of the
// lock, ends with the same records as a root written in one run.
TEST(PayloadWriterThreadTest, AWaitingEditGetsInWithinALargeRootWhichEndsAsIfWrittenAtOnce) {
  constexpr int kSections = 40;
  Payload payload;
  const std::string thread_id = AddServerThread(&payload, "A long document", kSections, 7).id();

  // The same payload in a store of its own, with nobody waiting.
  QuietStore alone;
  ASSERT_TRUE(alone.Write({&payload}));

  EditDuringPayload run(1);
  EXPECT_TRUE(run.Write(payload));

  const std::vector<std::string>& roots = run.roots();
  const std::string edited_id = run.edited_id();
  ASSERT_EQ(roots.size(), static_cast<size_t>(kSections + 2));
  EXPECT_EQ(roots[0], thread_id);
  EXPECT_EQ(roots[1], edited_id);
  EXPECT_EQ(std::vector<std::string>(roots.begin() + 2, roots.end()),
            std::vector<std::string>(kSections, thread_id));
  EXPECT_EQ(RecordsWithout(run.db(), edited_id), RecordsWithout(alone.db(), edited_id));
}

// Adds `count` sections of the thread `thread_id` from the server to `payload`, their parts'
// checksums counting up from `first_checksum`.
void AddServerSections(Payload* payload, const std::string& thread_id, int count,
                       uint64_t first_checksum) {
  for (int i = 0; i < count; ++i) {
    Section* section = payload->add_sections();
    section->set_id(ID::NewId(proto::id::SECTION, ""));
    section->set_thread_id(thread_id);
    section->set_sequence(1);
    section->set_part_checksum(first_checksum + i);
  }
}

// The checksum records carried from one run of the payload writer to the next stay right
// whichever run writes them. Here a page of small roots, two threads, lets a waiting page of the
// second thread's sections in after its first thread: that page carries the second thread's
// root records, the first page's next run then writes the second thread itself, and a later
// page of its sections folds into those records. The store ends with the checksum records of the
// same pages written one after the other with nobody waiting.
TEST(PayloadWriterThreadTest, ARunHandsOnWhatItWroteToTheRecordsThatAWaitingPageCarried) {
  std::string first = ID::NewId(proto::id::THREAD, "");
  std::string second = ID::NewId(proto::id::THREAD, "");
  if (second < first) std::swap(first, second);
  const auto thread = [](const std::string& id, uint64_t checksum) {
    Payload payload;
    Thread* thread = payload.add_threads();
    thread->set_id(id);
    thread->set_title("Thread " + id);
    thread->set_sequence(1);
    thread->set_part_checksum(checksum);
    return payload;
  };
  Payload threads = thread(first, 0x11);
  threads.MergeFrom(thread(second, 0x22));
  Payload waiting;
  AddServerSections(&waiting, second, 12, 0x100);
  Payload later;
  AddServerSections(&later, second, 12, 0x200);

  // The pages in the order that their objects are committed below, with nobody waiting.
  QuietStore alone;
  ASSERT_TRUE(alone.Write({&threads, &waiting, &later}));

  records_test::TestStore store;
  Checksum checksum(store.db());
  Storage* storage = nullptr;
  std::thread waiter;
  bool waiting_written = false;
  RootLog log(1, [&] {
    waiter = std::thread([&] {
      Changes changes(Source::PARTIAL);
      waiting_written = storage->WritePayload(waiting, &changes);
    });
    storage->mutex()->AwaitWaitersForTesting(1);
  });
  Storage writer(WriterParts(store.db(), &checksum, &log));
  storage = &writer;
  for (const Payload* page : {&threads, &later}) {
    Changes changes(Source::PARTIAL);
    ASSERT_TRUE(writer.WritePayload(*page, &changes));
    if (waiter.joinable()) waiter.join();
  }
  ASSERT_TRUE(waiting_written);
  // The waiting page got in after the first thread, and the second came after it.
  ASSERT_EQ(log.roots.size(), 2u + 12u + 12u);
  EXPECT_EQ(log.roots[0], first);
  EXPECT_EQ(log.roots[1], second);
  EXPECT_EQ(log.roots[13], second);

  const auto checksums = [](db::DB* db) {
    std::map<std::string, std::string> records;
    const std::unique_ptr<leveldb::Iterator> it = db->NewIterator(db::ReadOptions());
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string key = it->key().ToString();
      if (key.starts_with(kChecksumRootSpace) || key.starts_with(kChecksumGroupSpace)) {
        records.emplace(key, it->value().ToString());
      }
    }
    return records;
  };
  EXPECT_EQ(checksums(store.db()), checksums(alone.db()));
  EXPECT_EQ(checksum.XorRootChecksums(), alone.checksum()->XorRootChecksums());
}

// A store that a payload is written into while an edit of one thread's title starts waiting
// for the store's lock inside the commit of every object of the payload, as when the user types
// through a whole download: every run of the writer ends after one object.
class EditAfterEveryObject final : public WriteObserver {
 public:
  EditAfterEveryObject() : checksum_(store_.db()), edited_(TitleEdit()) {
    storage_ = std::make_unique<Storage>(WriterParts(store_.db(), &checksum_, this));
  }
  EditAfterEveryObject(const EditAfterEveryObject&) = delete;
  EditAfterEveryObject& operator=(const EditAfterEveryObject&) = delete;
  ~EditAfterEveryObject() override { JoinEdit(); }

  // Writes the payload; true when it and every edit were written.
  bool Write(const Payload& payload) {
    writer_ = std::this_thread::get_id();
    Changes changes(Source::PARTIAL);
    const bool written = storage_->WritePayload(payload, &changes);
    JoinEdit();
    return written && edits_written_ == edits_;
  }

  // Called in a commit, with the store's lock held: an object of the payload is let in only
  // once the next edit waits.
  void ObjectWritten(const Type&, const google::protobuf::Message&, const db::WriteView*,
                     Changes*) override {
    if (std::this_thread::get_id() != writer_) return;  // An edit's own.
    JoinEdit();
    ++edits_;
    editor_ = std::thread([this] {
      Changes changes(Source::LOCAL);
      if (storage_->Write(*edited_, &changes)) ++edits_written_;
    });
    storage_->mutex()->AwaitWaitersForTesting(1);
  }
  void KindsWritten(const std::set<int>&, Changes*) override {}

  db::DB* db() { return store_.db(); }
  Storage* storage() { return storage_.get(); }
  int edits() const { return edits_; }
  std::string edited_id() const { return static_cast<const Thread&>(*edited_).id(); }

 private:
  void JoinEdit() {
    if (editor_.joinable()) editor_.join();
  }

  records_test::TestStore store_;
  Checksum checksum_;
  const std::unique_ptr<google::protobuf::Message> edited_;
  std::unique_ptr<Storage> storage_;
  std::thread::id writer_;
  std::thread editor_;
  int edits_ = 0;          // The edit threads are joined one by one, so no two write these
  int edits_written_ = 0;  // at once.
};

// An edit that gets in after every object of a large root, or of a group of small roots read
// ahead together, makes each run of the writer one object long. What each run reads ahead must
// then stay in proportion to what it writes, so that an object of a long root costs as many
// keys read ahead as one of a short root: a run that walked the keys of a whole chunk before its
// one object would read a long thread's keys over and over, hundreds of times. And the records
// end as those of a payload written with nobody waiting.
TEST(PayloadWriterThreadTest, RunsCutShortAfterEveryObjectReadAheadInProportionToTheirWrites) {
  struct Case {
    const char* name;
    bool small_roots;  // Roots of one thread each, or one thread with sections.
  };
  const Case kCases[] = {{"one large root", false}, {"small roots read ahead together", true}};
  constexpr int kShort = 40;
  constexpr int kLong = 320;
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    std::map<int, double> keys_per_object;
    for (const int objects : {kShort, kLong}) {
      SCOPED_TRACE(objects);
      Payload payload;
      if (test.small_roots) {
        for (int i = 0; i < objects; ++i) AddServerThread(&payload, "Thread", 0, 7 + i);
      } else {
        AddServerThread(&payload, "A long document", objects - 1, 7);
      }

      QuietStore alone;
      ASSERT_TRUE(alone.Write({&payload}));

      EditAfterEveryObject run;
      EXPECT_TRUE(run.Write(payload));
      EXPECT_EQ(run.edits(), objects);
      keys_per_object[objects] =
          static_cast<double>(run.storage()->read_ahead_keys()) / static_cast<double>(objects);
      EXPECT_EQ(RecordsWithout(run.db(), run.edited_id()),
                RecordsWithout(alone.db(), run.edited_id()));
    }
    EXPECT_GT(keys_per_object[kShort], 0);
    EXPECT_LT(keys_per_object[kLong], 2 * keys_per_object[kShort]);
  }
}

// The waiting edit may change a record that the writer has read ahead but not yet written: of
// the very root in progress, or of a root after it among the small ones that are read ahead
// together. After the hand-over the writer must read it again, so that the edit survives the
// rest of the payload, dirty and unchanged. Written from a copy read before the edit, the
// service's version would take the text back and the edit would never be uploaded.
TEST(PayloadWriterThreadTest, AnEditOfARecordReadAheadSurvivesTheRestOfThePayload) {
  struct Case {
    const char* name;
    int roots;
    int sections_per_root;
    int edited_section;  // In the payload's order.
  };
  const Case kCases[] = {
      {"one large root", 1, 40, 30},
      {"small roots read ahead together", 20, 2, 25},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    Payload before;
    for (int i = 0; i < test.roots; ++i) {
      AddServerThread(&before, "Thread " + std::to_string(i), test.sections_per_root,
                      7 + i * (1 + test.sections_per_root));
    }
    // The service's next version of every record.
    Payload next = before;
    for (Thread& thread : *next.mutable_threads()) thread.set_sequence(2);
    for (Section& section : *next.mutable_sections()) {
      section.set_sequence(2);
      section.mutable_content()->mutable_text()->set_text("From the service");
    }
    auto edited = std::make_unique<Section>(before.sections(test.edited_section));
    edited->mutable_content()->mutable_text()->set_text("Typed here");
    edited->add_dirty(Section::kContentFieldNumber);
    const std::string edited_id = edited->id();

    // The edit waits from the commit of the new version's first record.
    const size_t seeded = static_cast<size_t>(test.roots) * (1 + test.sections_per_root);
    EditDuringPayload run(seeded + 1, std::move(edited));
    ASSERT_TRUE(run.Seed(before));
    EXPECT_TRUE(run.Write(next));

    Section stored;
    ASSERT_TRUE(run.storage()->Read(edited_id, &stored, false));
    EXPECT_EQ(stored.content().text().text(), "Typed here");
    EXPECT_EQ(std::vector<int>(stored.dirty().begin(), stored.dirty().end()),
              std::vector<int>{Section::kContentFieldNumber});
    Section neighbour;
    ASSERT_TRUE(
        run.storage()->Read(next.sections(test.edited_section + 1).id(), &neighbour, false));
    EXPECT_EQ(neighbour.content().text().text(), "From the service");
  }
}

}  // namespace
}  // namespace syncer
