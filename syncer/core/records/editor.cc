#include "syncer/core/records/editor.h"

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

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

// Writes `message` after the call's opening in `text` and closes the call into `js`. `what`
// gives the name of the call for the log, made only when there is something to log.
template <typename T, typename What>
bool WrapCall(std::ostringstream* text, const T& message, What what, std::string* js) {
  pblite::WriteReport report;
  const bool written = OutputPbLite(message, text, &report);
  if (report.replacements != 0) LogReplacements(report, what());
  if (!written) {
    // The writer fails only when the stream refuses a buffer: the text could not be stored.
    LOG(ERROR) << "Could not build " << what() << ": the stream refused the text";
    return false;
  }
  *text << ")";
  *js = text->str();
  return true;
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
  std::ostringstream text;
  text << kHandleMessage;
  return WrapCall(
      &text, message, [&] { return "the push of operation " + std::to_string(message.op()); }, js);
}

bool GetJavaScript(int request_id, const proto::bridge::FromJsResponse& response, std::string* js) {
  std::ostringstream text;
  text << kInvokeResponseCallback << request_id << ",";
  return WrapCall(
      &text, response, [&] { return "the answer to request " + std::to_string(request_id); }, js);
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
