/*
 * Edits and inspects single records in memory, partly through protobuf reflection and partly
 * through the generated accessors. The two mark moves share one merge step that finds its fields
 * by number, so the same code serves different message classes. The chunk helpers fill in or
 * replace ids on a cell chunk. When new ids change its key, only the deletes of the old records go
 * into the caller's batch, and writing the chunk stays with the caller.
 */
#include "syncer/core/records/record_helpers.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <set>
#include <vector>

#include "leveldb/write_batch.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

namespace pb = google::protobuf;

using google::protobuf::FieldDescriptor;

// Null unless the class declares `number` as a repeated int32. Reflection aborts the process when
// a field is read as another type or shape, so this test comes before the calls in MergeMarks.
const FieldDescriptor* MarkField(const pb::Message& message, int number) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  if (field == nullptr || !field->is_repeated() ||
      field->cpp_type() != FieldDescriptor::CPPTYPE_INT32) {
    return nullptr;
  }
  return field;
}

// Empties both mark lists of `message` into one sorted set and writes it to `target`.
void MergeMarks(pb::Message* message, const FieldDescriptor* target) {
  const auto* reflection = message->GetReflection();
  // The set does the sorting and drops repeats, within one list and across both: dirty {7, 4, 7}
  // with pending {4, 1} gives 1, 4, 7.
  std::set<int32_t> marks;
  for (int number : {Type::kDirtyField, Type::kPendingField}) {
    const FieldDescriptor* field = MarkField(*message, number);
    if (field == nullptr) continue;
    for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
      marks.insert(reflection->GetRepeatedInt32(*message, field, i));
    }
    // The target is itself one of the two lists, so both are read and cleared before anything is
    // added. Adding inside the loop could lose marks to a later clear.
    reflection->ClearField(message, field);
  }
  if (target == nullptr) return;
  for (int32_t mark : marks) reflection->AddInt32(message, target, mark);
}

}  // namespace

void MoveDirtyToPending(pb::Message* message) {
  MergeMarks(message, MarkField(*message, Type::kPendingField));
}

bool MovePendingToDirty(pb::Message* message) {
  const FieldDescriptor* pending = MarkField(*message, Type::kPendingField);
  // Tested before the merge, because MergeMarks would rewrite `dirty` even with nothing pending:
  // {5, 2} would come back as {2, 5}.
  if (pending == nullptr || message->GetReflection()->FieldSize(*message, pending) == 0) {
    return false;
  }
  MergeMarks(message, MarkField(*message, Type::kDirtyField));
  return true;
}

void ClearLocalFields(pb::Message* message) {
  const auto* descriptor = message->GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // ClearField handles single and repeated fields alike. The loop covers the fields the class
    // declares, not unknown fields or extensions.
    if (field->number() >= kFirstLocalField) message->GetReflection()->ClearField(message, field);
  }
}

bool AnyCellSection(const CellChunk& chunk, const std::function<bool(const Section&)>& predicate) {
  for (const CellChunk::Row& row : chunk.rows()) {
    for (const CellChunk::Cell& cell : row.cells()) {
      // The first match ends the walk, so a predicate with side effects does not see the cells
      // after it.
      if (predicate(cell.cell_section())) return true;
    }
  }
  return false;
}

bool ChunkHasDirtyCells(const CellChunk& chunk) {
  const Type& cell_type = Type::Get(proto::id::CELL_SECTION);
  return AnyCellSection(chunk, [&](const Section& section) {
    return cell_type.is_dirty(section) || cell_type.is_pending(section);
  });
}

std::string GetCellRowId(const Section& section) {
  // The count must be exactly two. With one parent, or three, the parents are ignored and the row
  // comes from the id.
  if (section.parents().ids_size() == 2) return section.parents().ids(0);
  return ID::GetRowId(section.id());
}

std::string GetCellColId(const Section& section) {
  if (section.parents().ids_size() == 2) return section.parents().ids(1);
  return ID::GetColId(section.id());
}

std::string PositionPath(const Section* section, const std::map<std::string, Section*>& sections) {
  if (section == nullptr) return std::string();
  if (section->parents().ids_size() == 0) return section->position();

  // Positions are gathered from the section outwards and reversed at the end.
  std::vector<std::string> positions = {section->position()};
  std::set<const Section*> visited = {section};
  const Section* current = section;
  while (current->parents().ids_size() > 0) {
    const auto& ids = current->parents().ids();
    // The parents after the first are listed outermost first, so going backwards keeps the
    // inner-to-outer order. For c with parents [A, B] the list grows c, b, a and the path reads
    // a-b-c.
    for (int i = ids.size() - 1; i >= 1; --i) {
      const auto parent = sections.find(ids.Get(i));
      if (parent != sections.end() && parent->second != nullptr) {
        positions.push_back(parent->second->position());
      }
    }
    const auto container = sections.find(ids.Get(0));
    if (container == sections.end() || container->second == nullptr) break;
    current = container->second;
    // A cycle of parents, which only a damaged record can make, ends the walk.
    if (!visited.insert(current).second) break;
    // Added only after the visited test, so a section met a second time does not repeat its
    // position.
    positions.push_back(current->position());
  }

  std::string path;
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    // Leading empty positions leave no dash, but one further in does: "", "b" gives "b", while
    // "a", "", "b" gives "a--b".
    if (!path.empty()) path += '-';
    path += *it;
  }
  return path;
}

bool InitializeChunk(const std::string& thread_id, const std::string& document_id,
                     const std::string& container_id, const std::string& row_id, CellChunk* chunk) {
  // Only empty ids are filled; one already set stays, even if it differs from the argument. This
  // happens before the row check, so the chunk may have changed when the result is false.
  if (chunk->thread_id().empty()) chunk->set_thread_id(thread_id);
  if (chunk->document_id().empty()) chunk->set_document_id(document_id);
  if (chunk->container_id().empty() && !container_id.empty()) chunk->set_container_id(container_id);
  if (chunk->rows_size() == 0) {
    chunk->add_rows()->set_row_id(row_id);
    return true;
  }
  const std::string& stored = chunk->rows(0).row_id();
  // Passes when the ids are equal or exactly one of them is temporary. Two different server ids
  // fail, and so do two different temporary ones. The stored row id is left as it is.
  if (stored == row_id || ID::IsTempId(stored) != ID::IsTempId(row_id)) return true;
  LOG(ERROR) << "Found unexpected row mismatch " << stored << " " << row_id;
  return false;
}

bool ResolveChunkTempIds(const std::string& thread_id, const std::string& document_id,
                         const std::string& row_id, CellChunk* chunk, leveldb::WriteBatch* batch) {
  // A chunk is stored under its first row; one without rows has nothing to resolve.
  if (chunk->rows_size() == 0) {
    LOG(ERROR) << "Cell chunk of " << chunk->thread_id() << " has no row";
    return false;
  }
  // Copies, not references: the setters below overwrite these fields, and the deletes still need
  // the old values.
  const std::string old_thread_id = chunk->thread_id();
  const std::string old_row_id = chunk->rows(0).row_id();
  bool changed = false;
  bool moved = false;
  // The document id is no part of the chunk's key, so replacing it changes the chunk without
  // moving it.
  if (ID::IsTempId(chunk->document_id()) && chunk->document_id() != document_id) {
    chunk->set_document_id(document_id);
    changed = true;
  }
  if (ID::IsTempId(old_thread_id) && old_thread_id != thread_id) {
    chunk->set_thread_id(thread_id);
    changed = moved = true;
  }
  if (ID::IsTempId(old_row_id) && old_row_id != row_id) {
    chunk->mutable_rows(0)->set_row_id(row_id);
    changed = moved = true;
  }
  // Both old ids go into the keys even when only one was replaced, since the records lie under the
  // old pair.
  if (moved) {
    batch->Delete(ChunkKey(old_thread_id, old_row_id));
    batch->Delete(DirtyChunkKey(old_thread_id, old_row_id));
  }
  return changed;
}

}  // namespace syncer
