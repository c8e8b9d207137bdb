/*
 * Runs a real WindowsAPI against an HTTP server on the loopback interface and checks both ends of
 * an exchange: what the handler received and what the caller got back. Handlers run on the
 * server's threads and leave what they saw in shared state under a lock, which the test thread
 * reads once the call has returned. Sign-outs arrive through the recording delegate and are
 * drained after a call. In the fixture tests the handlers are registered first, then Start brings
 * up the server and builds the client from its URL. The last test sets up its own server and
 * client, because it needs TLS.
 */
#include "syncer/app/net/windows_api.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/gzip.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/net/device_version.h"
#include "testing/device_version_once.h"
#include "testing/event.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"

namespace syncer {
namespace {

using testing::Event;
using testing::LogCapture;
using testing::LoopbackServer;

// Searched for as a substring in captured headers and in the log, so it has to be text that turns
// up there for no other reason.
constexpr char kToken[] = "secret-session-token";
// The error text decides about a sign-out: alone it is reported as INVALID_TOKEN, with " (simple
// expiration)" after it as EXPIRED_TOKEN.
constexpr char kInvalid[] = "OAuth token is invalid or expired";

// Collects sign-out reasons on whichever thread runs the API call, which in the stop test is not
// the test thread; hence the lock.
class RecordingDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes&) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {
    Lock lock(&mutex_);
    reasons_.push_back(reason);
  }
  std::vector<proto::api::SignOutReason_Code> TakeReasons() {
    Lock lock(&mutex_);
    // Reading also empties the list, so each case of a table sees only its own sign-outs.
    return std::exchange(reasons_, {});
  }

 private:
  Mutex mutex_;
  std::vector<proto::api::SignOutReason_Code> reasons_;  // Guarded by mutex_.
};

// What a handler saw, for the test thread to read back.
struct Seen {
  // Everything but the count is overwritten, so the fields describe the latest request. A header
  // that was not sent reads as an empty string, which also wipes the value of an earlier request.
  void Record(const httplib::Request& req) {
    Lock lock(&mutex);
    ++count;
    method = req.method;
    authorization = req.get_header_value("Authorization");
    content_encoding = req.get_header_value("Content-Encoding");
    user_agent = req.get_header_value("User-Agent");
    body = req.body;
  }
  Mutex mutex;
  int count = 0;
  std::string method, authorization, content_encoding, user_agent, body;
};

std::string GzipOf(const std::string& data) {
  std::string compressed;
  GzipCompress(data, &compressed);
  return compressed;
}

class WindowsAPITest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this call is repeated and has to tolerate that.
  WindowsAPITest() { syncer::testing::InitDeviceVersionOnce(); }

  // Starts the server and makes the client; handlers are registered before.
  void Start() {
    server_.Start();
    // The content-delivery base shares scheme, host and port with the API. A token missing from
    // those requests is therefore due to the kind of call, not to the address.
    api_ = std::make_unique<WindowsAPI>(&delegate_, server_.url(), kToken, server_.url() + "/cdn",
                                        "orva-test/1.0");
  }

  // Serves `path` with a binary SyncerResponse, gzipped as the service sends it.
  void ServeSyncerResponse(const std::string& path) {
    server_.http().Put(path, [this](const httplib::Request& req, httplib::Response& res) {
      seen_.Record(req);
      proto::api::SyncerResponse answer;
      answer.mutable_payloads()->add_threads()->set_id("t:1");
      // The client has to unpack the body by this header before parsing it, so a test that finds
      // "t:1" in the response has covered the decoding too.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(GzipOf(answer.SerializeAsString()), "application/octet-stream");
    });
  }

  // One capture serves all tests of the process. A test that reads it clears it first, or a line
  // logged earlier could satisfy its check.
  static LogCapture& Log() {
    static const std::shared_ptr<LogCapture> capture = LogCapture::Install();
    return *capture;
  }

  // Declared first, so that the client and its connections go before the server stops.
  LoopbackServer server_;
  Seen seen_;
  RecordingDelegate delegate_;
  // Holds a bare pointer to delegate_, so it is declared after it and destroyed before it.
  std::unique_ptr<WindowsAPI> api_;
};

TEST_F(WindowsAPITest, ServerCallIsAnAuthorizedPutOfTheBinaryRequest) {
  ServeSyncerResponse("/2/partial");
  Start();
  Log().Clear();
  proto::api::PartialRequest request;
  request.set_min_updated_usec(12);
  proto::api::SyncerResponse response;
  ASSERT_TRUE(api_->Partial(request, &response));
  EXPECT_EQ(response.payloads().threads(0).id(), "t:1");

  // Held to the end of the test, which works only because no further request follows: its handler
  // would block in Record.
  Lock lock(&seen_.mutex);
  EXPECT_EQ(seen_.method, "PUT");
  EXPECT_EQ(seen_.authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen_.user_agent, "orva-test/1.0");
  proto::api::PartialRequest sent;
  ASSERT_TRUE(sent.ParseFromString(seen_.body));
  EXPECT_EQ(sent.min_updated_usec(), 12);
  // The test never set a device version, so the client must have filled it in before serializing.
  EXPECT_EQ(sent.device_version().device_type(), proto::http::Device::WINDOWS);
  EXPECT_EQ(sent.device_version().device_hardware(), "Test machine");
  EXPECT_FALSE(Log().Contains(kToken));
}

TEST_F(WindowsAPITest, CompressesOnlyLargeBodiesThatAskForIt) {
  ServeSyncerResponse("/2/save-payloads");
  Start();
  const struct {
    size_t size;
    bool compress;
    // The limit itself stays plain: 1024 bytes are not compressed, 1025 are. The two 5000-byte
    // cases show that size alone is not enough, the call must ask as well.
    const char* encoding;
  } kCases[] = {{1024, true, ""}, {1025, true, "gzip"}, {5000, false, ""}, {5000, true, "gzip"}};
  for (const auto& c : kCases) {
    // Any bytes do: the server decodes the body before it is read here.
    const std::string body(c.size, 'p');
    proto::api::SyncerResponse response;
    int status = -1;
    ASSERT_TRUE(api_->ApiCall("save-payloads", body, &response, c.compress, &status)) << c.size;
    // The handler sets no status and httplib then answers 200; starting from -1 shows that the
    // call wrote it.
    EXPECT_EQ(status, 200);
    Lock lock(&seen_.mutex);
    EXPECT_EQ(seen_.content_encoding, c.encoding) << c.size << " " << c.compress;
    EXPECT_EQ(seen_.body, body);
  }
}

TEST_F(WindowsAPITest, AnErrorAnswerNamingTheTokenSignsOut) {
  std::string error_text;  // Set before each call, read by the handler.
  Mutex mutex;
  server_.http().Put("/2/update", [&](const httplib::Request&, httplib::Response& res) {
    Lock lock(&mutex);
    res.status = 401;
    res.set_content(error_text, "text/plain");
  });
  Start();
  const struct {
    std::string text;
    // Empty for "Server busy": the same 401 without the token text must not end the session.
    std::vector<proto::api::SignOutReason_Code> expected;
  } kCases[] = {
      {"Server busy", {}},
      {std::string(kInvalid), {proto::api::SignOutReason::INVALID_TOKEN}},
      {std::string(kInvalid) + " (simple expiration)", {proto::api::SignOutReason::EXPIRED_TOKEN}},
  };
  for (const auto& c : kCases) {
    {
      // Released before the call below. The handler takes the same lock, so holding it while
      // waiting for the answer would deadlock.
      Lock lock(&mutex);
      error_text = c.text;
    }
    proto::api::SyncerResponse response;
    EXPECT_FALSE(api_->Update({}, &response));
    EXPECT_EQ(delegate_.TakeReasons(), c.expected) << c.text;
  }
}

TEST_F(WindowsAPITest, AnAnswerThatDoesNotParseFails) {
  server_.http().Put("/2/account", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\xff\xff\xff", "application/octet-stream");
  });
  Start();
  Log().Clear();
  proto::api::AccountResponse response;
  // The answer is a plain 200, so the failure can only come from parsing its body.
  EXPECT_FALSE(api_->Account({}, &response));
  EXPECT_TRUE(Log().Contains("Parsing response failed: 3"));
}

TEST_F(WindowsAPITest, StopCancelsCallsInFlightAndRefusesNewOnesUntilResumed) {
  // `entered` proves that the request reached the server before the stop; `release` holds the
  // answer back until the caller has returned, so only the cancel can have ended the call.
  Event entered, release;
  server_.http().Put("/2/backlog", [&](const httplib::Request& req, httplib::Response& res) {
    seen_.Record(req);
    entered.Notify();
    release.Wait();
    res.status = 401;  // Too late to matter: the caller has given up.
    res.set_content(kInvalid, "text/plain");
  });
  ServeSyncerResponse("/2/partial");
  Start();
  const std::unique_ptr<API> copy = api_->Copy();

  // Both start at values the cancelled call must change, to false and 0.
  bool stalled_ok = true;
  int stalled_status = -1;
  std::thread caller([&] {
    proto::api::SyncerResponse response;
    stalled_ok = api_->ApiCall("backlog", "", &response, false, &stalled_status);
  });
  entered.Wait();
  api_->StopAcceptingRequests();
  // Joined before `release`, or the 401 could win the race and sign the user out. The join also
  // makes the two plain variables readable here.
  caller.join();
  release.Notify();
  EXPECT_FALSE(stalled_ok);
  EXPECT_EQ(stalled_status, 0);
  EXPECT_TRUE(delegate_.TakeReasons().empty());

  // Refused without a request, and the status is left alone.
  proto::api::SyncerResponse response;
  int status = -1;
  EXPECT_FALSE(api_->ApiCall("partial", "", &response, false, &status));
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(api_->Partial({}, &response));
  EXPECT_TRUE(api_->Copy() != nullptr);
  EXPECT_TRUE(copy->Partial({}, &response));  // The copy is stopped on its own.
  {
    Lock lock(&seen_.mutex);
    // One stalled backlog call and one partial call from the copy; the two refused calls never
    // reached a handler.
    EXPECT_EQ(seen_.count, 2);
  }
  api_->ResumeAcceptingRequests();
  EXPECT_TRUE(api_->Partial({}, &response));
}

// The token and the right to end the session belong to the API's own scheme, host and port.
TEST_F(WindowsAPITest, BulkPayloadCarriesTheTokenOnlyToTheApiAddress) {
  LoopbackServer other;
  const auto serve = [](LoopbackServer& server, Seen& seen) {
    server.http().Get("/bulk", [&](const httplib::Request& req, httplib::Response& res) {
      seen.Record(req);
      syncer::Payload payload;
      payload.add_threads()->set_id("t:bulk");
      res.set_content(payload.SerializeAsString(), "application/octet-stream");
    });
    server.http().Get("/denied", [&](const httplib::Request& req, httplib::Response& res) {
      seen.Record(req);
      res.status = 403;
      res.set_content(kInvalid, "text/plain");
    });
  };
  Seen seen_other;
  serve(server_, seen_);
  serve(other, seen_other);
  other.Start();
  // Redirects to the path given in `to` on the other server: "/away?to=/denied" ends at its
  // "/denied".
  server_.http().Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(other.url() + req.get_param_value("to"));
  });
  Start();
  const std::string port = std::to_string(server_.port());
  // `seen` names the server that really gets the request. "localhost" reaches the same server as
  // the API address yet counts as foreign, since host names are compared as written. In the last
  // case the text before the "@" is only user info, so comparing mere prefixes would take it for
  // the API.
  const struct {
    std::string base;
    Seen* seen;
    bool authorized;
  } kCases[] = {
      {server_.url(), &seen_, true},
      {other.url(), &seen_other, false},            // Another port.
      {"http://localhost:" + port, &seen_, false},  // Another host name.
      // The API's address as user name: curl sends it as Basic credentials, but not the token.
      {"http://127.0.0.1:" + port + "@" + other.url().substr(7), &seen_other, false},
  };
  for (const auto& c : kCases) {
    syncer::Payload payload;
    EXPECT_TRUE(api_->DownloadBulkPayload(c.base + "/bulk", &payload)) << c.base;
    EXPECT_EQ(payload.threads(0).id(), "t:bulk");
    {
      // Scoped, because the "/denied" request below records into the same Seen and needs this
      // lock.
      Lock lock(&c.seen->mutex);
      EXPECT_EQ(c.seen->authorization.find(kToken) != std::string::npos, c.authorized) << c.base;
    }
    EXPECT_FALSE(api_->DownloadBulkPayload(c.base + "/denied", &payload));
    EXPECT_EQ(delegate_.TakeReasons().size(), c.authorized ? 1u : 0u) << c.base;
  }
  // A redirect away from the API leaves the token and the sign-out behind.
  syncer::Payload payload;
  EXPECT_TRUE(api_->DownloadBulkPayload(server_.url() + "/away?to=/bulk", &payload));
  {
    Lock lock(&seen_other.mutex);
    EXPECT_EQ(seen_other.authorization.find(kToken), std::string::npos);
  }
  EXPECT_FALSE(api_->DownloadBulkPayload(server_.url() + "/away?to=/denied", &payload));
  // The request began at the API's address, but the 403 came from the other server, so it is the
  // answering address that counts.
  EXPECT_TRUE(delegate_.TakeReasons().empty());
  api_.reset();  // Closes its connections to `other` before that server stops.
}

TEST_F(WindowsAPITest, BulkPayloadUrlsAreWebUrlsOrHttpsIsAssumed) {
  server_.http().Get("/bulk", [](const httplib::Request&, httplib::Response& res) {
    // An empty Payload serializes to zero bytes, which parse again, so the result depends on the
    // address alone.
    res.set_content(syncer::Payload().SerializeAsString(), "application/octet-stream");
  });
  Start();
  const std::string file = ::testing::TempDir() + "/bulk_payload";
  // Holds a payload that would parse, so following the file URL would make the call succeed and
  // the case fail.
  std::ofstream(file) << syncer::Payload().SerializeAsString();
  const std::string host_and_port = server_.url().substr(std::string("http://").size());
  const struct {
    std::string url;
    bool ok;
  } kCases[] = {
      {server_.url() + "/bulk", true},
      // Merely containing "http" makes no web address: these become https ones, which neither
      // the plain server nor the file system answers.
      {host_and_port + "/bulk?via=http", false},
      {"file://" + file + "?http", false},
      {"ftp://" + host_and_port + "/bulk?http", false},
  };
  for (const auto& c : kCases) {
    syncer::Payload payload;
    EXPECT_EQ(api_->DownloadBulkPayload(c.url, &payload), c.ok) << c.url;
  }
}

TEST_F(WindowsAPITest, CdnFileIsWrittenWholeThenMovedIntoPlace) {
  server_.http().Get(R"(/cdn/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    seen_.Record(req);
    if (req.matches[1] == "missing") {
      res.status = 404;
      return;
    }
    res.set_content("content of " + std::string(req.matches[1]), "application/octet-stream");
  });
  Start();
  const std::filesystem::path dir = ::testing::TempDir() + "/cdn_files";
  // The directory may be left from an earlier run, and a stale "absent" would break the check at
  // the end.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "existing") << "kept";
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  EXPECT_TRUE(api_->CdnDownloadHashToPath("abc", dir / "fresh"));
  EXPECT_EQ(read(dir / "fresh"), "content of abc");
  {
    Lock lock(&seen_.mutex);
    EXPECT_EQ(seen_.authorization, "");  // The content-delivery service never sees the token.
  }

  // One failure for each stage: the answer, the move onto a name already taken, and opening the
  // temporary file. None may leave a ".tmp" behind.
  const struct {
    const char* hash;
    std::filesystem::path path;
    const char* log;
  } kFailures[] = {
      {"missing", dir / "absent", " failed with HTTP status: 404"},
      {"abc", dir / "existing", "Couldn't rename '"},
      {"abc", dir / "no-such-dir" / "file", "Failed to open file: "},
  };
  for (const auto& c : kFailures) {
    Log().Clear();
    EXPECT_FALSE(api_->CdnDownloadHashToPath(c.hash, c.path)) << c.path;
    EXPECT_TRUE(Log().Contains(c.log)) << c.path;
    EXPECT_FALSE(std::filesystem::exists(c.path.string() + ".tmp")) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  EXPECT_EQ(read(dir / "existing"), "kept");
}

TEST(WindowsAPITlsTest, AnUntrustedServerIsNeverTalkedTo) {
  LoopbackServer server(LoopbackServer::Security::kSelfSignedTls);
  // Atomic because the handler would count on a server thread.
  std::atomic<int> requests = 0;
  server.http().Put("/2/partial", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 401;
    res.set_content(kInvalid, "text/plain");
  });
  server.Start();
  RecordingDelegate delegate;
  WindowsAPI api(&delegate, server.url(), kToken, server.url(), "orva-test/1.0");
  proto::api::SyncerResponse response;
  int status = -1;
  EXPECT_FALSE(api.ApiCall("partial", "", &response, false, &status));
  // Zero means that no HTTP answer came. Had the request got through, the handler's 401 would show
  // here and as a sign-out.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(requests.load(), 0);
  EXPECT_TRUE(delegate.TakeReasons().empty());
}

}  // namespace
}  // namespace syncer
