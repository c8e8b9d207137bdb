// The HTML frame in which an embedded-app element runs, and the content-security policy that goes
// with it. The view frame carries the element's style sheets, preloads its scripts and holds its
// configuration; the controller frame only loads the element interface's scripts. Both are built
// from the element's resource manifest and the addresses the caller passes; nothing here reads
// the store or the clock.
//
// The manifest comes from the server and the addresses from the interface, so every value is
// written into its single-quoted attribute with "'" as "&#39;", each template is filled in one
// pass (a value that holds a placeholder stays as it is), and a policy source holding ';', ',' or
// a control byte, which would add directives of its own, is dropped with an ERROR line.
//
// Thread safety: the functions keep no state, except ElementFrameVersion, which is set once.
#ifndef SYNCER_APP_ELEMENTS_ELEMENT_FRAME_H_
#define SYNCER_APP_ELEMENTS_ELEMENT_FRAME_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

namespace proto::elements {
class StaticResource;
}  // namespace proto::elements

namespace proto::handlers {
class GetElementFrame_Request;
}  // namespace proto::handlers

namespace syncer {

class ElementResourceManifest;

struct ElementFrame {
  std::string html;
  std::string csp;
};

// The version that this process's frames append to the element interface's addresses, so that a
// new run loads them afresh while the frames of one run share the cached copies: the decimal text
// of `now_usec` at the first call of the process. Later calls return that same text.
const std::string& ElementFrameVersion(int64_t now_usec);

// `url` with the query parameter `name`=`value` added after "?", or after "&" when it has a query.
std::string AddQueryParameter(const std::string& url, const std::string& name,
                              const std::string& value);

// The name of the script to load for `js_file`: its localized variant ("dist/<hash>-<code>.xyz"
// among `localized`) for the first of `language_codes` that has one, matched exactly or, failing
// that, by its first two letters; else the file's own name, which also stands for "en".
std::string ChooseLocalizedScript(
    const proto::elements::StaticResource& js_file,
    const google::protobuf::RepeatedPtrField<proto::elements::StaticResource>& localized,
    const google::protobuf::RepeatedPtrField<std::string>& language_codes);

// `text` with every "'" written as "&#39;", for a single-quoted attribute.
std::string EscapeAttribute(std::string_view text);

// Whether `source` can stand in a policy as one source: it holds no ';', ',' or control byte.
bool IsSafeCspSource(std::string_view source);

// Fills `pattern` in one pass: each placeholder ("$NAME") found in `pattern` itself is replaced by
// its value; with `first_only`, only its first occurrence is. Text of a value is never searched.
std::string FillTemplate(std::string_view pattern,
                         const std::map<std::string, std::string, std::less<>>& values,
                         bool first_only);

// The frame of the element configuration `request.element_config_id()` whose manifest is
// `manifest`, with `version` appended to the element interface's addresses. A frame type other
// than the two gives an empty page and the policy all the same.
ElementFrame BuildElementFrame(const proto::handlers::GetElementFrame_Request& request,
                               const ElementResourceManifest& manifest, const std::string& version);

}  // namespace syncer

#endif  // SYNCER_APP_ELEMENTS_ELEMENT_FRAME_H_
