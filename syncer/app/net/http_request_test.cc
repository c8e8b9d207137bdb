/*
 * Exercises HttpRequest end to end against an HTTP server on the loopback interface, whose
 * handlers decide what arrives on the wire. In the fixture's tests a handler is registered, the
 * server is started, and Fetch then runs one request to its end on the test thread. The result
 * comes back as an Outcome, and where the kind of failure matters the captured log is searched for
 * its message as well. Requests made through one fixture share its connection cache, so state left
 * by an earlier transfer meets the later ones. The TLS test stands apart, with a server and a
 * connection cache of its own.
 */
#include "syncer/app/net/http_request.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "gtest/gtest.h"
#include "platform/gzip.h"
#include "testing/event.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"

namespace syncer {
namespace {

using testing::Event;
using testing::LogCapture;
using testing::LoopbackServer;

// What one Execute left behind. The fields are checked separately because a failed request can
// still carry a status and a body.
struct Outcome {
  bool ok;
  int status;
  std::string body;
};

// GoogleTest builds a new fixture for each test, so neither handlers nor idle connections pass
// from one test to the next.
class HttpRequestTest : public ::testing::Test {
 protected:
  // Creates a new request per call, since Execute may run only once on each. `headers` is passed
  // on as it is, so every line in it needs its own CR LF.
  Outcome Fetch(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& headers = "") {
    auto request = HttpRequest::Create(connections_, method, url, "orva-test", headers, body);
    // The status starts at -1, which is neither an HTTP status nor the 0 that stands for no status
    // line, so a test can tell that Execute wrote it.
    Outcome outcome{false, -1, ""};
    outcome.ok = request->Execute(&outcome.body, &outcome.status);
    return outcome;
  }

  // One capture, installed on the first call, serves every test in the process. A test therefore
  // clears it just before the request whose messages it checks; otherwise a line from an earlier
  // case could satisfy the search.
  static LogCapture& Log() {
    static const std::shared_ptr<LogCapture> capture = LogCapture::Install();
    return *capture;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its connection cache before
  // the server is torn down.
  LoopbackServer server_;
  std::shared_ptr<HttpConnections> connections_ = std::make_shared<HttpConnections>();
};

TEST_F(HttpRequestTest, OnlyAComplete200Succeeds_OtherAnswersKeepTheirBody) {
  server_.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // HTTP allows no body in a 204 answer, so the handler sets none and the table expects an empty
    // string for it.
    if (res.status != 204) res.set_content("said " + std::string(req.matches[1]), "text/plain");
  });
  server_.Start();
  // 201 and 204 are successes in HTTP terms but failures here: only 200 makes Execute return true.
  const struct {
    int status;
    bool ok;
    const char* body;
  } kCases[] = {{200, true, "said 200"},
                {201, false, "said 201"},
                {204, false, ""},
                {404, false, "said 404"},
                {500, false, "said 500"}};
  for (const auto& c : kCases) {
    Log().Clear();
    const Outcome outcome = Fetch("GET", server_.url() + "/status/" + std::to_string(c.status));
    EXPECT_EQ(outcome.ok, c.ok) << c.status;
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.body, c.body);
    // Checked in both directions: a failing status must be logged, and the 200 must leave no such
    // line.
    EXPECT_EQ(Log().Contains(" failed with HTTP status: " + std::to_string(c.status)), !c.ok);
  }
}

TEST_F(HttpRequestTest, DecodesGzipAndSendsOnlyTheHeadersItIsGiven) {
  const std::string text(5000, 'z');
  Mutex mutex;  // The handler runs on a server thread.
  httplib::Headers seen;
  std::string seen_body;
  server_.http().Put("/put", [&](const httplib::Request& req, httplib::Response& res) {
    Lock lock(&mutex);
    seen = req.headers;
    seen_body = req.body;
    std::string compressed;
    GzipCompress(text, &compressed);
    res.set_header("Content-Encoding", "gzip");
    res.set_content(compressed, "application/octet-stream");
  });
  server_.Start();
  Log().Clear();
  const std::string body(2048, 'b');
  const Outcome outcome =
      Fetch("PUT", server_.url() + "/put", body, "Accept-Encoding: gzip\r\nX-Extra: 1\r\n");
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.body, text);
  // The handler wrote these variables on a server thread, so the checks read them under the same
  // mutex.
  Lock lock(&mutex);
  EXPECT_EQ(seen_body, body);
  // The headers are a multimap, so a count of 1 shows that the line was neither lost nor sent a
  // second time by libcurl itself.
  EXPECT_EQ(seen.count("Accept-Encoding"), 1u);
  EXPECT_EQ(seen.count("X-Extra"), 1u);
  // libcurl can add an Expect header to an upload and a Content-Type to a POST by itself; the zero
  // counts show that neither went out.
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("Content-Type"), 0u);
  EXPECT_TRUE(Log().Contains("PUT " + server_.url() + "/put (2048 bytes)"));
}

TEST_F(HttpRequestTest, ReusesItsConnection) {
  std::atomic<int> first_port = 0, second_port = 0;
  server_.http().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    // Must be a fresh 0 on each call, because a failed exchange overwrites it. The first request
    // finds 0 in first_port and stores its client port, say 50000; the second fails the exchange
    // and stores its own port in second_port. Equal ports mean that both came over one connection.
    int expected = 0;
    if (!first_port.compare_exchange_strong(expected, req.remote_port)) {
      second_port = req.remote_port;
    }
    res.set_content("ok", "text/plain");
  });
  server_.Start();
  ASSERT_TRUE(Fetch("GET", server_.url() + "/").ok);
  ASSERT_TRUE(Fetch("GET", server_.url() + "/").ok);
  EXPECT_EQ(first_port.load(), second_port.load());
}

TEST_F(HttpRequestTest, ACutConnectionFails) {
  server_.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Promises 1000 bytes, sends 10, then drops the connection.
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call has offset 0 and writes ten bytes; the next comes
                               // with offset 10 and gives up.
                               if (offset > 0) return false;
                               return sink.write("0123456789", 10);
                             });
  });
  server_.Start();
  const Outcome outcome = Fetch("GET", server_.url() + "/cut");
  EXPECT_FALSE(outcome.ok);
  // The status line came before the cut, so the status alone does not tell a complete answer from
  // a broken one.
  EXPECT_EQ(outcome.status, 200);
}

// The body's framing is whole in every case; only the compressed stream inside may not be.
TEST_F(HttpRequestTest, ACompressedAnswerMustEndItsStream) {
  const std::string text(100000, 'x');
  std::string whole;
  ASSERT_TRUE(GzipCompress(text, &whole));
  std::string bad_check = whole;
  // A gzip stream ends in eight bytes: four of CRC-32, then four of length. Index size - 6 is the
  // third CRC byte, and flipping one bit leaves the compressed data and the length intact.
  bad_check[bad_check.size() - 6] ^= 1;  // The trailer's CRC-32.
  // Dropping the last 8 bytes removes just the check and the length. All 100000 characters could
  // still be decoded, yet the answer has to fail because its end was never confirmed.
  const struct {
    const char* what;
    std::string body;
    bool ok;
  } kCases[] = {{"whole", whole, true},
                {"cut in half", whole.substr(0, whole.size() / 2), false},
                {"without its trailer", whole.substr(0, whole.size() - 8), false},
                {"with a wrong check", bad_check, false},
                {"not gzip", "0123456789", false},
                {"followed by garbage", whole + "junk", false}};
  // Set before each Fetch, which blocks until the transfer ends, so the handler reads it while the
  // test thread waits.
  const std::string* served = nullptr;
  server_.http().Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(*served, "application/octet-stream");
  });
  server_.Start();
  for (const auto& c : kCases) {
    served = &c.body;
    Log().Clear();
    const Outcome outcome = Fetch("GET", server_.url() + "/gz", "", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(outcome.ok, c.ok) << c.what;
    EXPECT_EQ(outcome.status, 200) << c.what;
    // Comparing inside EXPECT_TRUE prints only the size on a mismatch, not 100000 characters.
    if (c.ok) EXPECT_TRUE(outcome.body == text) << outcome.body.size();
    EXPECT_EQ(Log().Contains("failed: its gzip body is corrupt, cut short or larger than"), !c.ok)
        << c.what;
  }
}

// Every coding that the answer names, over all its Content-Encoding fields, is undone, the last
// first; identity is none, and a coding that the transport cannot undo fails the request with a
// logged error instead of passing the body on still encoded.
TEST_F(HttpRequestTest, UndoesEveryCodingTheAnswerNamesTheLastFirst) {
  const std::string text = "a resource file, " + std::string(2000, 'r');
  std::string once, twice;
  // `once` is one gzip layer over the text and `twice` two. `zlib` below wraps `once`, so undoing
  // deflate first gives `once`, and undoing gzip then gives the text.
  ASSERT_TRUE(GzipCompress(text, &once));
  ASSERT_TRUE(GzipCompress(once, &twice));
  // deflate names a zlib stream.
  std::string zlib(compressBound(once.size()), '\0');
  // Goes in as the buffer's capacity and comes back as the length written, which the resize below
  // trims to. compressBound gives the worst case, so the output fits.
  uLongf zlib_size = zlib.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size,
                      reinterpret_cast<const Bytef*>(once.data()), once.size(), Z_BEST_SPEED),
            Z_OK);
  zlib.resize(zlib_size);
  // Stops before the byte count that ends the message, so it does not depend on the bound in
  // force.
  constexpr char kCorrupt[] = "failed: its gzip body is corrupt, cut short or larger than";
  // Fields and body must agree on the number of layers. " GZip ,, X-GZIP\t" names two codings once
  // blanks and the empty element are dropped, so it goes with `twice`. In the last case the first
  // gzip is undone and yields plain text, on which the second one fails.
  const struct {
    const char* what;
    std::vector<std::string> fields;
    const std::string* body;
    const char* logged;  // Null when the request succeeds.
  } kCases[] = {
      {"two fields", {"gzip", "gzip"}, &twice, nullptr},
      {"one field with two codings", {"gzip, gzip"}, &twice, nullptr},
      {"names in any case, with blanks and empty elements", {" GZip ,, X-GZIP\t"}, &twice, nullptr},
      {"identity", {"identity"}, &text, nullptr},
      {"identity among them", {"Identity, gzip", "identity"}, &once, nullptr},
      {"deflate over gzip", {"gzip", "deflate"}, &zlib, nullptr},
      {"an unknown coding",
       {"br"},
       &text,
       "failed: its body is encoded with \"br\", which cannot be undone here"},
      {"an unknown coding under gzip",
       {"br", "gzip"},
       &once,
       "failed: its body is encoded with \"br\", which cannot be undone here"},
      {"an unknown coding with an odd name",
       {"x\"y"},
       &text,
       "failed: its body is encoded with a coding with an unreadable name"},
      {"one layer more than the body has", {"gzip", "gzip"}, &once, kCorrupt},
  };
  const std::vector<std::string>* fields = nullptr;
  const std::string* served = nullptr;
  server_.http().Get("/coded", [&](const httplib::Request&, httplib::Response& res) {
    // set_header adds a field instead of replacing one, so {"gzip", "gzip"} goes out as two header
    // lines.
    for (const std::string& field : *fields) res.set_header("Content-Encoding", field);
    res.set_content(*served, "application/octet-stream");
  });
  server_.Start();
  for (const auto& c : kCases) {
    fields = &c.fields;
    served = c.body;
    Log().Clear();
    const Outcome outcome = Fetch("GET", server_.url() + "/coded", "", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(outcome.ok, c.logged == nullptr) << c.what;
    EXPECT_EQ(outcome.status, 200) << c.what;
    if (c.logged == nullptr) {
      EXPECT_TRUE(outcome.body == text) << c.what << ": " << outcome.body.size() << " bytes";
    } else {
      EXPECT_TRUE(Log().Contains(c.logged)) << c.what;
    }
  }
}

TEST_F(HttpRequestTest, AnAnswerLargerThanTheBoundFails) {
  // The bound is fixed when the cache is built, so the test replaces the fixture's cache; Fetch
  // picks up the new one on its next call.
  connections_ = std::make_shared<HttpConnections>(/*max_answer_bytes=*/1000);
  std::string zeros;
  // 1001 equal bytes shrink to far fewer than 1000, so the body passes as sent and exceeds the
  // bound by a single byte once decoded.
  ASSERT_TRUE(GzipCompress(std::string(1001, '\0'), &zeros));
  server_.http().Get(R"(/plain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'p'), "application/octet-stream");
  });
  server_.http().Get("/zeros", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(zeros, "application/octet-stream");
  });
  // Each layer within the bound but the last.
  std::string zeros_twice;
  ASSERT_TRUE(GzipCompress(zeros, &zeros_twice));
  // Undoing the outer layer yields `zeros`. It has to fit the bound, or the outer layer would fail
  // with the same message and the inner one would go untested.
  ASSERT_LE(zeros.size(), 1000u);
  server_.http().Get("/zeros-twice", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip, gzip");
    res.set_content(zeros_twice, "application/octet-stream");
  });
  server_.Start();
  // The bound is inclusive: 1000 bytes pass and 1001 fail.
  const struct {
    const char* path;
    const char* logged;  // Null when it succeeds.
  } kCases[] = {
      {"/plain/1000", nullptr},
      {"/plain/1001", "failed: the answer is larger than 1000 bytes"},
      {"/plain/5000000", "failed: the answer is larger than 1000 bytes"},
      {"/zeros", "failed: its gzip body is corrupt, cut short or larger than 1000 bytes"},
      {"/zeros-twice", "failed: its gzip body is corrupt, cut short or larger than 1000 bytes"}};
  for (const auto& c : kCases) {
    Log().Clear();
    const Outcome outcome = Fetch("GET", server_.url() + c.path, "", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(outcome.ok, c.logged == nullptr) << c.path;
    EXPECT_EQ(outcome.status, 200) << c.path;
    // Whatever a refused answer leaves in the body must also keep to the bound.
    EXPECT_LE(outcome.body.size(), 1000u) << c.path;
    if (c.logged != nullptr) EXPECT_TRUE(Log().Contains(c.logged)) << c.path;
  }
  EXPECT_TRUE(Fetch("GET", server_.url() + "/plain/5").ok);  // The connection cache is still good.
}

TEST_F(HttpRequestTest, CancelEndsAStalledAnswerAtOnce) {
  // Shared with the server's handler, which may still run after this test's body: the server
  // stops only when the fixture goes.
  auto entered = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  auto requests = std::make_shared<std::atomic<int>>(0);
  server_.http().Get("/stall",
                     [entered, release, requests](const httplib::Request&, httplib::Response& res) {
                       ++*requests;
                       entered->Notify();
                       release->Wait();
                       res.set_content("late", "text/plain");
                     });
  server_.Start();

  auto request =
      HttpRequest::Create(connections_, "GET", server_.url() + "/stall", "orva-test", "", "");
  // `ok` starts as true, so the false expected below can only come from Execute.
  Outcome outcome{true, -1, ""};
  std::thread caller([&] { outcome.ok = request->Execute(&outcome.body, &outcome.status); });
  // Waiting until the handler has been entered makes sure that Cancel meets a transfer under way
  // and not a request that has yet to start.
  entered->Wait();
  request->Cancel();
  caller.join();
  // Ends the handler's wait; its server thread would otherwise still be blocked when the fixture
  // goes.
  release->Notify();
  EXPECT_FALSE(outcome.ok);
  // The handler was still waiting when Cancel came, so no status line had been sent.
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.body, "");

  // Cancelled before it runs: nothing is sent.
  auto early =
      HttpRequest::Create(connections_, "GET", server_.url() + "/stall", "orva-test", "", "");
  early->Cancel();
  std::string body;
  EXPECT_FALSE(early->Execute(&body, nullptr));
  // Still 1, from the stalled request: the one cancelled early never reached the handler.
  EXPECT_EQ(requests->load(), 1);
}

TEST_F(HttpRequestTest, OnlyGetFollowsRedirectsAndOnlyToWebAddresses) {
  server_.http().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("target", "text/plain");
  });
  server_.http().Get("/to-target", [](const httplib::Request&, httplib::Response& res) {
    // set_redirect answers with 302 unless told otherwise, which is the status that the PUT below
    // reports.
    res.set_redirect("/target");
  });
  server_.http().Put("/to-target", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target");
  });
  server_.http().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  server_.Start();

  const Outcome get = Fetch("GET", server_.url() + "/to-target");
  EXPECT_TRUE(get.ok);
  EXPECT_EQ(get.body, "target");
  const Outcome put = Fetch("PUT", server_.url() + "/to-target", "x");
  // The PUT stops at the redirect itself, and a 302 is not a 200.
  EXPECT_FALSE(put.ok);
  EXPECT_EQ(put.status, 302);
  EXPECT_FALSE(Fetch("GET", server_.url() + "/to-file").ok);
}

TEST_F(HttpRequestTest, RefusesOtherSchemes) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    const Outcome outcome = Fetch("GET", url);
    EXPECT_FALSE(outcome.ok) << url;
    // A file URL needs no network to yield data, so an empty body shows that nothing was read from
    // it.
    EXPECT_EQ(outcome.body, "") << url;
  }
}

TEST(HttpRequestTlsTest, RefusesAnUntrustedCertificate) {
  LoopbackServer server(LoopbackServer::Security::kSelfSignedTls);
  std::atomic<int> requests = 0;
  server.http().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("should not be read", "text/plain");
  });
  server.Start();
  auto request = HttpRequest::Create(std::make_shared<HttpConnections>(), "GET", server.url() + "/",
                                     "orva-test", "", "");
  std::string body;
  int status = -1;
  EXPECT_FALSE(request->Execute(&body, &status));
  // Verification fails during the TLS handshake, before any HTTP is exchanged: there is no status
  // line, and the handler's count stays 0 because the request and its headers were never sent.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, "");
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace syncer
