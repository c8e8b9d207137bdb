// The display fields of a section that depend on its surroundings rather than on the section
// alone: checklist membership and list headers, the font and upper-casing of text, and the
// column number and width of table columns and their cells (fields 202-205 and 208-210 of
// syncer::Section). The same rules serve a stored document and the few sections copied into a
// message's annotation; each reaches its sections through a SectionsResolveDataSource.
//
// Thread safety: ResolveSection touches only the section and the source. The sources borrow
// what they read, which must not change during a call.
#ifndef SYNCER_CORE_DATABASE_SECTION_RESOLUTION_H_
#define SYNCER_CORE_DATABASE_SECTION_RESOLUTION_H_

#include <map>
#include <string>
#include <vector>

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace syncer {

class Section;
class StoreReader;

// The sections of one document in their order.
class SectionsResolveDataSource {
 public:
  // Copies the section with this id into `section`; false when there is none.
  virtual bool FindSection(const std::string& id, Section* section) const = 0;
  // The id at `position`, which is in [0, SectionCount()).
  virtual const std::string& SectionIdAt(int position) const = 0;
  // The position of `id`, or -1.
  virtual int IndexOfSection(const std::string& id) const = 0;
  virtual int SectionCount() const = 0;

 protected:
  ~SectionsResolveDataSource() = default;
};

// A stored document: its order comes from its index list, its sections from the store
// (temporary ids followed).
class DatabaseSectionsResolveDataSource final : public SectionsResolveDataSource {
 public:
  // Nothing is owned; all must outlive this object.
  DatabaseSectionsResolveDataSource(const StoreReader* store, const std::vector<std::string>* ids,
                                    const std::map<std::string, int>* positions)
      : store_(store), ids_(ids), positions_(positions) {}

  bool FindSection(const std::string& id, Section* section) const override;
  const std::string& SectionIdAt(int position) const override;
  int IndexOfSection(const std::string& id) const override;
  int SectionCount() const override;

 private:
  const StoreReader* const store_;
  const std::vector<std::string>* const ids_;
  const std::map<std::string, int>* const positions_;
};

// The sections of a message annotation's snippet. Searches linearly: a snippet holds a few.
class MessageAnnotationSectionsResolveDataSource final : public SectionsResolveDataSource {
 public:
  // `sections` is not owned and must outlive this object.
  explicit MessageAnnotationSectionsResolveDataSource(
      const google::protobuf::RepeatedPtrField<Section>* sections)
      : sections_(sections) {}

  bool FindSection(const std::string& id, Section* section) const override;
  const std::string& SectionIdAt(int position) const override;
  int IndexOfSection(const std::string& id) const override;
  int SectionCount() const override;

 private:
  const google::protobuf::RepeatedPtrField<Section>* const sections_;
};

// Computes the derived fields of `section` from its place in `source`. A section that is not in
// the source's order is left as it is.
void ResolveSection(Section* section, const SectionsResolveDataSource& source);

// The position of each id of `ids`; of an id listed twice, the later position.
std::map<std::string, int> SectionPositions(const std::vector<std::string>& ids);

}  // namespace syncer

#endif  // SYNCER_CORE_DATABASE_SECTION_RESOLUTION_H_
