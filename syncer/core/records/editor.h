// The JavaScript text that hands a bridge message to the interface, and the conversion of stored
// parcels into a form the interface can read. Whatever bytes a message's strings hold, the text is
// valid UTF-8 (the PbLite writer replaces what is not, proto/pblite/pblite.h); a build that had to
// replace any logs one ERROR line naming the records by id, never their text. Stateless: any
// thread may call these at once, as long as no other thread changes the message meanwhile.
#ifndef SYNCER_CORE_RECORDS_EDITOR_H_
#define SYNCER_CORE_RECORDS_EDITOR_H_

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <ostream>
#include <string>
#include <string_view>

namespace proto::bridge {
class FromJsResponse;
class ToJs;
}  // namespace proto::bridge

namespace pblite {
struct WriteReport;
}  // namespace pblite

namespace syncer {

class Parcel;

namespace Editor {

// "platform.native.bridge.handleMessage(" + the message as PbLite + ")": one line of JavaScript.
// False, with `js` untouched and an ERROR line, only when the text could not be stored.
bool GetJavaScript(const proto::bridge::ToJs& message, std::string* js);
// "platform.native.bridge.invokeResponseCallback(" + request id + "," + PbLite + ")".
bool GetJavaScript(int request_id, const proto::bridge::FromJsResponse& response, std::string* js);
// The same texts in base64 (platform/base64.h), as the host takes them. The text is encoded as
// it is written, so that a large answer is never held in both forms at once.
bool GetBase64JavaScript(const proto::bridge::ToJs& message, std::string* base64_js);
bool GetBase64JavaScript(int request_id, const proto::bridge::FromJsResponse& response,
                         std::string* base64_js);

// Writes `message` as PbLite, booleans as 1 and 0, to `out`; returns the writer's result. What
// was written before a failure stays in `out`. `report`, when given, hears of replaced bytes.
template <typename T>
bool OutputPbLite(const T& message, std::ostream* out, pblite::WriteReport* report = nullptr) {
  google::protobuf::io::OstreamOutputStream stream(out);
  return message.SerializePartialToZeroCopyJsonStream(/*numeric_booleans=*/true, &stream, report);
}

// Logs one ERROR line when the write that `report` describes replaced bytes that are not UTF-8:
// `what` was built (as "the answer to request 7"), how many sequences and which records, by id.
void LogReplacements(const pblite::WriteReport& report, std::string_view what);

// Manifest and record-describe parcels keep a binary message in `data`, which the interface
// cannot read: their `data` becomes that message's PbLite text. When it does not parse, or
// cannot be written as PbLite, `data` is cleared and the parcel goes on without it. Parcels of
// other types are left as they are.
void ConvertParcelForJs(Parcel* parcel);

}  // namespace Editor
}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_EDITOR_H_
