// The PbLite reader on hostile text, over messages of each sort that crosses it: a handler
// request, stored records, a whole payload and a bridge message. The first byte picks the sort;
// the rest is the text. Whatever the reader accepts must write back to a text that reads back to
// a message that writes the same text again.
#include <google/protobuf/message_lite.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "proto/pblite/pblite_registry.h"

namespace syncer::fuzz {

using pblite::testing::MessageInfo;

const std::vector<const MessageInfo*>& PbLiteSorts() {
  static const std::vector<const MessageInfo*> sorts = [] {
    std::vector<const MessageInfo*> found;
    for (const char* name :
         {"proto.handlers.SendMessage.Request", "proto.handlers.LoadData.Request", "syncer.Thread",
          "syncer.Message", "syncer.Document", "syncer.Payload", "proto.bridge.FromJs"}) {
      const MessageInfo* info = pblite::testing::FindMessage(name);
      if (info == nullptr) {
        std::fprintf(stderr, "fuzz: %s has no PbLite codec\n", name);
        std::abort();
      }
      found.push_back(info);
    }
    return found;
  }();
  return sorts;
}

namespace {

[[noreturn]] void Fail(const MessageInfo& info, const char* what) {
  std::fprintf(stderr, "fuzz: %s: %s\n", info.full_name, what);
  std::abort();
}

}  // namespace

int FuzzPbLite(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const MessageInfo& info = *PbLiteSorts()[data[0] % PbLiteSorts().size()];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::unique_ptr<google::protobuf::MessageLite> read(info.create());
  if (!info.parse(read.get(), text)) return 0;
  // The writer replaces what is not UTF-8, so whatever was read can be written.
  std::string written;
  if (!info.serialize(*read, &written)) Fail(info, "what was read does not write");
  const std::unique_ptr<google::protobuf::MessageLite> reread(info.create());
  if (!info.parse(reread.get(), written)) Fail(info, "the written text does not read back");
  std::string rewritten;
  if (!info.serialize(*reread, &rewritten) || rewritten != written) {
    Fail(info, "the text read back writes differently");
  }
  return 0;
}

}  // namespace syncer::fuzz

#ifdef ORVA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return syncer::fuzz::FuzzPbLite(data, size);
}
#endif
