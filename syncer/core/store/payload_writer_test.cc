#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/storage_test_util.h"

namespace syncer {
namespace {

using store_test::TestStorage;

// `count` new sections of the thread, each of sequence 1 and its own part checksum (1, 2...).
Payload SectionsOf(const std::string& thread_id, int count) {
  Payload payload;
  for (int i = 0; i < count; ++i) {
    syncer::Section* section = payload.add_sections();
    section->set_id(ID::NewId(proto::id::SECTION, ""));
    section->set_thread_id(thread_id);
    section->set_sequence(1);
    section->set_part_checksum(i + 1);
  }
  return payload;
}

// A stored chunk that holds another row than its key names is logged and left alone; the rest of
// the payload is written, so that the answer is not refused again and again.
TEST(PayloadWriterTest, AChunkOfAnotherRowIsLeftAndThePayloadGoesOn) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const Payload sections = SectionsOf(thread_id, 4);
  std::vector<std::string> ids;
  for (const syncer::Section& section : sections.sections()) ids.push_back(section.id());
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(t.storage().WritePayload(sections, &changes));
  const std::string& clashing = ids[0];
  const std::string& other_row = ids[1];
  const std::string& good_row = ids[2];
  const std::string& column = ids[3];
  CellChunk stored;
  stored.set_thread_id(thread_id);
  stored.add_rows()->set_row_id(other_row);
  t.db().Put(ChunkKey(thread_id, clashing), stored.SerializeAsString());

  Payload cells;
  auto* entry = cells.add_document_cell_sections();
  entry->set_thread_id(thread_id);
  entry->set_document_id("doc");
  for (const std::string& row : {clashing, good_row}) {
    syncer::Section* cell = entry->add_cell_sections();
    cell->set_id("s:" + row + ";" + column);
    cell->mutable_parents()->add_ids(row);
    cell->mutable_parents()->add_ids(column);
    cell->set_sequence(1);
    cell->set_part_checksum(9);
  }
  records_test::LogCapture log;
  EXPECT_TRUE(t.storage().WritePayload(cells, &changes));
  EXPECT_EQ(
      log.Lines(LogMessage::ERROR),
      std::vector<std::string>{"Found unexpected row mismatch " + other_row + " " + clashing});
  EXPECT_EQ(t.Dump(ChunkKey(thread_id, clashing)).begin()->second, stored.SerializeAsString());
  CellChunk written;
  ASSERT_TRUE(t.storage().ReadCellChunk(&written, false, thread_id, good_row));
  ASSERT_EQ(written.rows(0).cells_size(), 1);
  EXPECT_EQ(written.rows(0).cells(0).col_id(), column);
}

// The store skips its reads ahead of keys that it never wrote: a record put by any other path
// since it opened (a raw put here) is read all the same, and a download's older copy leaves it.
TEST(PayloadWriterTest, ADownloadReadsARecordThatAnotherPathWroteSinceTheStoreOpened) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  // Enough objects of one root for a walk ahead of them.
  const Payload page = SectionsOf(thread_id, 12);
  syncer::Section newer = page.sections(5);
  newer.set_sequence(7);
  newer.set_part_checksum(99);
  t.db().Put(ObjectKey(newer.id()), newer.SerializeAsString());
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(t.storage().WritePayload(page, &changes));
  EXPECT_EQ(t.Dump(ObjectKey(newer.id())).begin()->second, newer.SerializeAsString());
  syncer::Section written;
  ASSERT_TRUE(written.ParseFromString(t.Dump(ObjectKey(page.sections(6).id())).begin()->second));
  EXPECT_EQ(written.part_checksum(), 7);
}

// A page of a root starts from the root's checksums as the last page's run left them only while
// the store took no other write: a root checksum rewritten in between (a raw put here, as the
// checksum loop's own writes) is what the next page folds into.
TEST(PayloadWriterTest, ALaterPageFoldsIntoTheRootChecksumThatAnotherWriteLeft) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(t.storage().WritePayload(SectionsOf(thread_id, 12), &changes));
  constexpr uint64_t kRewritten = 0x5eed;
  ChecksumValue rewritten;
  rewritten.set_hash(kRewritten);
  t.db().Put(ChecksumRootKey(thread_id), rewritten.SerializeAsString());

  ASSERT_TRUE(t.storage().WritePayload(SectionsOf(thread_id, 12), &changes));
  uint64_t folded = kRewritten;
  for (uint64_t part = 1; part <= 12; ++part) folded ^= part;
  ChecksumValue root;
  ASSERT_TRUE(root.ParseFromString(t.Dump(ChecksumRootKey(thread_id)).begin()->second));
  EXPECT_EQ(root.hash(), folded);
}

// Told of each contact, reads its user's name through the write's view and again from the store
// alone: the two must agree, whatever the run of commits has learned and written before.
class ContactUserNames final : public WriteObserver {
 public:
  void set_store(const StoreReader* store) { store_ = store; }

  void ObjectWritten(const Type&, const google::protobuf::Message& object,
                     const db::WriteView* view, Changes*) override {
    const auto* contact = MessageAs<Contact>(object);
    if (contact == nullptr) return;
    User through_view;
    User stored;
    const bool found = store_->Read(contact->user_id(), &through_view, false, view);
    const bool found_stored = store_->Read(contact->user_id(), &stored, false);
    names.emplace_back(found ? through_view.name() : "(none)",
                       found_stored ? stored.name() : "(none)");
  }
  void KindsWritten(const std::set<int>&, Changes*) override {}

  // Through the view, and from the store.
  std::vector<std::pair<std::string, std::string>> names;

 private:
  const StoreReader* store_ = nullptr;
};

// An observer's reads through the write see the users that the same run of commits read and
// then renamed, and a user that is not stored, as the store holds them.
TEST(PayloadWriterTest, AnObserverReadsThroughTheWriteWhatTheStoreHolds) {
  TestStorage t;
  constexpr int kPeople = 12;  // Small roots enough for a walk.
  std::vector<User> users;
  Payload first;
  for (int i = 0; i < kPeople; ++i) {
    User& user = users.emplace_back();
    user.set_id(ID::NewId(proto::id::USER, "aaaA"));  // Before the contacts, in root order.
    user.set_name("old " + std::to_string(i));
    user.set_sequence(1);
    *first.add_users() = user;
  }
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(t.storage().WritePayload(first, &changes));

  Payload second;
  for (int i = 0; i < kPeople; ++i) {
    User renamed = users[i];
    renamed.set_name("new " + std::to_string(i));
    renamed.set_sequence(2);
    *second.add_users() = renamed;
    Contact* contact = second.add_contacts();
    contact->set_id(ID::NewId(proto::id::CONTACT, "bbbA"));
    contact->set_user_id(users[i].id());
    contact->set_sequence(1);
  }
  Contact* stranger = second.add_contacts();
  stranger->set_id(ID::NewId(proto::id::CONTACT, "bbbA"));
  stranger->set_user_id(ID::NewId(proto::id::USER, "aaaA"));
  stranger->set_sequence(1);

  ContactUserNames observer;
  Storage storage(t.ObservedParts(&observer));
  observer.set_store(&storage.reader());
  ASSERT_TRUE(storage.WritePayload(second, &changes));
  ASSERT_EQ(observer.names.size(), size_t{kPeople + 1});
  std::set<std::string> seen;
  for (const auto& [through_view, stored] : observer.names) {
    EXPECT_EQ(through_view, stored);
    seen.insert(through_view);
  }
  std::set<std::string> expected = {"(none)"};
  for (int i = 0; i < kPeople; ++i) expected.insert("new " + std::to_string(i));
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace syncer
