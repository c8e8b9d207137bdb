#include "syncer/core/database/section_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/section.pb.h"
#include "proto/syncer.pb.h"

namespace syncer {
namespace {

using SectionProto = proto::section::Section;

Section Make(const std::string& id, SectionProto::Type type, const std::string& parent = "",
             SectionProto::Style style = SectionProto::TEXT_PLAIN_STYLE) {
  Section section;
  section.set_id(id);
  section.set_type(type);
  section.set_style(style);
  if (!parent.empty()) section.mutable_parents()->add_ids(parent);
  return section;
}

// The annotation's source over a list of sections, failing the test on a position outside it.
class CheckedSource final : public SectionsResolveDataSource {
 public:
  explicit CheckedSource(const google::protobuf::RepeatedPtrField<Section>* sections)
      : inner_(sections), count_(sections->size()) {}
  bool FindSection(const std::string& id, Section* section) const override {
    return inner_.FindSection(id, section);
  }
  const std::string& SectionIdAt(int position) const override {
    EXPECT_TRUE(position >= 0 && position < count_) << "position " << position;
    static const std::string kNone;
    return position >= 0 && position < count_ ? inner_.SectionIdAt(position) : kNone;
  }
  int IndexOfSection(const std::string& id) const override { return inner_.IndexOfSection(id); }
  int SectionCount() const override { return count_; }

 private:
  MessageAnnotationSectionsResolveDataSource inner_;
  const int count_;
};

Section Resolve(google::protobuf::RepeatedPtrField<Section>* sections, int index) {
  Section section = sections->Get(index);
  ResolveSection(&section, CheckedSource(sections));
  return section;
}

TEST(SectionResolutionTest, MarksChecklistHeadersAndPicksFonts) {
  google::protobuf::RepeatedPtrField<Section> doc;
  *doc.Add() = Make("L", SectionProto::LIST_TYPE, "", SectionProto::LIST_CHECKLIST_STYLE);
  *doc.Add() = Make("a", SectionProto::TEXT_TYPE, "L");
  Section deleted = Make("d", SectionProto::TEXT_TYPE, "L");
  deleted.set_deleted(true);
  deleted.mutable_attributes()->set_indentation(5);
  *doc.Add() = deleted;
  *doc.Add() = Make("b", SectionProto::TEXT_TYPE, "L");
  doc.Mutable(3)->mutable_attributes()->set_indentation(1);
  *doc.Add() = Make("h", SectionProto::TEXT_TYPE, "", SectionProto::TEXT_H3_STYLE);

  const Section header = Resolve(&doc, 1);
  EXPECT_TRUE(header.in_checklist());
  EXPECT_TRUE(header.is_list_header());
  EXPECT_EQ(header.font(), Section_Font_BODY_BOLD_FONT);
  const Section h3 = Resolve(&doc, 4);
  EXPECT_EQ(h3.font(), Section_Font_H3_FONT);
  EXPECT_TRUE(h3.uppercase());

  // The next item is not deeper: known not to head a group, so the flag is there, and false.
  doc.Mutable(3)->mutable_attributes()->set_indentation(0);
  const Section flat = Resolve(&doc, 1);
  EXPECT_TRUE(flat.has_is_list_header());
  EXPECT_FALSE(flat.is_list_header());
  // The next visible item belongs to another list: nothing to compare with, so no flag at all.
  doc.Mutable(3)->mutable_parents()->set_ids(0, "other");
  EXPECT_FALSE(Resolve(&doc, 1).has_is_list_header());
  // Not in the order: nothing changes, not even the font.
  Section outside = Make("x", SectionProto::TEXT_TYPE, "", SectionProto::TEXT_H1_STYLE);
  ResolveSection(&outside, CheckedSource(&doc));
  EXPECT_FALSE(outside.has_font());
}

TEST(SectionResolutionTest, NumbersTableColumnsAndTheirCells) {
  google::protobuf::RepeatedPtrField<Section> doc;
  *doc.Add() = Make("T", SectionProto::TABLE_BODY_TYPE);
  for (const char* id : {"c0", "c1", "c2"})
    *doc.Add() = Make(id, SectionProto::TABLE_COL_TYPE, "T");
  *doc.Add() = Make("cell", SectionProto::TEXT_TYPE, "c0");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Resolve(&doc, i).table_col_number(), i - 1);
  doc.Mutable(1)->set_table_col_number(5);
  EXPECT_EQ(Resolve(&doc, 3).table_col_number(), 7);

  const Section cell = Resolve(&doc, 4);
  EXPECT_TRUE(cell.is_table_header());
  EXPECT_EQ(cell.table_col_number(), 5);
  EXPECT_FLOAT_EQ(cell.table_col_width(), 6.0f);
  EXPECT_EQ(cell.font(), Section_Font_H3_FONT);
}

// A column at the first position, its table body after it: the walk back stops at the start.
TEST(SectionResolutionTest, TheColumnWalkStopsAtTheFirstPosition) {
  google::protobuf::RepeatedPtrField<Section> doc;
  *doc.Add() = Make("c0", SectionProto::TABLE_COL_TYPE, "T");
  *doc.Add() = Make("T", SectionProto::TABLE_BODY_TYPE);
  const Section column = Resolve(&doc, 0);
  EXPECT_TRUE(column.has_table_col_number());
  EXPECT_EQ(column.table_col_number(), 0);
}

}  // namespace
}  // namespace syncer
