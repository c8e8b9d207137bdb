#include "bench/batch_recorder.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "syncer/core/db/record_sequences.h"

namespace bench {
namespace {

// leveldb's log: blocks of 32 KiB; each record is cut into fragments that do not cross a block,
// each after a header of a checksum (4 bytes), a length (2, little-endian) and a type (1). A
// block's tail too short for a header is zeros.
constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
constexpr size_t kLengthAt = 4;
constexpr size_t kTypeAt = 6;
enum FragmentType : uint8_t { kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

// A batch's contents: a sequence number (8 bytes) and a count (4, little-endian), then its
// records (syncer::db::ForEachBatchRecord reads them).
constexpr size_t kBatchHeaderSize = 12;
constexpr size_t kBatchCountAt = 8;

// A log file is "<number>.log"; the info log ("LOG", "LOG.old") and the manifest are not.
bool IsLogFile(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  constexpr std::string_view kSuffix = ".log";
  if (base.size() <= kSuffix.size() || !base.ends_with(kSuffix)) return false;
  return base.substr(0, base.size() - kSuffix.size()).find_first_not_of("0123456789") ==
         std::string_view::npos;
}

}  // namespace

// A log file as it is written: the bytes go on to the real file, and each whole record is
// handed to the recorder.
class BatchRecorder::LogTap : public leveldb::WritableFile {
 public:
  LogTap(BatchRecorder* recorder, std::unique_ptr<leveldb::WritableFile> file)
      : recorder_(recorder), file_(std::move(file)) {}

  leveldb::Status Append(const leveldb::Slice& data) override {
    pending_.append(data.data(), data.size());
    Consume();
    return file_->Append(data);
  }
  leveldb::Status Close() override { return file_->Close(); }
  leveldb::Status Flush() override { return file_->Flush(); }
  leveldb::Status Sync() override { return file_->Sync(); }

 private:
  // Takes every whole fragment off the front of what was appended.
  void Consume() {
    size_t at = 0;
    while (true) {
      const size_t left_in_block = kBlockSize - block_offset_;
      if (left_in_block < kHeaderSize) {
        if (pending_.size() - at < left_in_block) break;
        at += left_in_block;
        block_offset_ = 0;
        continue;
      }
      if (pending_.size() - at < kHeaderSize) break;
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(pending_[at + i]); };
      const size_t length = byte(kLengthAt) | static_cast<size_t>(byte(kLengthAt + 1)) << 8;
      if (pending_.size() - at < kHeaderSize + length) break;
      const std::string_view fragment(pending_.data() + at + kHeaderSize, length);
      switch (byte(kTypeAt)) {
        case kFull:
          recorder_->Add(std::string(fragment));
          break;
        case kFirst:
          record_.assign(fragment);
          break;
        case kMiddle:
          record_.append(fragment);
          break;
        case kLast:
          record_.append(fragment);
          recorder_->Add(std::move(record_));
          record_.clear();
          break;
        default:
          recorder_->Fail();
          break;
      }
      at += kHeaderSize + length;
      block_offset_ += kHeaderSize + length;
    }
    pending_.erase(0, at);
  }

  BatchRecorder* const recorder_;
  const std::unique_ptr<leveldb::WritableFile> file_;
  std::string pending_;      // Appended, not yet a whole fragment.
  size_t block_offset_ = 0;  // Where in its block the front of pending_ lies.
  std::string record_;       // The fragments of a record so far.
};

BatchRecorder::BatchRecorder() : EnvWrapper(leveldb::Env::Default()) {}

BatchRecorder::~BatchRecorder() = default;

size_t BatchRecorder::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_.size();
}

std::vector<std::string> BatchRecorder::Since(size_t mark) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mark >= batches_.size()) return {};
  return {batches_.begin() + static_cast<std::ptrdiff_t>(mark), batches_.end()};
}

bool BatchRecorder::ok() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ok_;
}

leveldb::Status BatchRecorder::NewWritableFile(const std::string& name,
                                               leveldb::WritableFile** result) {
  leveldb::Status status = target()->NewWritableFile(name, result);
  if (status.ok() && IsLogFile(name)) {
    *result = new LogTap(this, std::unique_ptr<leveldb::WritableFile>(*result));
  }
  return status;
}

void BatchRecorder::Add(std::string contents) {
  std::lock_guard<std::mutex> lock(mutex_);
  batches_.push_back(std::move(contents));
}

void BatchRecorder::Fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  ok_ = false;
}

bool ParseBatch(const std::string& contents, leveldb::WriteBatch* batch) {
  batch->Clear();
  if (contents.size() < kBatchHeaderSize) return false;
  uint32_t count = 0;
  for (size_t i = 0; i < 4; ++i) {
    count |= static_cast<uint32_t>(static_cast<uint8_t>(contents[kBatchCountAt + i])) << (8 * i);
  }
  uint32_t found = 0;
  const bool framed =
      syncer::db::ForEachBatchRecord(contents, [&](const syncer::db::FileRecord& record) {
        const leveldb::Slice key(record.key.data(), record.key.size());
        if (record.deletion) {
          batch->Delete(key);
        } else {
          batch->Put(key, leveldb::Slice(record.value.data(), record.value.size()));
        }
        ++found;
      });
  return framed && found == count;
}

}  // namespace bench
