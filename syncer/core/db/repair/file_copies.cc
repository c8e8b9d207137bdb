/*
 * Gives the repair a second name for a file, or failing that a copy, and a checksum to compare
 * files by. Copying and checksumming share one chunked reader, so neither holds a whole file in
 * memory. The first failure ends the work and is returned.
 */
#include "syncer/core/db/repair/file_copies.h"

#include <functional>
#include <memory>
#include <string_view>

#include "leveldb/env.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/log_file.h"

namespace syncer::db {
namespace {

// What a copy, or the checksum of a file, reads at once.
constexpr size_t kCopyChunk = 1 << 16;

// Hands each chunk that `file` reads to `visit`, until the end, a failed read or a failed visit.
leveldb::Status ReadChunks(leveldb::SequentialFile* file,
                           const std::function<leveldb::Status(const leveldb::Slice&)>& visit) {
  // One buffer serves every read, so a chunk is valid only until `visit` returns.
  std::string scratch(kCopyChunk, '\0');
  for (;;) {
    leveldb::Slice read;
    leveldb::Status status = file->Read(kCopyChunk, &read, scratch.data());
    if (status.ok() && !read.empty()) status = visit(read);
    // An empty read that succeeds is the end of the file: 70000 bytes arrive as at most 65536 at a
    // time, then nothing, and OK is returned.
    if (!status.ok() || read.empty()) return status;
  }
}

leveldb::Status CopyFile(FolderEnv* env, const std::string& from, const std::string& to) {
  leveldb::SequentialFile* source = nullptr;
  leveldb::Status status = env->NewSequentialFile(from, &source);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::SequentialFile> reading(source);
  leveldb::WritableFile* target = nullptr;
  status = env->NewExclusiveFile(to, &target);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::WritableFile> writing(target);
  status = ReadChunks(reading.get(),
                      [&](const leveldb::Slice& chunk) { return writing->Append(chunk); });
  if (status.ok()) status = writing->Sync();
  // Close runs even after a failed step, but its error counts only when nothing failed before it.
  const leveldb::Status closed = writing->Close();
  return status.ok() ? closed : status;
}

}  // namespace

leveldb::Status LinkOrCopy(FolderEnv* env, const std::string& from, const std::string& to) {
  const leveldb::Status linked = env->Link(from, to);
  // Only a disk that cannot link leads to a copy; any other failure of the link is returned as it
  // is.
  return linked.IsNotSupportedError() ? CopyFile(env, from, to) : linked;
}

// The digest is whole only when OK is returned; after a failed read it covers just the chunks
// before it.
leveldb::Status DigestOf(FolderEnv* env, const std::string& file, Digest* digest) {
  *digest = Digest();
  leveldb::SequentialFile* opened = nullptr;
  leveldb::Status status = env->NewSequentialFile(file, &opened);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::SequentialFile> reading(opened);
  return ReadChunks(reading.get(), [&](const leveldb::Slice& chunk) {
    digest->crc = Crc32c(std::string_view(chunk.data(), chunk.size()), digest->crc);
    digest->size += chunk.size();
    return leveldb::Status::OK();
  });
}

}  // namespace syncer::db
