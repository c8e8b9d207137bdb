#include "syncer/app/elements/element_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/elements-common.pb.h"
#include "proto/handlers/elements.pb.h"
#include "proto/syncer.pb.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::handlers::GetElementFrame_Request;

std::shared_ptr<testing::LogCapture> Logs() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

void AddFile(google::protobuf::RepeatedPtrField<proto::elements::StaticResource>* files,
             const std::string& name, const std::string& hash = "") {
  proto::elements::StaticResource* file = files->Add();
  file->set_name(name);
  file->set_hash(hash);
}

ElementResourceManifest Manifest() {
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(7);
  AddFile(manifest.mutable_css_files(), "main.css");
  AddFile(manifest.mutable_js_files(), "main.js", "h1");
  AddFile(manifest.mutable_localized_js_files(), "dist/h1-fr.js");
  manifest.add_resource_domains("https://old.test");
  manifest.set_serialized_config_params("{\"a\":1}");
  manifest.mutable_csp_sources()->add_connect_srcs("https://api.el.test");
  return manifest;
}

GetElementFrame_Request Request(GetElementFrame_Request::FrameType type) {
  GetElementFrame_Request request;
  request.set_element_config_id("cfg1");
  request.set_elements_css_url("https://cdn.test/el.css");
  request.set_elements_js_url("https://cdn.test/el.js?x=1");
  request.set_elements_ancillary_js_url("https://cdn.test/anc.js");
  request.set_cdn_base_url("https://cdn.test");
  request.set_base_href("https://web.test");
  request.add_language_codes("fr-CA");
  request.set_frame_type(type);
  return request;
}

TEST(ElementFrameTest, FillsTheTemplatesByteForByte) {
  GetElementFrame_Request dev = Request(GetElementFrame_Request::VIEW_FRAME);
  dev.set_dev_base_href("http://localhost:8080/");
  dev.set_is_mobile(true);
  dev.add_img_src("https://img.test");
  GetElementFrame_Request other = Request(GetElementFrame_Request::VIEW_FRAME);
  other.set_frame_type(static_cast<GetElementFrame_Request::FrameType>(3));
  // Each joined list ends in a space, so an empty one leaves two before the semicolon.
  const std::string policy =
      "default-src 'none'; connect-src 'self' https://cdn.test https://old.test  "
      "https://api.el.test ; font-src 'self' https://cdn.test https://old.test  ; frame-src "
      "'none'; img-src 'self' https://cdn.test https://old.test  data: blob: ; media-src 'self' "
      "https://cdn.test https://old.test  blob: ; script-src 'self' https://cdn.test "
      "https://old.test  ; child-src 'none'; style-src 'self' https://cdn.test https://old.test  "
      "'unsafe-inline' ; form-action 'none';";
  const struct {
    const char* name;
    GetElementFrame_Request request;
    std::string html, csp;
  } kCases[] = {
      {"view", Request(GetElementFrame_Request::VIEW_FRAME),
       "<!doctype html><html><head><base href='https://web.test/-/element/resource/cfg1/7/'><link "
       "rel='stylesheet' href='https://cdn.test/el.css?ver=42' data-api='1'><link "
       "rel='stylesheet' href='main.css'><link rel='preload' href='dist/h1-fr.js' as='script' "
       "crossorigin='anonymous'></head><body class=''><div id='orva-element-root' "
       "data-config-params='{\"a\":1}'></div><div id='orva-container'></div></body></html>",
       policy},
      {"controller", Request(GetElementFrame_Request::CONTROLLER_FRAME),
       "<!doctype html><html><body class=''><script src='https://cdn.test/anc.js?ver=42' "
       "data-api-ancillary='1'></script><script src='https://cdn.test/el.js?x=1&ver=42' "
       "data-api='1'></script></body></html>",
       policy},
      {"development", dev,
       "<!doctype html><html><head><base href='http://localhost:8080/'><link rel='stylesheet' "
       "href='https://cdn.test/el.css?ver=42' data-api='1'><link rel='stylesheet' "
       "href='main.css'><link rel='preload' href='dist/h1-fr.js' as='script'></head><body "
       "class='mobile'><div id='orva-element-root' data-config-params='{\"a\":1}'></div><div "
       "id='orva-container'></div></body></html>",
       "default-src 'none'; connect-src 'self' https://cdn.test https://old.test "
       "http://localhost:8080/  https://api.el.test ; font-src 'self' https://cdn.test "
       "https://old.test http://localhost:8080/  ; frame-src 'none'; img-src 'self' "
       "https://cdn.test https://old.test http://localhost:8080/  data: blob: https://img.test ; "
       "media-src 'self' https://cdn.test https://old.test http://localhost:8080/  blob: ; "
       "script-src 'self' https://cdn.test https://old.test http://localhost:8080/  ; child-src "
       "'none'; style-src 'self' https://cdn.test https://old.test http://localhost:8080/  "
       "'unsafe-inline' ; form-action 'none';"},
      {"other type", other, "", policy},
  };
  for (const auto& c : kCases) {
    Logs()->Clear();
    const ElementFrame frame = BuildElementFrame(c.request, Manifest(), "42");
    EXPECT_EQ(frame.html, c.html) << c.name;
    EXPECT_EQ(frame.csp, c.csp) << c.name;
    EXPECT_EQ(Logs()->texts(), std::vector<std::string>{"Deprecated resource domain "
                                                        "'https://old.test' in element config: "
                                                        "cfg1"})
        << c.name;
  }
}

TEST(ElementFrameTest, ChoosesTheLocalizedScriptOfTheFirstLanguageThatHasOne) {
  proto::elements::StaticResource base;
  base.set_name("main.js");
  base.set_hash("h1");
  google::protobuf::RepeatedPtrField<proto::elements::StaticResource> localized;
  AddFile(&localized, "dist/h1-fr.js");
  AddFile(&localized, "dist/h1-pt-BR.js");
  AddFile(&localized, "dist/h1-en.js");  // The base file stands for "en".
  AddFile(&localized, "dist/h1-xyz");    // No code between the prefix and the extension.
  AddFile(&localized, "dist/h2-de.js");  // Another script's.
  const struct {
    std::vector<std::string> codes;
    std::string expected;
  } kCases[] = {
      {{"pt-PT", "fr"}, "dist/h1-pt-BR.js"},  // Two letters of the first code win.
      {{"de", "fr"}, "dist/h1-fr.js"},
      {{"de"}, "main.js"},
      {{"en-GB"}, "main.js"},
      {{"x", ""}, "main.js"},
      {{}, "main.js"},
  };
  for (const auto& c : kCases) {
    google::protobuf::RepeatedPtrField<std::string> codes(c.codes.begin(), c.codes.end());
    EXPECT_EQ(ChooseLocalizedScript(base, localized, codes), c.expected) << c.codes.size();
  }
}

// A value with a quote would close its attribute and add markup of its own.
TEST(ElementFrameTest, WritesQuotesInAttributeValuesAsEntities) {
  GetElementFrame_Request request = Request(GetElementFrame_Request::VIEW_FRAME);
  request.set_base_href("https://web.test/'><script>x()</script>");
  request.set_elements_css_url("https://cdn.test/a'b.css");
  ElementResourceManifest manifest = Manifest();
  manifest.mutable_css_files(0)->set_name("x'.css");
  manifest.set_serialized_config_params("{\"q\":\"it's\"}");
  const std::string html = BuildElementFrame(request, manifest, "42").html;
  EXPECT_NE(html.find("<base href='https://web.test/&#39;><script>x()</script>/-/element/"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("href='https://cdn.test/a&#39;b.css?ver=42'"), std::string::npos) << html;
  EXPECT_NE(html.find("href='x&#39;.css'"), std::string::npos) << html;
  EXPECT_NE(html.find("data-config-params='{\"q\":\"it&#39;s\"}'"), std::string::npos) << html;
  EXPECT_EQ(EscapeAttribute("a'b'&<"), "a&#39;b&#39;&<");
}

// A value that holds a placeholder is written as it stands, and the template's own placeholder
// is still filled.
TEST(ElementFrameTest, FillsEachTemplateInOnePass) {
  ElementResourceManifest manifest = Manifest();
  manifest.set_serialized_config_params("$BODY_CLASS");
  manifest.mutable_css_files(0)->set_name("$JS_PRELOADS");
  manifest.mutable_csp_sources()->add_font_srcs("$SCRIPT_SRC");
  manifest.mutable_csp_sources()->add_script_srcs("https://s.test");
  const ElementFrame frame =
      BuildElementFrame(Request(GetElementFrame_Request::VIEW_FRAME), manifest, "42");
  EXPECT_NE(frame.html.find("href='$JS_PRELOADS'><link rel='preload' href='dist/h1-fr.js'"),
            std::string::npos)
      << frame.html;
  EXPECT_NE(frame.html.find("data-config-params='$BODY_CLASS'"), std::string::npos);
  EXPECT_NE(frame.csp.find("font-src 'self' https://cdn.test https://old.test  $SCRIPT_SRC ;"),
            std::string::npos)
      << frame.csp;
  EXPECT_NE(frame.csp.find("script-src 'self' https://cdn.test https://old.test  https://s.test ;"),
            std::string::npos)
      << frame.csp;

  EXPECT_EQ(FillTemplate("$A$AB $A", {{"$A", "$AB"}, {"$AB", "x"}}, false), "$ABx $AB");
  EXPECT_EQ(FillTemplate("$A $A", {{"$A", "1"}}, true), "1 $A");
}

// A separator or a line break in a source would start a directive of its own.
TEST(ElementFrameTest, DropsPolicySourcesThatWouldAddDirectives) {
  GetElementFrame_Request request = Request(GetElementFrame_Request::VIEW_FRAME);
  request.add_extra_domains("https://a.test; script-src *");
  request.add_img_src("https://b.test,https://c.test");
  ElementResourceManifest manifest = Manifest();
  manifest.add_frame_src_domains("https://f.test\nscript-src *");
  manifest.mutable_csp_sources()->add_worker_srcs("https://w.test");
  manifest.mutable_csp_sources()->add_worker_srcs("\x7f");
  Logs()->Clear();
  const std::string csp = BuildElementFrame(request, manifest, "42").csp;
  EXPECT_EQ(csp.find("script-src *"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("b.test"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-src 'none';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("child-src https://w.test ;"), std::string::npos) << csp;
  EXPECT_TRUE(
      Logs()->Contains("Dropped a base source of 28 bytes holding a separator in element "
                       "config: cfg1"));
  for (const std::string& line : Logs()->texts()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  for (const char* source : {"https://a.test", "'self'", "", "https://a.test/x?y=1"}) {
    EXPECT_TRUE(IsSafeCspSource(source)) << source;
  }
}

}  // namespace
}  // namespace syncer
