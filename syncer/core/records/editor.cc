#include "syncer/core/records/editor.h"

#include <sstream>

#include "proto/bridge.pb.h"
#include "proto/brightlane.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"

namespace syncer::Editor {
namespace {

constexpr char kHandleMessage[] = "platform.native.bridge.handleMessage(";
constexpr char kInvokeResponseCallback[] = "platform.native.bridge.invokeResponseCallback(";

template <typename T>
bool WrapCall(std::ostringstream* text, const T& message, std::string* js) {
  if (!OutputPbLite(message, text)) return false;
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
  if (!message.SerializePartialToPbLiteString(&text)) {
    LOG(ERROR) << "Could not write " << what << " as PbLite for " << parcel->key();
    return;
  }
  parcel->set_data(std::move(text));
}

}  // namespace

bool GetJavaScript(const proto::bridge::ToJs& message, std::string* js) {
  std::ostringstream text;
  text << kHandleMessage;
  return WrapCall(&text, message, js);
}

bool GetJavaScript(int request_id, const proto::bridge::FromJsResponse& response, std::string* js) {
  std::ostringstream text;
  text << kInvokeResponseCallback << request_id << ",";
  return WrapCall(&text, response, js);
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
