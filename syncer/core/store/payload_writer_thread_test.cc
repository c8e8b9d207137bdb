#include <gtest/gtest.h>

#include <functional>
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

  void ObjectWritten(const Type& type, const google::protobuf::Message& object, Changes*) override {
    roots.push_back(type.root_id(object));
    if (roots.size() == count_) hook_();
  }
  void KindsWritten(const std::set<int>&, Changes*) override {}

  std::vector<std::string> roots;

 private:
  const size_t count_;
  const std::function<void()> hook_;
};

// A local edit that starts waiting for the store's lock while a payload of many roots is written
// gets in as soon as the root in progress is done, not after the payload's last root: the writer
// would otherwise take the lock straight back after each root. The edit starts waiting during
// the first root's last commit, when the writer is about to let go.
TEST(PayloadWriterThreadTest, AWaitingEditGetsInAfterTheRootInProgress) {
  constexpr int kRoots = 20;
  constexpr int kSectionsPerRoot = 2;
  Payload payload;
  for (int i = 0; i < kRoots; ++i) {
    Thread* thread = payload.add_threads();
    thread->set_id(ID::NewId(proto::id::THREAD, ""));
    thread->set_title("Server thread " + std::to_string(i));
    thread->set_sequence(1);
    thread->set_part_checksum(1 + i);
    for (int j = 0; j < kSectionsPerRoot; ++j) {
      Section* section = payload.add_sections();
      section->set_id(ID::NewId(proto::id::SECTION, ""));
      section->set_thread_id(thread->id());
      section->set_sequence(1);
      section->set_part_checksum(100 + i * kSectionsPerRoot + j);
    }
  }
  Thread edited;
  edited.set_id(ID::NewId(proto::id::THREAD, ""));
  edited.set_title("Typed here");
  edited.add_dirty(Thread::kTitleFieldNumber);

  records_test::TestStore store;
  Checksum checksum(store.db());
  Storage* storage = nullptr;
  bool edit_written = false;
  std::thread editor;
  constexpr int kObjectsPerRoot = 1 + kSectionsPerRoot;
  RootLog log(kObjectsPerRoot, [&] {
    editor = std::thread([&] {
      Changes changes(Source::LOCAL);
      edit_written = storage->Write(edited, &changes);
    });
    storage->mutex()->AwaitWaitersForTesting(1);
  });
  Storage::Parts parts;
  parts.db = store.db();
  parts.checksum = &checksum;
  parts.observer = &log;
  parts.user_id = "me";
  Storage writer(parts);
  storage = &writer;

  Changes changes(Source::PARTIAL);
  EXPECT_TRUE(writer.WritePayload(payload, &changes));
  editor.join();
  EXPECT_TRUE(edit_written);

  const std::vector<std::string>& roots = log.roots;
  ASSERT_EQ(roots.size(), static_cast<size_t>(kRoots * kObjectsPerRoot + 1));
  // The first root's objects, then the edit.
  EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.begin() + kObjectsPerRoot),
            std::vector<std::string>(kObjectsPerRoot, roots[0]));
  EXPECT_EQ(roots[kObjectsPerRoot], edited.id());
}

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
  Thread* thread = payload.add_threads();
  thread->set_id(ID::NewId(proto::id::THREAD, ""));
  thread->set_title("A long document");
  thread->set_sequence(1);
  thread->set_part_checksum(7);
  for (int j = 0; j < kSections; ++j) {
    Section* section = payload.add_sections();
    section->set_id(ID::NewId(proto::id::SECTION, ""));
    section->set_thread_id(thread->id());
    section->set_sequence(1);
    section->set_part_checksum(100 + j);
  }
  Thread edited;
  edited.set_id(ID::NewId(proto::id::THREAD, ""));
  edited.set_title("Typed here");
  edited.add_dirty(Thread::kTitleFieldNumber);

  // The same payload in a store of its own, with nobody waiting.
  records_test::TestStore alone;
  Checksum alone_checksum(alone.db());
  RootLog quiet(0, [] {});
  Storage::Parts parts;
  parts.db = alone.db();
  parts.checksum = &alone_checksum;
  parts.observer = &quiet;
  parts.user_id = "me";
  {
    Storage writer(parts);
    Changes changes(Source::PARTIAL);
    ASSERT_TRUE(writer.WritePayload(payload, &changes));
  }

  records_test::TestStore store;
  Checksum checksum(store.db());
  Storage* storage = nullptr;
  bool edit_written = false;
  std::thread editor;
  RootLog log(1, [&] {
    editor = std::thread([&] {
      Changes changes(Source::LOCAL);
      edit_written = storage->Write(edited, &changes);
    });
    storage->mutex()->AwaitWaitersForTesting(1);
  });
  parts.db = store.db();
  parts.checksum = &checksum;
  parts.observer = &log;
  Storage writer(parts);
  storage = &writer;
  Changes changes(Source::PARTIAL);
  EXPECT_TRUE(writer.WritePayload(payload, &changes));
  editor.join();
  EXPECT_TRUE(edit_written);

  const std::vector<std::string>& roots = log.roots;
  ASSERT_EQ(roots.size(), static_cast<size_t>(kSections + 2));
  EXPECT_EQ(roots[0], thread->id());
  EXPECT_EQ(roots[1], edited.id());
  EXPECT_EQ(std::vector<std::string>(roots.begin() + 2, roots.end()),
            std::vector<std::string>(kSections, thread->id()));
  EXPECT_EQ(RecordsWithout(store.db(), edited.id()), RecordsWithout(alone.db(), edited.id()));
}

}  // namespace
}  // namespace syncer
