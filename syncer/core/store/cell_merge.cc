// Matching the incoming cell sections of one spreadsheet row against the stored chunk of that
// row. The callers decide what happens to each cell and to the chunk.
#include <map>
#include <set>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// Reads the chunk of (thread, row) as `batch` leaves it.
ReadResult ReadChunk(const db::WriteView& batch, const std::string& thread_id,
                     const std::string& row_id, CellChunk* chunk) {
  std::string value;
  const leveldb::Status status = batch.Get(ChunkKey(thread_id, row_id), &value);
  if (status.IsNotFound()) return ReadResult::kNotFound;
  if (!status.ok()) {
    LOG(ERROR) << "DB read error for the chunk of " << thread_id << "/" << row_id << ": "
               << status.ToString();
    return ReadResult::kFailed;
  }
  chunk->ParsePartialFromString(value);
  return ReadResult::kFound;
}

}  // namespace

Storage::CellMerge Storage::MergeCellChunk(
    const db::WriteView& batch, const std::string& thread_id, const std::string& document_id,
    const std::string& spreadsheet_id, const std::string& row_id,
    const std::vector<const Section*>& cells, const std::map<std::string, std::string>& temp_ids,
    bool resolve_temp_ids, const CellCallback& on_existing_cell, const CellCallback& on_new_cell,
    const ChunkCallback& on_chunk) const {
  std::map<std::string, std::string> real_ids;  // temp id -> real id
  for (const auto& [real, temp] : temp_ids) real_ids[temp] = real;
  std::map<std::string, const Section*> by_column;
  for (const Section* cell : cells) by_column[GetCellColId(*cell)] = cell;

  CellChunk chunk;
  ReadResult found = ReadChunk(batch, thread_id, row_id, &chunk);
  if (found == ReadResult::kNotFound && resolve_temp_ids) {
    found = reader_.LookupCellChunk(thread_id, row_id, &chunk, true);
  }
  if (found == ReadResult::kNotFound && !temp_ids.empty() && !ID::IsTempId(thread_id) &&
      !ID::IsTempId(row_id)) {
    const auto temp_row = temp_ids.find(row_id);
    const auto temp_thread = temp_ids.find(thread_id);
    if (temp_row != temp_ids.end()) {
      found = ReadChunk(batch, thread_id, temp_row->second, &chunk);
      if (found == ReadResult::kNotFound && temp_thread != temp_ids.end()) {
        found = ReadChunk(batch, temp_thread->second, temp_row->second, &chunk);
      }
    } else if (temp_thread != temp_ids.end()) {
      found = ReadChunk(batch, temp_thread->second, row_id, &chunk);
    }
  }
  if (found == ReadResult::kFailed) return CellMerge::kReadFailed;
  if (found == ReadResult::kNotFound) chunk.Clear();
  if (!InitializeChunk(thread_id, document_id, spreadsheet_id, row_id, &chunk)) {
    return CellMerge::kRowMismatch;
  }

  std::set<std::string> handled;
  for (CellChunk::Cell& cell : *chunk.mutable_rows(0)->mutable_cells()) {
    const std::string column = cell.col_id();
    const auto direct = by_column.find(column);
    if (direct != by_column.end()) {
      handled.insert(column);
      on_existing_cell(*direct->second, cell.mutable_cell_section());
      continue;
    }
    // A cell stored under a column's temporary id that the incoming section names by its real id.
    if (const auto real = real_ids.find(column); real != real_ids.end()) {
      if (const auto named = by_column.find(real->second); named != by_column.end()) {
        handled.insert(real->second);
        cell.set_col_id(real->second);
        on_existing_cell(*named->second, cell.mutable_cell_section());
        continue;
      }
    }
    // A cell stored under a real id that the incoming section still names by its temporary id.
    if (const auto temp = temp_ids.find(column); temp != temp_ids.end()) {
      if (const auto named = by_column.find(temp->second); named != by_column.end()) {
        handled.insert(temp->second);
        on_existing_cell(*named->second, cell.mutable_cell_section());
      }
    }
  }
  for (const auto& [column, section] : by_column) {
    if (handled.count(column) > 0) continue;
    CellChunk::Cell* cell = chunk.mutable_rows(0)->add_cells();
    cell->set_col_id(column);
    on_new_cell(*section, cell->mutable_cell_section());
  }
  on_chunk(&chunk);
  return CellMerge::kMerged;
}

}  // namespace syncer
