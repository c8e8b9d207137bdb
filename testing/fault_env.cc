#include "testing/fault_env.h"

#include <system_error>
#include <utility>

#include "leveldb/helpers/memenv.h"

namespace syncer::testing {
namespace {

class FaultyWritableFile : public leveldb::WritableFile {
 public:
  FaultyWritableFile(const FaultInjectingEnv* env, std::string name,
                     std::unique_ptr<leveldb::WritableFile> file)
      : env_(env), name_(std::move(name)), file_(std::move(file)) {}

  leveldb::Status Append(const leveldb::Slice& data) override {
    if (env_->Fails(FaultInjectingEnv::kWrite)) return env_->FaultStatus(name_);
    return file_->Append(data);
  }
  leveldb::Status Close() override { return file_->Close(); }
  leveldb::Status Flush() override {
    if (env_->Fails(FaultInjectingEnv::kWrite)) return env_->FaultStatus(name_);
    return file_->Flush();
  }
  leveldb::Status Sync() override {
    if (env_->Fails(FaultInjectingEnv::kSync)) return env_->FaultStatus(name_);
    return file_->Sync();
  }

 private:
  const FaultInjectingEnv* const env_;
  const std::string name_;
  const std::unique_ptr<leveldb::WritableFile> file_;
};

class FaultyRandomAccessFile : public leveldb::RandomAccessFile {
 public:
  FaultyRandomAccessFile(const FaultInjectingEnv* env, std::string name,
                         std::unique_ptr<leveldb::RandomAccessFile> file)
      : env_(env), name_(std::move(name)), file_(std::move(file)) {}

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    if (env_->Fails(FaultInjectingEnv::kRead)) return env_->FaultStatus(name_);
    return file_->Read(offset, n, result, scratch);
  }

 private:
  const FaultInjectingEnv* const env_;
  const std::string name_;
  const std::unique_ptr<leveldb::RandomAccessFile> file_;
};

}  // namespace

std::unique_ptr<FaultInjectingEnv> FaultInjectingEnv::InMemory() {
  return std::unique_ptr<FaultInjectingEnv>(new FaultInjectingEnv(
      std::unique_ptr<leveldb::Env>(leveldb::NewMemEnv(leveldb::Env::Default()))));
}

FaultInjectingEnv::FaultInjectingEnv(leveldb::Env* target) : leveldb::EnvWrapper(target) {}

FaultInjectingEnv::FaultInjectingEnv(std::unique_ptr<leveldb::Env> owned_target)
    : leveldb::EnvWrapper(owned_target.get()), owned_target_(std::move(owned_target)) {}

FaultInjectingEnv::~FaultInjectingEnv() = default;

bool FaultInjectingEnv::Fails(Fault fault) const {
  if (faults_[fault].load()) return true;
  int left = countdown_[fault].load();
  while (left > 0) {
    if (!countdown_[fault].compare_exchange_weak(left, left - 1)) continue;
    if (left > 1) return false;
    faults_[fault].store(true);
    return true;
  }
  return false;
}

leveldb::Status FaultInjectingEnv::FaultStatus(const std::string& file) const {
  const int error_number = error_number_.load();
  return leveldb::Status::IOError(
      file, error_number == 0 ? "injected fault" : std::generic_category().message(error_number));
}

leveldb::Status FaultInjectingEnv::NewWritableFile(const std::string& file,
                                                   leveldb::WritableFile** result) {
  *result = nullptr;
  if (Fails(kFileCreation)) return FaultStatus(file);
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = target()->NewWritableFile(file, &opened);
  if (status.ok()) {
    *result = new FaultyWritableFile(this, file, std::unique_ptr<leveldb::WritableFile>(opened));
  }
  return status;
}

leveldb::Status FaultInjectingEnv::NewAppendableFile(const std::string& file,
                                                     leveldb::WritableFile** result) {
  *result = nullptr;
  if (Fails(kFileCreation)) return FaultStatus(file);
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = target()->NewAppendableFile(file, &opened);
  if (status.ok()) {
    *result = new FaultyWritableFile(this, file, std::unique_ptr<leveldb::WritableFile>(opened));
  }
  return status;
}

leveldb::Status FaultInjectingEnv::NewRandomAccessFile(const std::string& file,
                                                       leveldb::RandomAccessFile** result) {
  *result = nullptr;
  leveldb::RandomAccessFile* opened = nullptr;
  leveldb::Status status = target()->NewRandomAccessFile(file, &opened);
  if (status.ok()) {
    *result =
        new FaultyRandomAccessFile(this, file, std::unique_ptr<leveldb::RandomAccessFile>(opened));
  }
  return status;
}

}  // namespace syncer::testing
