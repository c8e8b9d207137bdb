// Which sections hold other sections, and which fields of a section an edit from the editor
// never marks dirty. Used where section positions are recomputed and editor edits are merged.
#ifndef SYNCER_CORE_RECORDS_SECTION_RULES_H_
#define SYNCER_CORE_RECORDS_SECTION_RULES_H_

#include <algorithm>
#include <array>

#include "proto/section.pb.h"
#include "proto/syncer.pb.h"

namespace syncer {

// Section types whose sections contain other sections: lists, tables and their rows and columns,
// element bodies and presentations. Moving one of these moves its children's position paths.
inline constexpr std::array<proto::section::Section_Type, 6> kContainerSectionTypes = {
    proto::section::Section::LIST_TYPE,         proto::section::Section::TABLE_BODY_TYPE,
    proto::section::Section::TABLE_COL_TYPE,    proto::section::Section::TABLE_ROW_TYPE,
    proto::section::Section::ELEMENT_BODY_TYPE, proto::section::Section::PRESENTATION_TYPE};

inline bool IsContainerSectionType(proto::section::Section_Type type) {
  return std::find(kContainerSectionTypes.begin(), kContainerSectionTypes.end(), type) !=
         kContainerSectionTypes.end();
}

// Fields that the editor sends but that belong to the store and the server: the id names the
// section, the sequence is the server's, and the local sequence counts this client's writes.
inline constexpr std::array<int, 3> kMergeIgnoredSectionFields = {
    Section::kIdFieldNumber, Section::kSequenceFieldNumber, Section::kLocalSequenceFieldNumber};

}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_SECTION_RULES_H_
