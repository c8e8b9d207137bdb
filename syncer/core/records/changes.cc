/*
 * Collects what a piece of work changed: object ids and copies, index lists with the ids changed
 * in them, cell rows, parcels, temp id pairs, and the users, threads and folders whose presence
 * changed. Adding is kept cheap: object and index ids are stored as they come, and sorting them
 * waits until they are read, as in Serialize. Object ids go through an open-addressing hash table
 * beside the id list, so a repeated id is noticed at once. The methods take no lock, so threads
 * that share a change set have to take turns.
 */
#include "syncer/core/records/changes.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/records/editor.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

// Folder ids in a session's folder union: 11 characters each, one separator between them.
constexpr size_t kFolderIdLength = 11;
constexpr size_t kFolderUnionStride = kFolderIdLength + 1;

// The id table grows to twice its size once it is half full: short probe runs, and a growth
// that rehashes each id a bounded number of times.
constexpr size_t kMinIdSlots = 16;
constexpr size_t kMaxIdLoadDivisor = 2;

size_t IdHash(const std::string& id) { return std::hash<std::string_view>()(id); }

bool IsInitialKind(proto::id::Type kind) {
  return std::find(kInitialObjectTypes.begin(), kInitialObjectTypes.end(), kind) !=
         kInitialObjectTypes.end();
}

// The value of an item as atoll reads it, clamped instead of overflowing.
int64_t ReadDecimal(const std::string& text) {
  // Leading blanks and one sign are skipped, then digits are read up to the first other character,
  // so " 12ab" gives 12 and text without digits gives 0.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = std::min(limit, value * 10 + static_cast<uint64_t>(text[i] - '0'));
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// "3 THREAD", or "3 UNKNOWN" for a number outside the enum.
template <typename NameOf>
void AppendCounts(const std::map<int, int>& counts, NameOf name_of, std::vector<std::string>* out) {
  for (const auto& [code, count] : counts) {
    std::string name = name_of(code);
    out->push_back(std::to_string(count) + " " + (name.empty() ? "UNKNOWN" : name));
  }
}

// Pointers to the strings of `strings`, in the strings' order: a change set keeps its ids in
// the order they came, or hashed, and orders them once, when it is read.
template <typename Strings>
std::vector<const std::string*> InOrder(const Strings& strings) {
  // The pointers lead into the container itself, so they hold only until it changes; duplicates
  // are kept.
  std::vector<const std::string*> sorted;
  sorted.reserve(strings.size());
  for (const std::string& text : strings) sorted.push_back(&text);
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  return sorted;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

// The empty text for a number outside the enum is what makes AppendCounts write UNKNOWN.
std::string KindName(int code) {
  return proto::id::Type_IsValid(code) ? proto::id::Type_Name(static_cast<proto::id::Type>(code))
                                       : std::string();
}

std::string ParcelTypeName(int code) {
  return Parcel_Type_IsValid(code) ? Parcel_Type_Name(static_cast<Parcel_Type>(code))
                                   : std::string();
}

}  // namespace

Changes::Changes(Source_Type source) : source_(source), created_usec_(timestamp()) {}

Changes::ArenaPayload& Changes::ArenaPayload::operator=(const ArenaPayload& other) {
  // Assigning to itself must stop here: Reset frees the arena that payload_ lives in, which would
  // then also be the source of the copy.
  if (this == &other) return *this;
  arena_.Reset();
  payload_ = google::protobuf::Arena::CreateMessage<Payload>(&arena_);
  *payload_ = *other.payload_;
  return *this;
}

// A repeated id returns before the counts, the index changes and the copy, so the first message
// added under an id is the one that stays. Cell sections are refused before their id is recorded.
void Changes::AddObject(const Type& type, const google::protobuf::Message& message,
                        bool add_index_changes) {
  const std::string id = type.id(message);
  if (ID::Type(id) == proto::id::CELL_SECTION) {
    LOG(WARN) << "AddObject should not be called on cell: " << id;
    return;
  }
  if (!InsertId(id)) return;
  ++type_counts_[static_cast<int>(type.type())];
  if (add_index_changes) type.AddIndexChanges(message, this);

  const proto::id::Type kind = type.type();
  // Decides whether the contents travel along or just the id. Under kAllButSections, for example,
  // a section is copied only if its kind is an initial one or the message is dirty.
  const bool copy = cache_policy_ == CachePolicy::kAll ||
                    (cache_policy_ == CachePolicy::kAllButSections && kind != proto::id::SECTION) ||
                    IsInitialKind(kind) || type.is_dirty(message);
  if (!copy) return;
  // A merge into the new empty message is the copy. CopyFrom through the base class would first
  // walk every set field of both by reflection to rule out copying a message into itself.
  google::protobuf::Message* copied = AddObjectToPayload(data_.get(), id);
  // When there is no message to fill, the id and the count stay recorded without a copy.
  if (copied != nullptr) copied->MergeFrom(message);
}

// Probes slot by slot; a slot holds a position in ids_ plus one, so that 0 can mean free.
// Positions, unlike pointers, stay right when ids_ grows and moves its strings. Returns false and
// adds no id when it is already there.
bool Changes::InsertId(const std::string& id) {
  // Room is made before the search: with 16 slots and 8 ids, the next call finds 18 > 16 and grows
  // the table to 32. At least half the slots stay free, which is what ends the probe loops.
  if ((ids_.size() + 1) * kMaxIdLoadDivisor > id_slots_.size()) {
    // Starting at 16 and doubling keeps the slot count a power of two, which the mask needs to
    // work as a remainder.
    const size_t slot_count = std::max(kMinIdSlots, id_slots_.size() * 2);
    id_slots_.assign(slot_count, 0);
    const size_t mask = slot_count - 1;
    for (size_t position = 0; position < ids_.size(); ++position) {
      size_t slot = IdHash(ids_[position]) & mask;
      while (id_slots_[slot] != 0) slot = (slot + 1) & mask;
      id_slots_[slot] = static_cast<uint32_t>(position + 1);
    }
  }
  const size_t mask = id_slots_.size() - 1;
  size_t slot = IdHash(id) & mask;
  for (; id_slots_[slot] != 0; slot = (slot + 1) & mask) {
    if (ids_[id_slots_[slot] - 1] == id) return false;
  }
  ids_.push_back(id);
  id_slots_[slot] = static_cast<uint32_t>(ids_.size());
  return true;
}

std::set<std::string> Changes::ids() const { return {ids_.begin(), ids_.end()}; }

// A temp id is swapped for its real id only if AddTempId has already recorded the pair; entries
// made earlier keep the temp id. Ids are appended without a check for repeats, which GetIndexIds
// and Serialize remove.
void Changes::AddIndexChange(const std::string& list, const std::string& id, bool in_place) {
  const std::string* recorded = &id;
  if (ID::IsTempId(id)) {
    const auto real = temp_ids_.find(id);
    if (real != temp_ids_.end()) recorded = &real->second;
  }
  const auto [change, first] = index_lists_.try_emplace(list);
  // Reload sticks: the first change sets it either way, a later one not in place turns it on, and
  // a later one in place leaves it alone. In place, not in place, in place therefore ends as a
  // reload.
  if (first || !in_place) change->second.reload = !in_place;
  change->second.ids.push_back(*recorded);
}

// Creates the entry if the list has no change yet, so a reload can be reported without ids.
void Changes::MarkIndexReload(const std::string& list) { index_lists_[list].reload = true; }

std::set<std::string> Changes::GetIndexIds(const std::string& list) const {
  const auto change = index_lists_.find(list);
  if (change == index_lists_.end()) return {};
  return {change->second.ids.begin(), change->second.ids.end()};
}

void Changes::AddCellRow(const std::string& document_id, const std::string& container_id,
                         const std::string& row_id) {
  cell_rows_[{document_id, container_id}].insert(row_id);
  ++cell_row_count_;
}

void Changes::AddTempId(const std::string& temp_id, const std::string& real_id) {
  temp_ids_[temp_id] = real_id;
}

// AddIndexChange does not look these pairs up; Serialize writes them to a field of their own.
void Changes::AddIndexTempId(const std::string& temp_id, const std::string& real_id) {
  index_temp_ids_[temp_id] = real_id;
}

void Changes::AddParcel(const Parcel& parcel) { *data_->add_parcels() = parcel; }

void Changes::AddPendingParcel(Parcel_Type type) {
  ++pending_parcel_counts_[static_cast<int>(type)];
}

void Changes::set_rollout_state(const proto::rollouts::RolloutState& state) {
  *data_->mutable_rollout_state() = state;
}

// Sets gather what the sessions touch, so those that share a user or thread add it once. The
// threads being typed in are the keys of the messaging list; their times are dropped.
void Changes::AddPresence(const Session& session) {
  if (session.has_user_id()) presence_user_ids_.insert(session.user_id());
  if (session.has_thread_id()) presence_thread_ids_.insert(session.thread_id());
  if (!session.messaging().empty()) {
    std::map<std::string, int64_t> typing;
    ParseUserTimestampList(session.messaging(), &typing);
    for (const auto& entry : typing) presence_messaging_ids_.insert(entry.first);
  }
  if (session.has_folder_union()) {
    const std::string& folders = session.folder_union();
    for (size_t offset = 0; offset + kFolderIdLength <= folders.size();
         offset += kFolderUnionStride) {
      presence_folder_ids_.insert(folders.substr(offset, kFolderIdLength));
    }
  }
}

// Temp id pairs and a rollout state do not count as content here. Copied objects need no test of
// their own, as AddObject records the id before it copies.
bool Changes::empty(bool ignore_presence) const {
  const bool nothing = ids_.empty() && index_lists_.empty() && cell_rows_.empty() &&
                       data_->parcels_size() == 0 && pending_parcel_counts_.empty() &&
                       !unseen_signals_count_changed_ && !leveldb_write_error_;
  if (!nothing || ignore_presence) return nothing;
  return presence_user_ids_.empty() && presence_thread_ids_.empty() &&
         presence_folder_ids_.empty() && presence_messaging_ids_.empty();
}

// Appends to the repeated fields of `changes_data` without clearing them, so changes already in
// the message stay; its payload is replaced.
void Changes::Serialize(ChangesData* changes_data, bool for_js) const {
  CHECK(changes_data);
  changes_data->mutable_ids()->Reserve(static_cast<int>(ids_.size()));
  for (const std::string* id : InOrder(ids_)) changes_data->add_ids(*id);
  std::vector<const IndexLists::value_type*> lists;
  lists.reserve(index_lists_.size());
  for (const auto& entry : index_lists_) lists.push_back(&entry);
  // Sorting by list name makes the output independent of the order the container keeps.
  std::sort(lists.begin(), lists.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : lists) {
    const auto& [list, change] = *entry;
    ChangesData::Index* index = changes_data->add_indexes();
    index->set_index_id(list);
    index->set_in_place(!change.reload);
    if (!for_js) {
      std::vector<const std::string*> ids = InOrder(change.ids);
      // std::unique drops only equal neighbours, so it relies on the order from InOrder, and it
      // has to compare the strings, not the pointers.
      ids.erase(std::unique(ids.begin(), ids.end(),
                            [](const std::string* a, const std::string* b) { return *a == *b; }),
                ids.end());
      index->mutable_ids()->Reserve(static_cast<int>(ids.size()));
      for (const std::string* id : ids) index->add_ids(*id);
    }
  }
  for (const auto& [temp_id, real_id] : temp_ids_) {
    ChangesData::TempId* pair = changes_data->add_temp_ids();
    pair->set_temp_id(temp_id);
    pair->set_real_id(real_id);
  }
  for (const auto& [temp_id, real_id] : index_temp_ids_) {
    ChangesData::TempId* pair = changes_data->add_index_temp_ids();
    pair->set_temp_id(temp_id);
    pair->set_real_id(real_id);
  }
  for (const auto* ids : {&presence_user_ids_, &presence_thread_ids_, &presence_folder_ids_}) {
    for (const std::string& id : *ids) changes_data->add_presence_ids(id);
  }
  for (const std::string& id : presence_messaging_ids_) {
    // A thread that is both shown and typed in is written once.
    if (!presence_thread_ids_.contains(id)) changes_data->add_presence_ids(id);
  }
  for (const auto& [sheet, rows] : cell_rows_) {
    ChangesData::CellSections* cells = changes_data->add_cell_sections();
    cells->set_document_id(sheet.first);
    cells->set_container_id(sheet.second);
    for (const std::string& row : rows) cells->add_changed_rows()->set_row_id(row);
  }
  Payload* data = changes_data->mutable_data();
  *data = *data_;
  if (for_js) {
    // Converts the parcels of the copy just made, so data_ keeps its own form and a later
    // Serialize starts from it again.
    for (Parcel& parcel : *data->mutable_parcels()) Editor::ConvertParcelForJs(&parcel);
  }
  if (unseen_signals_count_changed_) changes_data->set_unseen_signals_count_changed(true);
  if (leveldb_write_error_) changes_data->set_leveldb_write_error(true);
}

// Index lists and presence alone give empty text, and Log then writes nothing. With source
// PARTIAL, three threads and one cell row after 1500 microseconds read "PARTIAL: 3 THREAD, 1 CELL
// ROW: 4 total in 1.5ms".
std::string Changes::LogText(Source_Type source) const {
  if (type_counts_.empty() && data_->parcels_size() == 0 && pending_parcel_counts_.empty() &&
      cell_rows_.empty()) {
    return std::string();
  }
  std::vector<std::string> parts;
  uint64_t total = 0;
  AppendCounts(type_counts_, KindName, &parts);
  for (const auto& entry : type_counts_) total += entry.second;
  if (cell_row_count_ != 0) {
    parts.push_back(std::to_string(cell_row_count_) + " CELL ROW");
    total += cell_row_count_;
  }
  if (data_->parcels_size() > 0) {
    std::map<int, int> by_type;
    for (const Parcel& parcel : data_->parcels()) ++by_type[static_cast<int>(parcel.type())];
    std::vector<std::string> sub;
    AppendCounts(by_type, ParcelTypeName, &sub);
    parts.push_back(std::to_string(data_->parcels_size()) + " PARCEL (" + Join(sub) + ")");
    total += data_->parcels_size();
  }
  if (!pending_parcel_counts_.empty()) {
    int pending = 0;
    for (const auto& entry : pending_parcel_counts_) pending += entry.second;
    std::vector<std::string> sub;
    AppendCounts(pending_parcel_counts_, ParcelTypeName, &sub);
    parts.push_back(std::to_string(pending) + " PENDING_PARCEL (" + Join(sub) + ")");
    total += pending;
  }
  std::ostringstream text;
  text << (Source_Type_IsValid(source) ? Source_Type_Name(source) : std::string()) << ": "
       << Join(parts) << ": " << total << " total in "
       << static_cast<double>(timestamp() - created_usec_) / 1000.0 << "ms";
  return text.str();
}

void Changes::Log(Source_Type source) const {
  const std::string text = LogText(source);
  if (!text.empty()) LOG(DATA) << text;
}

// Splits at commas, and each item at its first dash: "a-5,b" gives a = 5 and b = 0. A repeated key
// keeps its last time, and entries already in `out` stay unless overwritten. Empty text still
// makes one item, which is why AddPresence tests for it first.
void ParseUserTimestampList(const std::string& text, std::map<std::string, int64_t>* out) {
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      (*out)[item] = 0;
    } else {
      (*out)[item.substr(0, dash)] = ReadDecimal(item.substr(dash + 1));
    }
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

}  // namespace syncer
