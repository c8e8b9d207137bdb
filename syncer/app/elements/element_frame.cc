#include "syncer/app/elements/element_frame.h"

#include <map>
#include <string>
#include <vector>

#include "proto/elements-common.pb.h"
#include "proto/handlers/elements.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"

namespace syncer {
namespace {

using proto::handlers::GetElementFrame_Request;
using Values = std::map<std::string, std::string, std::less<>>;

constexpr char kViewFrame[] =
    "<!doctype html><html><head><base href='$BASE_HREF'><link rel='stylesheet' "
    "href='$ELEMENTS_CSS_URL' data-api='1'>$CSS_FILES$JS_PRELOADS</head><body "
    "class='$BODY_CLASS'><div id='orva-element-root' "
    "data-config-params='$CONFIG_PARAMS'></div><div "
    "id='orva-container'></div></body></html>";

constexpr char kControllerFrame[] =
    "<!doctype html><html><body class='$BODY_CLASS'><script src='$ELEMENTS_ANCILLARY_JS_URL' "
    "data-api-ancillary='1'></script><script src='$ELEMENTS_JS_URL' "
    "data-api='1'></script></body></html>";

constexpr char kPolicy[] =
    "default-src 'none'; connect-src $BASE_DOMAINS $CONNECT_SRC; font-src $BASE_DOMAINS "
    "$FONT_SRC; frame-src $FRAME_SRC; img-src $BASE_DOMAINS data: blob: $IMG_SRC; media-src "
    "$BASE_DOMAINS blob: $MEDIA_SRC; script-src $BASE_DOMAINS $SCRIPT_SRC; child-src "
    "$WORKER_SRC; style-src $BASE_DOMAINS 'unsafe-inline' $STYLE_SRC; form-action 'none';";

// A localized script is named "dist/<hash>-<code>" and a file extension of this length.
constexpr size_t kScriptExtensionLength = 3;
// The code under which the base file of a script stands.
constexpr char kBaseLanguage[] = "en";

// The sources of one policy directive, with those that would add directives left out.
class Sources {
 public:
  Sources(const std::string& element_config_id, const char* directive)
      : element_config_id_(element_config_id), directive_(directive) {}

  template <typename Range>
  void AddAll(const Range& sources) {
    for (const std::string& source : sources) Add(source);
  }

  // Whether `source` was added; `deprecated` names its kind in the ERROR line a deprecated
  // source gets.
  bool Add(const std::string& source, const char* deprecated = nullptr) {
    if (!IsSafeCspSource(source)) {
      // Not the source itself: a control byte in it would break the log line too.
      LOG(ERROR) << "Dropped a " << directive_ << " source of " << source.size()
                 << " bytes holding a separator in element config: " << element_config_id_;
      return false;
    }
    if (deprecated != nullptr) {
      LOG(ERROR) << "Deprecated " << deprecated << " domain '" << source << "' "
                 << "in element config: " << element_config_id_;
    }
    sources_.push_back(source);
    return true;
  }

  // Each source followed by one space, or `fallback` when there is none.
  std::string Joined(const char* fallback = "") const {
    if (sources_.empty()) return fallback;
    std::string text;
    for (const std::string& source : sources_) text += source + " ";
    return text;
  }

 private:
  const std::string& element_config_id_;
  const char* const directive_;
  std::vector<std::string> sources_;
};

}  // namespace

const std::string& ElementFrameVersion(int64_t now_usec) {
  // Shared by every user's handlers; initialised once, whichever thread comes first.
  static const std::string version = std::to_string(now_usec);
  return version;
}

std::string AddQueryParameter(const std::string& url, const std::string& name,
                              const std::string& value) {
  const char* separator = url.find('?') == std::string::npos ? "?" : "&";
  return url + separator + name + "=" + value;
}

std::string ChooseLocalizedScript(
    const proto::elements::StaticResource& js_file,
    const google::protobuf::RepeatedPtrField<proto::elements::StaticResource>& localized,
    const google::protobuf::RepeatedPtrField<std::string>& language_codes) {
  const std::string prefix = "dist/" + js_file.hash() + "-";
  // Ordered by code, so that a match by two letters is the same on every run.
  std::map<std::string, std::string> by_code;
  for (const proto::elements::StaticResource& variant : localized) {
    const std::string& name = variant.name();
    if (name.size() <= prefix.size() + kScriptExtensionLength || name.rfind(prefix, 0) != 0) {
      continue;
    }
    by_code[name.substr(prefix.size(), name.size() - prefix.size() - kScriptExtensionLength)] =
        name;
  }
  by_code[kBaseLanguage] = js_file.name();

  for (const std::string& code : language_codes) {
    if (const auto exact = by_code.find(code); exact != by_code.end()) return exact->second;
    if (code.size() < 2) continue;
    for (const auto& [key, name] : by_code) {
      if (key.size() >= 2 && key.compare(0, 2, code, 0, 2) == 0) return name;
    }
  }
  return js_file.name();
}

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\'') {
      out += "&#39;";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsSafeCspSource(std::string_view source) {
  for (const char c : source) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ';' || c == ',' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string FillTemplate(std::string_view pattern, const Values& values, bool first_only) {
  std::string out;
  std::map<std::string_view, bool> used;
  for (size_t i = 0; i < pattern.size();) {
    const Values::value_type* match = nullptr;
    if (pattern[i] == '$') {
      // The longest name that starts here, should one name begin another.
      for (const auto& entry : values) {
        if (pattern.compare(i, entry.first.size(), entry.first) == 0 &&
            (match == nullptr || entry.first.size() > match->first.size())) {
          match = &entry;
        }
      }
    }
    if (match == nullptr || (first_only && used[match->first])) {
      out += pattern[i];
      ++i;
      continue;
    }
    used[match->first] = true;
    out += match->second;
    i += match->first.size();
  }
  return out;
}

ElementFrame BuildElementFrame(const GetElementFrame_Request& request,
                               const ElementResourceManifest& manifest,
                               const std::string& version) {
  const std::string& id = request.element_config_id();
  const bool dev_mode = !request.dev_base_href().empty();

  std::string css_links;
  for (const proto::elements::StaticResource& file : manifest.css_files()) {
    css_links += "<link rel='stylesheet' href='" + EscapeAttribute(file.name()) + "'>";
  }

  Sources base_domains(id, "base");
  base_domains.Add("'self'");
  base_domains.Add(request.cdn_base_url());
  base_domains.AddAll(request.extra_domains());
  for (const std::string& domain : manifest.resource_domains()) {
    base_domains.Add(domain, "resource");
  }
  if (dev_mode) base_domains.Add(request.dev_base_href());

  const std::string base_href = dev_mode ? request.dev_base_href()
                                         : request.base_href() + "/-/element/resource/" + id + "/" +
                                               std::to_string(manifest.resources_sequence()) + "/";

  std::string preloads;
  // The built resources are served from another origin; a development server is the page's own.
  const char* cross_origin = dev_mode ? "" : " crossorigin='anonymous'";
  for (const proto::elements::StaticResource& file : manifest.js_files()) {
    const std::string name =
        ChooseLocalizedScript(file, manifest.localized_js_files(), request.language_codes());
    preloads +=
        "<link rel='preload' href='" + EscapeAttribute(name) + "' as='script'" + cross_origin + ">";
  }

  const char* frame = "";
  if (request.frame_type() == GetElementFrame_Request::VIEW_FRAME) {
    frame = kViewFrame;
  } else if (request.frame_type() == GetElementFrame_Request::CONTROLLER_FRAME) {
    frame = kControllerFrame;
  }
  const auto versioned = [&](const std::string& url) {
    return EscapeAttribute(AddQueryParameter(url, "ver", version));
  };
  ElementFrame result;
  result.html =
      FillTemplate(frame,
                   {{"$BODY_CLASS", request.is_mobile() ? "mobile" : ""},
                    {"$ELEMENTS_CSS_URL", versioned(request.elements_css_url())},
                    {"$ELEMENTS_JS_URL", versioned(request.elements_js_url())},
                    {"$ELEMENTS_ANCILLARY_JS_URL", versioned(request.elements_ancillary_js_url())},
                    {"$BASE_HREF", EscapeAttribute(base_href)},
                    {"$CSS_FILES", css_links},
                    {"$JS_PRELOADS", preloads},
                    {"$CONFIG_PARAMS", EscapeAttribute(manifest.serialized_config_params())}},
                   /*first_only=*/true);

  const proto::elements::CspSources& csp = manifest.csp_sources();
  Sources connect(id, "connect-src");
  connect.AddAll(csp.connect_srcs());
  Sources font(id, "font-src");
  font.AddAll(csp.font_srcs());
  Sources frames(id, "frame-src");
  for (const std::string& domain : manifest.frame_src_domains()) frames.Add(domain, "frame_src");
  frames.AddAll(csp.frame_srcs());
  Sources images(id, "img-src");
  images.AddAll(request.img_src());
  images.AddAll(csp.img_srcs());
  Sources media(id, "media-src");
  media.AddAll(csp.media_srcs());
  Sources scripts(id, "script-src");
  scripts.AddAll(csp.script_srcs());
  Sources styles(id, "style-src");
  styles.AddAll(csp.style_srcs());
  Sources workers(id, "child-src");
  workers.AddAll(csp.worker_srcs());
  result.csp = FillTemplate(kPolicy,
                            {{"$BASE_DOMAINS", base_domains.Joined()},
                             {"$CONNECT_SRC", connect.Joined()},
                             {"$FONT_SRC", font.Joined()},
                             {"$FRAME_SRC", frames.Joined("'none'")},
                             {"$IMG_SRC", images.Joined()},
                             {"$MEDIA_SRC", media.Joined()},
                             {"$SCRIPT_SRC", scripts.Joined()},
                             {"$STYLE_SRC", styles.Joined()},
                             {"$WORKER_SRC", workers.Joined("'none'")}},
                            /*first_only=*/false);
  return result;
}

}  // namespace syncer
