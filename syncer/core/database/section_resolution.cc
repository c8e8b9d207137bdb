#include "syncer/core/database/section_resolution.h"

#include <optional>

#include "proto/section.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/records/store_reader.h"

namespace syncer {

namespace {

using SectionProto = proto::section::Section;

// Whether the checklist item `section` at `pos` heads a nested group: the next visible section
// is indented deeper. Nothing when that section is not an item of the same checklist, for then
// there is nothing to compare with.
std::optional<bool> IsListHeader(const Section& section, int pos, const std::string& parent_id,
                                 const SectionsResolveDataSource& source) {
  Section next;
  bool found = false;
  for (int j = pos + 1; j < source.SectionCount(); ++j) {
    if (source.FindSection(source.SectionIdAt(j), &next) && !next.deleted() &&
        next.section_class() == SectionProto::SECTION_CLASS) {
      found = true;
      break;
    }
  }
  if (!found || !next.has_parents()) return std::nullopt;
  bool same_list = false;
  for (const std::string& id : next.parents().ids()) same_list = same_list || id == parent_id;
  if (!same_list) return std::nullopt;
  return section.attributes().indentation() < next.attributes().indentation();
}

// The number of the table column at `pos`: one more than the nearest numbered column before it
// under the same table, plus the unnumbered columns between. The walk stays after the table
// body and never goes before the first position, so a body placed after its column (or one
// that is not in the order) numbers nothing before it.
int ColumnNumber(int pos, const std::string& parent_id, const SectionsResolveDataSource& source) {
  const int parent_pos = source.IndexOfSection(parent_id);
  int count = 0;
  if (parent_pos < 0) return count;
  Section column;
  for (int j = pos - 1; j > parent_pos; --j) {
    if (!source.FindSection(source.SectionIdAt(j), &column) ||
        column.type() != SectionProto::TABLE_COL_TYPE) {
      continue;
    }
    if (column.has_table_col_number()) return column.table_col_number() + 1 + count;
    ++count;
  }
  return count;
}

void ResolveFont(Section* section) {
  section->clear_uppercase();
  Section_Font font = Section_Font_BODY_FONT;
  if (section->is_list_header()) {
    font = Section_Font_BODY_BOLD_FONT;
  } else if (section->is_table_header()) {
    font = Section_Font_H3_FONT;
  } else {
    switch (section->style()) {
      case SectionProto::TEXT_H1_STYLE:
        font = Section_Font_H1_FONT;
        break;
      case SectionProto::TEXT_H2_STYLE:
        font = Section_Font_H2_FONT;
        break;
      case SectionProto::TEXT_H3_STYLE:
        font = Section_Font_H3_FONT;
        section->set_uppercase(true);
        break;
      case SectionProto::TEXT_CODE_STYLE:
        font = Section_Font_CODE_FONT;
        break;
      case SectionProto::TEXT_BLOCKQUOTE_STYLE:
      case SectionProto::TEXT_PULL_QUOTE_STYLE:
        font = Section_Font_PULL_QUOTE_FONT;
        break;
      default:
        break;
    }
  }
  section->set_font(font);
}

}  // namespace

bool DatabaseSectionsResolveDataSource::FindSection(const std::string& id, Section* section) const {
  return store_->Read(id, section, true);
}

const std::string& DatabaseSectionsResolveDataSource::SectionIdAt(int position) const {
  return (*ids_)[static_cast<size_t>(position)];
}

int DatabaseSectionsResolveDataSource::IndexOfSection(const std::string& id) const {
  auto found = positions_->find(id);
  return found == positions_->end() ? -1 : found->second;
}

int DatabaseSectionsResolveDataSource::SectionCount() const {
  return static_cast<int>(ids_->size());
}

bool MessageAnnotationSectionsResolveDataSource::FindSection(const std::string& id,
                                                             Section* section) const {
  for (const Section& candidate : *sections_) {
    if (candidate.id() == id) {
      section->CopyFrom(candidate);
      return true;
    }
  }
  return false;
}

const std::string& MessageAnnotationSectionsResolveDataSource::SectionIdAt(int position) const {
  return sections_->Get(position).id();
}

int MessageAnnotationSectionsResolveDataSource::IndexOfSection(const std::string& id) const {
  for (int i = 0; i < sections_->size(); ++i) {
    if (sections_->Get(i).id() == id) return i;
  }
  return -1;
}

int MessageAnnotationSectionsResolveDataSource::SectionCount() const { return sections_->size(); }

void ResolveSection(Section* section, const SectionsResolveDataSource& source) {
  const int pos = source.IndexOfSection(section->id());
  if (pos < 0) return;
  section->clear_in_checklist();
  section->clear_is_list_header();
  Section parent;
  if (section->parents().ids_size() == 1 &&
      source.FindSection(section->parents().ids(0), &parent)) {
    const std::string& parent_id = section->parents().ids(0);
    if (parent.type() == SectionProto::LIST_TYPE) {
      const bool checklist = parent.style() == SectionProto::LIST_CHECKLIST_STYLE;
      section->set_in_checklist(checklist);
      if (checklist) {
        if (const std::optional<bool> header = IsListHeader(*section, pos, parent_id, source)) {
          section->set_is_list_header(*header);
        }
      }
    } else if (parent.type() == SectionProto::TABLE_BODY_TYPE &&
               section->type() == SectionProto::TABLE_COL_TYPE) {
      CHECK(section->parents().ids_size() == 1);
      section->set_table_col_number(ColumnNumber(pos, parent_id, source));
    } else if (parent.type() == SectionProto::TABLE_COL_TYPE) {
      section->set_is_table_header(true);
      if (section->attributes().has_column_number()) {
        section->set_table_col_number(section->attributes().column_number());
      } else if (parent.has_table_col_number()) {
        section->set_table_col_number(parent.table_col_number());
      }
      section->set_table_col_width(parent.content().table_column().width());
    }
  }
  if (section->type() == SectionProto::TEXT_TYPE) ResolveFont(section);
}

std::map<std::string, int> SectionPositions(const std::vector<std::string>& ids) {
  std::map<std::string, int> positions;
  for (size_t i = 0; i < ids.size(); ++i) positions[ids[i]] = static_cast<int>(i);
  return positions;
}

}  // namespace syncer
