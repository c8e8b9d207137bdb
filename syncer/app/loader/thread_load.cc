// Opening a thread, the heaviest load: the thread, its document with the sections to draw, the
// element configurations and the first spreadsheet rows' cells, a window of messages with their
// replies, the members, the folders the thread is filed in and its signals.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/app/loader/js_syncer_loader.h"
#include "syncer/app/loader/record_of.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"

namespace syncer {
namespace {

// The spreadsheet rows whose cells come with the thread; the window asks for the others with
// cell-section loads as they scroll into view.
constexpr size_t kTableRowsWithCells = 100;
// Messages shown on each side of the one the window opens at, and the newest shown when it
// opens at none: one screen either way.
constexpr int64_t kMessageWindowHalfWidth = 30;
constexpr int64_t kNewestMessages = 30;
// How many of a channel's newest messages are read to find the newest one the user has seen;
// further back, the channel opens at its newest messages, so a long unread stretch costs no
// more reads than this.
constexpr int64_t kChannelSearchDepth = 76;
// The newest replies that come with a message that has replies.
constexpr int64_t kAnnotationReplies = 5;

double MillisecondsSince(int64_t start_usec) { return (timestamp() - start_usec) / 1000.0; }

}  // namespace

void JsSyncerLoader::LoadThread(const LoadData_Request_BulkLoad& bulk_load) {
  const int64_t start = timestamp();
  const std::string& thread_id = bulk_load.arg0();
  // A thread that is not stored reads as a thread with no field set: no document, no channel.
  const Thread& thread = RecordOf<Thread>(LoadObject(thread_id, false), thread_id);
  if (!thread.document_id().empty()) LoadDocumentSections(thread.id(), thread.document_id());
  // A phone loads the messages on its own.
  if (!bulk_load.mobile()) {
    LoadMessages(thread_id, bulk_load.arg1(),
                 thread.thread_class() == proto::threads::ThreadEnum::CHANNEL,
                 thread.seen_message_sequence());
  }
  LoadIndex("ThreadMember/" + thread_id, false);
  if (const LoadData_Response_Index* links = LoadIndex("FolderObject/object/" + thread_id, false)) {
    for (const LoadData_Response_Index_Entry& entry : links->entries()) {
      const FolderObject& link =
          RecordOf<FolderObject>(LoadObject(entry.object_id(), false), entry.object_id());
      if (!link.folder_id().empty()) LoadObject(link.folder_id(), false);
    }
  }
  LoadIndex("Signal/thread/" + thread_id, false);
  LOG(INFO) << "LoadThread: " << thread_id << " completed in " << MillisecondsSince(start) << "ms.";
}

void JsSyncerLoader::LoadDocumentSections(const std::string& thread_id,
                                          const std::string& document_id) {
  const Document& document = RecordOf<Document>(LoadObject(document_id, false), document_id);
  // Only a document in the newer format keeps its spreadsheet cells in chunks.
  const bool chunked_cells = document.has_10x_format();
  std::set<std::string> element_config_ids;
  // Table id to its tab position, pointing into the table's record in the response.
  std::map<std::string, const std::string*> tab_positions;
  std::vector<const Section*> rows;

  if (const LoadData_Response_Index* sections = LoadIndex("Section/" + document_id, false)) {
    std::vector<std::string> ids;
    ids.reserve(sections->entries_size());
    for (const LoadData_Response_Index_Entry& entry : sections->entries()) {
      ids.push_back(entry.object_id());
    }
    // Counts towards a phone's limit; a deferred section brings nothing here.
    const std::vector<google::protobuf::Message*> records = LoadObjects(ids, true);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (records[i] == nullptr) continue;
      const Section& section = RecordOf<Section>(records[i], ids[i]);
      switch (section.type()) {
        case proto::section::Section::ELEMENT_BODY_TYPE:
          if (!section.content().element_body().element_config_id().empty()) {
            element_config_ids.insert(section.content().element_body().element_config_id());
          }
          break;
        case proto::section::Section::TABLE_BODY_TYPE:
          if (chunked_cells && section.content().table_body().has_tab_position()) {
            tab_positions[section.id()] = &section.content().table_body().tab_position();
          }
          break;
        case proto::section::Section::TABLE_ROW_TYPE:
          if (chunked_cells) rows.push_back(&section);
          break;
        default:
          break;
      }
    }
  }

  if (chunked_cells) {
    if (document.miniapp_mode().type() == proto::threads::MiniAppMode::SPREADSHEET) {
      // A spreadsheet shows its tabs in tab order, so the first rows are those of the first tabs.
      // A table without a tab position comes first; rows of one table keep their list order.
      static const std::string kNoTabPosition;
      std::vector<std::pair<const std::string*, const Section*>> keyed;
      keyed.reserve(rows.size());
      for (const Section* row : rows) {
        const auto tab = tab_positions.find(row->parents().container_id());
        keyed.emplace_back(tab == tab_positions.end() ? &kNoTabPosition : tab->second, row);
      }
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
    }
    std::map<std::string, std::vector<std::string>> rows_by_table;
    for (size_t i = 0; i < std::min(rows.size(), kTableRowsWithCells); ++i) {
      rows_by_table[rows[i]->parents().container_id()].push_back(rows[i]->id());
    }
    for (const auto& [table_id, row_ids] : rows_by_table) {
      LoadCellSections(document_id, thread_id, table_id, row_ids, {});
    }
  }
  for (const std::string& id : element_config_ids) LoadElementConfig(id);
}

void JsSyncerLoader::LoadMessages(const std::string& thread_id,
                                  const std::string& target_message_id, bool channel,
                                  int64_t seen_message_sequence) {
  const LoadData_Response_Index* list = LoadIndex("Message/" + thread_id, false);
  if (list == nullptr) return;
  // Oldest first.
  const auto& entries = list->entries();
  const int64_t n = entries.size();
  int64_t lo = n - kNewestMessages;
  int64_t hi = n - 1;
  const auto center_on = [&](int64_t i) {
    lo = i - kMessageWindowHalfWidth;
    hi = std::min(i + kMessageWindowHalfWidth, n - 1);
  };
  if (!target_message_id.empty()) {
    for (int64_t i = 0; i < n; ++i) {
      if (entries[i].object_id() == target_message_id) {
        center_on(i);
        break;
      }
    }
  } else if (channel) {
    // Read aside, not into the response: only the window's messages go to the window.
    Message scratch;
    for (int64_t j = n - 1; j >= 0 && n - j - 1 < kChannelSearchDepth; --j) {
      scratch.Clear();
      // A message that cannot be read tells nothing of what the user has seen.
      if (!database_->LoadObject(entries[j].object_id(), &scratch, true)) continue;
      if (scratch.sent_sequence() <= seen_message_sequence) {
        center_on(j);
        break;
      }
    }
  }
  for (int64_t i = hi; i >= std::max<int64_t>(lo, 0); --i)
    LoadObject(entries[i].object_id(), false);
  LoadMessageAnnotations();
}

void JsSyncerLoader::LoadMessageAnnotations() {
  if (!response_->has_objects()) return;
  // Ordered, so that the lists come in the same order for the same messages.
  std::set<std::string> last_of_annotation;
  std::set<std::string> with_replies;
  for (const Message& message : response_->objects().messages()) {
    if (message.has_replies()) {
      with_replies.insert(message.id());
    } else if (message.has_annotation() && !message.annotation().id().empty() &&
               message.annotation().is_last_for_annotation()) {
      last_of_annotation.insert(message.annotation().id());
    }
  }
  for (const std::string& id : last_of_annotation) LoadIndex("Message/annotation/" + id, false);
  for (const std::string& id : with_replies) {
    const LoadData_Response_Index* replies = LoadIndex("Message/annotation/" + id, false);
    if (replies == nullptr) continue;
    const int64_t n = replies->entries_size();
    for (int64_t i = n - 1; i >= std::max<int64_t>(n - kAnnotationReplies, 0); --i) {
      LoadObject(replies->entries(i).object_id(), false);
    }
  }
}

void JsSyncerLoader::LoadCellSections(const std::string& document_id, const std::string& thread_id,
                                      const std::string& spreadsheet_id,
                                      const std::vector<std::string>& row_ids,
                                      const std::set<std::string>& col_ids) {
  const int64_t start = timestamp();
  // Added even when no cell is found: the window learns that the rows have none.
  Payload_DocumentCellSections* cells = response_->mutable_objects()->add_document_cell_sections();
  cells->set_document_id(document_id);
  cells->set_thread_id(thread_id);
  cells->set_spreadsheet_id(spreadsheet_id);
  CellChunk chunk;
  for (const std::string& row_id : row_ids) {
    chunk.Clear();
    if (!database_->ReadCellChunk(thread_id, row_id, &chunk)) continue;
    for (CellChunk_Row& row : *chunk.mutable_rows()) {
      if (row.row_id() != row_id) continue;
      for (CellChunk_Cell& cell : *row.mutable_cells()) {
        if (!col_ids.empty() && col_ids.count(cell.col_id()) == 0) continue;
        // A cell without a section still shows, empty.
        Section* section = cell.mutable_cell_section();
        if (section->deleted()) continue;
        // The chunk is this call's own: its sections move into the response uncopied.
        *cells->add_cell_sections() = std::move(*section);
      }
    }
  }
  LOG(INFO) << "LoadCellSections: " << thread_id << " for " << row_ids.size()
            << " rows completed in " << MillisecondsSince(start) << "ms.";
}

}  // namespace syncer
