#include "syncer/core/db/log_file.h"

#include "syncer/core/db/folder_env.h"

#include <algorithm>
#include <array>
#include <memory>

#include "leveldb/env.h"

namespace syncer::db {
namespace {

// The format's constants, as leveldb writes them.
constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 4 + 2 + 1;  // Checksum, length, type.
enum FragmentType : uint8_t { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };
// A stored checksum is masked, so that a checksum of data that holds checksums stays sound.
constexpr uint32_t kMaskDelta = 0xa282ead8u;

uint32_t Mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }
uint32_t Unmask(uint32_t masked) {
  const uint32_t rotated = masked - kMaskDelta;
  return (rotated >> 17) | (rotated << 15);
}

uint32_t DecodeFixed32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void AppendFixed32(uint32_t value, std::string* out) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

// The checksum of a fragment: its type, then its bytes.
uint32_t FragmentCrc(uint8_t type, std::string_view bytes) {
  const char type_byte = static_cast<char>(type);
  return Crc32c(bytes, Crc32c(std::string_view(&type_byte, 1)));
}

std::array<uint32_t, 256> MakeCrcTable() {
  // The Castagnoli polynomial, bits reversed.
  constexpr uint32_t kPolynomial = 0x82f63b78u;
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kPolynomial : 0);
    table[i] = crc;
  }
  return table;
}

}  // namespace

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  static const std::array<uint32_t, 256> kTable = MakeCrcTable();
  uint32_t value = ~crc;
  for (const char c : data) value = kTable[(value ^ static_cast<uint8_t>(c)) & 0xff] ^ (value >> 8);
  return ~value;
}

bool ReadVarint(std::string_view* in, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift <= 63 && !in->empty(); shift += 7) {
    const auto byte = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool ReadLengthPrefixed(std::string_view* in, std::string_view* bytes) {
  uint64_t length = 0;
  if (!ReadVarint(in, &length) || length > in->size()) return false;
  *bytes = in->substr(0, length);
  in->remove_prefix(length);
  return true;
}

leveldb::Status ReadLogFile(leveldb::Env* env, const std::string& file, LogRecords* log) {
  *log = LogRecords();
  std::string data;
  leveldb::Status status = leveldb::ReadFileToString(env, file, &data);
  if (!status.ok()) return status;
  std::string pending;
  bool in_record = false;
  // A broken record: what was gathered of it goes.
  const auto broken = [&] {
    log->damaged = true;
    in_record = false;
    pending.clear();
  };
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t block_end = std::min(data.size(), (offset / kBlockSize + 1) * kBlockSize);
    const bool last_block = block_end == data.size() && block_end % kBlockSize != 0;
    if (block_end - offset < kHeaderSize) {
      // The zeros that pad a block, or a header that a kill cut short at the end.
      offset = block_end;
      continue;
    }
    const char* header = data.data() + offset;
    const uint32_t stored_crc = DecodeFixed32(header);
    const size_t length = static_cast<uint8_t>(header[4]) |
                          (static_cast<size_t>(static_cast<uint8_t>(header[5])) << 8);
    const auto type = static_cast<uint8_t>(header[6]);
    const std::string_view rest(data.data() + offset, block_end - offset);
    if (type == kZero && length == 0) {
      // Zeros to the end of a block are a file made larger than what was written; anything
      // else after them was lost with the header.
      log->zero_filled = true;
      if (rest.find_first_not_of('\0') != std::string_view::npos) broken();
      offset = block_end;
      continue;
    }
    if (kHeaderSize + length > rest.size()) {
      // Past the end of the file: a write that a kill cut short. Past the end of a block: a
      // length that the disk changed, and nothing more of the block can be trusted.
      if (last_block) {
        log->cut_short = true;
      } else {
        broken();
      }
      offset = block_end;
      continue;
    }
    const std::string_view bytes(header + kHeaderSize, length);
    offset += kHeaderSize + length;
    if (Unmask(stored_crc) != FragmentCrc(type, bytes)) {
      // Whatever changed, the fragments that follow are judged by their own checksums: one that
      // a changed length made of other bytes passes only by chance of one in four billion.
      broken();
      continue;
    }
    switch (type) {
      case kFull:
        if (in_record) broken();
        log->records.emplace_back(bytes);
        break;
      case kFirst:
        if (in_record) broken();
        pending.assign(bytes);
        in_record = true;
        break;
      case kMiddle:
        if (!in_record) {
          broken();
          break;
        }
        pending.append(bytes);
        break;
      case kLast:
        if (!in_record) {
          broken();
          break;
        }
        pending.append(bytes);
        log->records.push_back(std::move(pending));
        pending.clear();
        in_record = false;
        break;
      default:
        broken();
        break;
    }
  }
  // A record whose last fragment never came was cut short by a kill: it was never answered.
  if (in_record) log->cut_short = true;
  return leveldb::Status::OK();
}

leveldb::Status WriteLogFile(FolderEnv* env, const std::string& file,
                             const std::vector<std::string>& records) {
  std::string data;
  for (const std::string& record : records) {
    std::string_view left = record;
    bool first = true;
    do {
      const size_t room = kBlockSize - data.size() % kBlockSize;
      if (room < kHeaderSize) {
        data.append(room, '\0');
        continue;
      }
      const size_t length = std::min(left.size(), room - kHeaderSize);
      const bool last = length == left.size();
      const uint8_t type = first && last ? kFull : first ? kFirst : last ? kLast : kMiddle;
      const std::string_view bytes = left.substr(0, length);
      AppendFixed32(Mask(FragmentCrc(type, bytes)), &data);
      data.push_back(static_cast<char>(length & 0xff));
      data.push_back(static_cast<char>(length >> 8));
      data.push_back(static_cast<char>(type));
      data.append(bytes);
      left.remove_prefix(length);
      first = false;
      if (last) break;
    } while (true);
  }
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = env->NewExclusiveFile(file, &opened);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::WritableFile> writable(opened);
  status = writable->Append(data);
  if (status.ok()) status = writable->Sync();
  const leveldb::Status closed = writable->Close();
  return status.ok() ? closed : status;
}

}  // namespace syncer::db
