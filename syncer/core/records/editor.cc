#include "syncer/core/records/editor.h"

#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base64.h"
#include "proto/bridge.pb.h"
#include "proto/brightlane.pb.h"
#include "proto/pblite/pblite.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"

namespace syncer::Editor {
namespace {

constexpr char kHandleMessage[] = "platform.native.bridge.handleMessage(";
constexpr char kInvokeResponseCallback[] = "platform.native.bridge.invokeResponseCallback(";

// Appends `id` with every byte outside printable ASCII, and the backslash, as \xNN: an id of a
// damaged record may hold the same bytes as its text, and the log stays readable.
void AppendPrintable(std::string_view id, std::string* out) {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out->push_back(c);
    } else {
      out->append("\\x");
      out->push_back(kHex[byte >> 4]);
      out->push_back(kHex[byte & 0xF]);
    }
  }
}

// The stream that the call text is written into: it appends the text to `out` as it is, or as
// its base64. The writer fills the stream's own buffer, which is appended (or encoded) each time
// it is full, so the text is never held whole in a second form beside `out`. Never refuses a
// buffer.
class CallTextStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  enum class Encoding { kPlain, kBase64 };

  CallTextStream(Encoding encoding, std::string* out)
      : encoding_(encoding), out_(out), buffer_(kBufferSize, '\0') {}

  bool Next(void** data, int* size) override {
    Flush();
    *data = buffer_.data() + used_;
    *size = static_cast<int>(kBufferSize - used_);
    used_ = kBufferSize;
    return true;
  }
  void BackUp(int count) override { used_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(flushed_ + used_); }

  void Append(std::string_view text) {
    while (!text.empty()) {
      if (used_ == kBufferSize) Flush();
      const size_t n = std::min(text.size(), kBufferSize - used_);
      std::memcpy(buffer_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
  }

  // Writes out what the buffer still holds, the base64 padding included.
  void Finish() { Flush(/*last=*/true); }

 private:
  // A multiple of three, so that a full buffer encodes whole; large enough that the writer asks
  // for a new one rarely, small enough to stay in the processor's nearest caches.
  static constexpr size_t kBufferSize = size_t{3} * 4096;

  // Appends the buffer's bytes to `out`; in base64, only whole groups of three unless `last`,
  // keeping the rest at the buffer's start for the next bytes.
  void Flush(bool last = false) {
    if (encoding_ == Encoding::kPlain) {
      out_->append(buffer_.data(), used_);
      flushed_ += used_;
      used_ = 0;
      return;
    }
    const size_t whole = last ? used_ : used_ / 3 * 3;
    if (whole == 0) return;
    const size_t at = out_->size();
    out_->resize(at + Base64EncodedBufferSize(whole));
    out_->resize(at + modp_b64_encode(out_->data() + at, buffer_.data(), whole));
    std::memmove(buffer_.data(), buffer_.data() + whole, used_ - whole);
    flushed_ += whole;
    used_ -= whole;
  }

  const Encoding encoding_;
  std::string* const out_;
  std::string buffer_;
  size_t used_ = 0;     // Bytes of buffer_ written and not yet flushed.
  size_t flushed_ = 0;  // Bytes flushed to out_ so far, before encoding.
};

// Writes the call's `opening`, `message` as PbLite and the closing parenthesis into `js`, in
// `encoding`. `what` gives the name of the call for the log, made only when there is something
// to log.
template <typename T, typename What>
bool WrapCall(std::string_view opening, const T& message, What what,
              CallTextStream::Encoding encoding, std::string* js) {
  std::string text;
  CallTextStream stream(encoding, &text);
  stream.Append(opening);
  pblite::WriteReport report;
  const bool written =
      message.SerializePartialToZeroCopyJsonStream(/*numeric_booleans=*/true, &stream, &report);
  if (report.replacements != 0) LogReplacements(report, what());
  if (!written) {
    // The writer fails only when the stream refuses a buffer: the text could not be stored.
    LOG(ERROR) << "Could not build " << what() << ": the stream refused the text";
    return false;
  }
  stream.Append(")");
  stream.Finish();
  *js = std::move(text);
  return true;
}

bool PushCall(const proto::bridge::ToJs& message, CallTextStream::Encoding encoding,
              std::string* js) {
  return WrapCall(
      kHandleMessage, message,
      [&] { return "the push of operation " + std::to_string(message.op()); }, encoding, js);
}

bool AnswerCall(int request_id, const proto::bridge::FromJsResponse& response,
                CallTextStream::Encoding encoding, std::string* js) {
  return WrapCall(
      kInvokeResponseCallback + std::to_string(request_id) + ",", response,
      [&] { return "the answer to request " + std::to_string(request_id); }, encoding, js);
}

// Replaces the parcel's binary `data` with the PbLite text of the message of type T that it
// holds; clears it when it holds none or the text cannot be written.
template <typename T>
void ConvertData(Parcel* parcel, const char* what) {
  const std::string binary = parcel->data();
  parcel->clear_data();
  T message;
  if (!message.ParsePartialFromString(binary)) {
    LOG(ERROR) << "Could not parse " << what << " for " << parcel->key();
    return;
  }
  std::string text;
  pblite::WriteReport report;
  const bool written = message.SerializePartialToPbLiteString(&text, &report);
  if (report.replacements != 0) {
    std::string name = std::string("the ") + what + " of parcel ";
    AppendPrintable(parcel->key(), &name);
    LogReplacements(report, name);
  }
  if (!written) {
    LOG(ERROR) << "Could not write " << what << " as PbLite for " << parcel->key();
    return;
  }
  parcel->set_data(std::move(text));
}

}  // namespace

void LogReplacements(const pblite::WriteReport& report, std::string_view what) {
  if (report.replacements == 0) return;
  std::string records;
  for (const std::string& record : report.records) {
    if (!records.empty()) records += ", ";
    AppendPrintable(record, &records);
  }
  if (report.more_records) records += " and more";
  LOG(ERROR) << "Wrote " << report.replacements
             << (report.replacements == 1 ? " byte sequence that is" : " byte sequences that are")
             << " not UTF-8 as U+FFFD in " << what << ", in " << records;
}

bool GetJavaScript(const proto::bridge::ToJs& message, std::string* js) {
  return PushCall(message, CallTextStream::Encoding::kPlain, js);
}

bool GetJavaScript(int request_id, const proto::bridge::FromJsResponse& response, std::string* js) {
  return AnswerCall(request_id, response, CallTextStream::Encoding::kPlain, js);
}

bool GetBase64JavaScript(const proto::bridge::ToJs& message, std::string* base64_js) {
  return PushCall(message, CallTextStream::Encoding::kBase64, base64_js);
}

bool GetBase64JavaScript(int request_id, const proto::bridge::FromJsResponse& response,
                         std::string* base64_js) {
  return AnswerCall(request_id, response, CallTextStream::Encoding::kBase64, base64_js);
}

void ConvertParcelForJs(Parcel* parcel) {
  switch (parcel->type()) {
    case Parcel::ELEMENT_RESOURCE_MANIFEST:
      ConvertData<ElementResourceManifest>(parcel, "manifest");
      return;
    case Parcel::BRIGHTLANE_RECORD_DESCRIBE:
      ConvertData<proto::brightlane::RecordDescribe>(parcel, "record describe");
      return;
    default:
      return;
  }
}

}  // namespace syncer::Editor
