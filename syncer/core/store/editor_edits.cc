// Edits from the document editor: each section merged into its stored copy with the fields the
// editor set marked dirty, spreadsheet cells merged into their row chunks, one commit for all.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/records/section_rules.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace pb = google::protobuf;

namespace {

// A personal document's thread moves up in the inbox when edited, at most this often.
constexpr int64_t kInboxBumpInterval = int64_t{86400} * 1000000;

// The shortest id of a stored section.
constexpr size_t kMinSectionIdLength = 11;

bool IgnoredField(int number) {
  return std::find(kMergeIgnoredSectionFields.begin(), kMergeIgnoredSectionFields.end(), number) !=
         kMergeIgnoredSectionFields.end();
}

// Why a merged section cannot be stored; empty when it can.
std::string RefusalOf(const Section& local, bool is_cell) {
  if (local.dirty_size() == 0) return "CHECK failed: local.dirty_size() > 0";
  if (local.id().size() < kMinSectionIdLength) return "CHECK failed: local.id().size() >= 11";
  if (!is_cell && ID::Type(local.id()) != proto::id::SECTION) {
    return "CHECK failed: ID::Type(local.id()) == proto::id::SECTION";
  }
  if (is_cell && ID::Type(local.id()) != proto::id::CELL_SECTION) {
    return "CHECK failed: ID::Type(local.id()) == proto::id::CELL_SECTION";
  }
  return "";
}

// Would merging `input` give a section that cannot be stored? Checked before anything is
// merged, so that a refused cell leaves its chunk as it was.
std::string RefusalOfInput(const Section& input, const Section& local, bool exists, bool is_cell) {
  Section merged = local;
  Section copy = input;
  copy.clear_dirty();
  copy.clear_pending();
  std::vector<const pb::FieldDescriptor*> fields;
  copy.GetReflection()->ListFields(copy, &fields);
  bool sets_something = false;
  for (const pb::FieldDescriptor* field : fields) {
    if (!IgnoredField(field->number())) sets_something = true;
  }
  if (exists && !sets_something) return "";  // Nothing to write, nothing to refuse.
  if (sets_something && merged.dirty_size() == 0) merged.add_dirty(0);
  if (!merged.has_id()) merged.set_id(copy.id());
  return RefusalOf(merged, is_cell);
}

}  // namespace

bool Storage::MergeEditorSections(const std::string& thread_id, const std::string& document_id,
                                  Section& input, Section& local, bool exists, bool is_cell) {
  const std::string refusal = RefusalOfInput(input, local, exists, is_cell);
  if (!refusal.empty()) {
    LOG(ERROR) << refusal;
    return false;
  }
  input.clear_dirty();
  input.clear_pending();
  if (local.sequence() > 0) {
    if (input.sequence() == local.sequence()) {
      input.clear_sequence();
    } else if (input.sequence() > local.sequence()) {
      LOG(ERROR) << "SERIOUS ERROR: Input section has a _greater_ sequence "
                 << "number than the local DB. This should not be possible."
                 << " id=" << input.id() << " local=" << local.sequence()
                 << " input=" << input.sequence();
    } else if (!local.has_merged_state()) {
      const pb::EnumValueDescriptor* source =
          Source_Type_descriptor()->FindValueByNumber(local.source());
      LOG(ERROR) << "BUG: Sequence number skip-ahead race condition when "
                 << "saving section, but local section has source "
                 << (source != nullptr ? source->name() : "")
                 << " and is missing merged_state(). This will result in "
                 << "duplicated data.";
    } else if (local.merged_state() == MergedState::LOCAL ||
               local.merged_state() == MergedState::MERGED_FROM_LOCAL) {
      input.clear_sequence();
    } else if (local.merged_state() == MergedState::NETWORK) {
      LOG(INFO) << "Three-way merge failed, and client is editing an "
                << "earlier version of the section. Data will be "
                << "duplicated in some cases."
                << " id=" << input.id() << " local=" << local.sequence()
                << " input=" << input.sequence();
    }
  }
  std::vector<const pb::FieldDescriptor*> fields;
  input.GetReflection()->ListFields(input, &fields);
  std::set<int> dirty(local.dirty().begin(), local.dirty().end());
  bool edits = false;
  for (const pb::FieldDescriptor* field : fields) {
    if (IgnoredField(field->number())) continue;
    edits = true;
    if (dirty.insert(field->number()).second) local.add_dirty(field->number());
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      local.GetReflection()->ClearField(&local, field);
    }
  }
  if (exists && !edits) return false;
  if (local.has_id()) input.clear_id();
  local.MergeFrom(input);
  local.set_merged_state(MergedState::LOCAL);
  const int64_t now = clock_->NowMicros();
  if (!exists) {
    local.clear_sequence();
    if (!is_cell) {
      // The thread is a section's root: the upload's typing delay looks up who else is present
      // by it.
      local.set_root_id(thread_id);
      local.set_thread_id(thread_id);
      local.set_document_id(document_id);
    }
    local.set_created_usec(now);
  }
  local.set_updated_usec(now);
  return true;
}

bool Storage::AddPositionUpdates(const std::string& document_id,
                                 std::vector<std::shared_ptr<Section>>& sections,
                                 std::vector<std::shared_ptr<Section>>& stored_sections) {
  const uint64_t failed_reads = FailedReadsOnThisThread();
  const Index index(db_);
  const std::string list = "Section/" + document_id;
  std::map<std::string, Section*> by_id;
  std::set<std::string> tried;
  // Reads a stored section of the document once; null when it is not one or cannot be read.
  // A section is one of the document's when the document's list holds it, and the list holds
  // it under the position path it was stored with: one point read of that entry answers, where
  // walking the list would cost every keystroke as much as the document is long.
  // `listed`: the id comes from that list.
  const auto load = [&](const std::string& id, bool listed) -> Section* {
    if (!tried.insert(id).second) {
      const auto found = by_id.find(id);
      return found != by_id.end() ? found->second : nullptr;
    }
    // The list holds sections only, and a parent id of another kind is not read as one.
    if (!listed && ID::Type(id) != proto::id::SECTION) return nullptr;
    auto stored = std::make_shared<Section>();
    const ReadResult read = reader_.Lookup(id, stored.get(), true);
    if (read != ReadResult::kFound) {
      if (listed || read == ReadResult::kFailed) LOG(ERROR) << "Cannot read section " << id;
      return nullptr;
    }
    if (!listed && !index.HasEntry(list, stored->position_path(), id)) return nullptr;
    stored_sections.push_back(stored);
    by_id.emplace(id, stored.get());
    return stored.get();
  };

  // A moved container changes the paths of sections that the editor did not send, so then every
  // stored section of the document is needed; otherwise only the sent ones and their ancestors
  // are.
  bool container_touched = false;
  for (const auto& p : sections) {
    const Section* stored = load(p->id(), false);
    if (stored != nullptr && IsContainerSectionType(stored->type())) container_touched = true;
  }
  if (container_touched) {
    std::vector<std::string> section_ids;
    if (!index.Read(list, &section_ids)) return false;
    for (const std::string& id : section_ids) load(id, true);
  }

  std::set<std::string> touched_containers;
  std::set<std::string> sent;
  for (const auto& p : sections) {
    const auto found = by_id.find(p->id());
    if (found == by_id.end()) {
      by_id.emplace(p->id(), p.get());
    } else {
      Section* stored = found->second;
      if (IsContainerSectionType(stored->type())) {
        touched_containers.insert(p->parents().ids_size() > 0 ? p->parents().container_id()
                                                              : p->id());
      }
      if (!p->position().empty()) stored->set_position(p->position());
      if (p->parents().ids_size() > 0) {
        *stored->mutable_parents()->mutable_ids() = p->parents().ids();
      }
    }
    sent.insert(p->id());
  }
  if (!container_touched) {
    // The ancestors of the sent sections, through every parent id a path may use.
    std::vector<const Section*> pending;
    for (const auto& p : sections) pending.push_back(p.get());
    std::set<const Section*> walked;
    while (!pending.empty()) {
      const Section* section = pending.back();
      pending.pop_back();
      if (!walked.insert(section).second) continue;
      for (const std::string& parent : section->parents().ids()) {
        const auto present = by_id.find(parent);
        const Section* next = present != by_id.end() ? present->second : load(parent, false);
        if (next != nullptr) pending.push_back(next);
      }
    }
  }
  // A section that could not be read passed for one that is not stored.
  if (FailedReadsOnThisThread() != failed_reads) return false;
  for (const auto& p : sections) p->set_position_path(PositionPath(p.get(), by_id));
  if (touched_containers.empty()) return true;
  for (const auto& s : stored_sections) {
    if (sent.count(s->id()) > 0 || s->parents().ids_size() == 0 ||
        touched_containers.count(s->parents().container_id()) == 0) {
      continue;
    }
    s->set_position_path(PositionPath(s.get(), by_id));
    auto update = std::make_shared<Section>();
    update->set_id(s->id());
    update->set_sequence(s->sequence());
    update->set_position_path(s->position_path());
    sections.push_back(update);
  }
  return true;
}

bool Storage::UpdateEditorCellRow(const std::string& thread_id, const std::string& document_id,
                                  const std::string& row_id,
                                  const std::vector<const Section*>& cells,
                                  std::vector<std::shared_ptr<CellChunk>>* chunks) {
  std::set<std::string> temp_columns;
  for (const Section* cell : cells) {
    const std::string column = GetCellColId(*cell);
    if (ID::IsTempId(column)) temp_columns.insert(column);
  }
  std::map<std::string, std::string> temp_ids;  // real column id -> temporary one
  for (const std::string& column : temp_columns) {
    std::string real;
    const leveldb::Status status = db_->Get(db::ReadOptions(), TempIdKey(column), &real);
    if (status.ok()) {
      temp_ids[real] = column;
    } else if (!status.IsNotFound()) {
      LOG(ERROR) << "Could not read the temporary id " << column << ": " << status.ToString();
      return false;
    }
  }
  // Cells that cannot be stored are left out before the chunk is touched.
  std::vector<const Section*> accepted;
  bool all_accepted = true;
  for (const Section* cell : cells) {
    // Whether the cell is stored is known only in the merge, which refuses a new one that
    // carries nothing but its id.
    const std::string refusal = RefusalOfInput(*cell, Section(), true, true);
    if (refusal.empty()) {
      accepted.push_back(cell);
    } else {
      LOG(ERROR) << refusal;
      all_accepted = false;
    }
  }
  if (accepted.empty()) return all_accepted;
  bool changed = false;
  // New cells that the merge refused: the empty cells appended for them leave the chunk.
  std::set<const Section*> refused;
  leveldb::WriteBatch scratch;
  db::WriteView view(db_, &scratch);
  const CellMerge merged = MergeCellChunk(
      view, thread_id, document_id, "", row_id, accepted, temp_ids, true,
      [&](const Section& incoming, Section* cell) {
        Section copy = incoming;
        if (MergeEditorSections(thread_id, document_id, copy, *cell, true, true)) changed = true;
      },
      [&](const Section& incoming, Section* cell) {
        Section copy = incoming;
        if (MergeEditorSections(thread_id, document_id, copy, *cell, false, true)) {
          changed = true;
        } else {
          refused.insert(cell);
          all_accepted = false;
        }
      },
      [&](CellChunk* chunk) {
        auto* row_cells = chunk->mutable_rows(0)->mutable_cells();
        for (int i = row_cells->size() - 1; i >= 0; --i) {
          if (refused.count(&row_cells->Get(i).cell_section()) > 0) row_cells->DeleteSubrange(i, 1);
        }
        if (changed) chunks->push_back(std::make_shared<CellChunk>(*chunk));
      });
  return merged == CellMerge::kMerged && all_accepted;
}

bool Storage::UpdateFromEditor(const std::string& thread_id, const std::string& document_id,
                               const DocumentData& document, Changes* changes,
                               const proto::rollouts::RolloutState& rollout_state) {
  Lock lock(&mutex_);
  bool all_stored = true;
  std::vector<std::shared_ptr<Section>> sections;
  std::map<std::string, std::vector<const Section*>> rows;
  for (const Section& section : document.sections()) {
    if (ID::Type(section.id()) != proto::id::CELL_SECTION) {
      sections.push_back(std::make_shared<Section>(section));
    } else if (thread_id.empty()) {
      // Its chunk could be neither keyed nor uploaded.
      LOG(ERROR) << "Refusing the cell " << section.id() << ": no thread id";
      all_stored = false;
    } else {
      rows[GetCellRowId(section)].push_back(&section);
    }
  }
  std::vector<std::shared_ptr<Section>> stored_copies;
  if (rollout_state.syncer_position_path_update() &&
      !AddPositionUpdates(document_id, sections, stored_copies)) {
    return false;
  }
  std::vector<std::shared_ptr<Section>> merged;
  for (const auto& section : sections) {
    auto stored = std::make_shared<Section>();
    const ReadResult read = reader_.Lookup(section->id(), stored.get(), true);
    if (read == ReadResult::kFailed) return false;
    Section copy = *section;
    if (!RefusalOfInput(copy, *stored, read == ReadResult::kFound, false).empty()) {
      all_stored = false;
    }
    if (MergeEditorSections(thread_id, document_id, copy, *stored, read == ReadResult::kFound,
                            false)) {
      merged.push_back(stored);
    }
  }
  std::vector<std::shared_ptr<CellChunk>> chunks;
  for (const auto& [row_id, cells] : rows) {
    if (!UpdateEditorCellRow(thread_id, document_id, row_id, cells, &chunks)) all_stored = false;
  }
  if (merged.empty() && chunks.empty()) return all_stored;

  std::vector<const pb::Message*> objects;
  for (const auto& section : merged) objects.push_back(section.get());
  syncer::Thread thread;
  if (Read(thread_id, &thread, true) && thread.personal() &&
      thread.inbox_position() < clock_->NowMicros() - kInboxBumpInterval) {
    thread.set_inbox_position(clock_->NowMicros());
    thread.add_dirty(syncer::Thread::kInboxPositionFieldNumber);
    objects.push_back(&thread);
  }
  std::vector<const CellChunk*> chunk_list;
  for (const auto& chunk : chunks) chunk_list.push_back(chunk.get());
  leveldb::WriteBatch batch;
  return WriteObjects(objects, chunk_list, &batch, changes) && all_stored;
}

}  // namespace syncer
