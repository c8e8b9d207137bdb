#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/checksum/checksum.h"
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

}  // namespace
}  // namespace syncer
