#include "syncer/app/net/api.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"

namespace syncer {
namespace {

// A transport that records what the calls hand it and answers nothing.
class RecordingTransport final : public API {
 public:
  RecordingTransport() : API(nullptr, "https://api.test", "token", "https://cdn.test") {}

  struct Sent {
    std::string name, body;
    bool compress;
    int* status_code;
  };
  std::vector<Sent> sent;

  std::unique_ptr<API> Copy() const override { return std::make_unique<RecordingTransport>(); }
  void StopAcceptingRequests() override {}
  void ResumeAcceptingRequests() override {}
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override {
    device_version->Clear();
    device_version->set_version("transport");
    device_version->set_locale("xx");
  }
  bool ApiCall(const std::string& name, const std::string& body,
               google::protobuf::Message* response, bool compress, int* status_code) override {
    sent.push_back({name, body, compress, status_code});
    return true;
  }
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override { return false; }
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override {
    return false;
  }
};

TEST(APITest, SendsACopyWithTheTransportsDeviceDescription) {
  RecordingTransport api;
  proto::api::PartialRequest request;
  request.mutable_device_version()->set_version("caller");
  request.mutable_device_version()->set_build_autoincrement(7);
  request.set_min_updated_usec(5);
  proto::api::SyncerResponse response;
  ASSERT_TRUE(api.Partial(request, &response));

  ASSERT_EQ(api.sent.size(), 1u);
  proto::api::PartialRequest sent;
  ASSERT_TRUE(sent.ParseFromString(api.sent[0].body));
  EXPECT_EQ(sent.device_version().version(), "transport");
  EXPECT_FALSE(sent.device_version().has_build_autoincrement());  // Replaced, not merged.
  EXPECT_EQ(sent.min_updated_usec(), 5);
  EXPECT_FALSE(sent.has_include_service_imports());
  EXPECT_EQ(request.device_version().version(), "caller");  // The caller's message is untouched.
  EXPECT_EQ(request.device_version().build_autoincrement(), 7);
}

TEST(APITest, EachCallGoesToItsServerCallUncompressed) {
  RecordingTransport api;
  proto::api::SyncerResponse syncer_response;
  proto::api::GenericResponse generic;
  proto::api::ObjectResponse object;
  proto::api::ImportAddressBookResponse address_book;
  proto::api::CanShareResponse can_share;
  const struct {
    std::function<bool()> call;
    const char* name;
  } kCases[] = {
      {[&] { return api.Partial({}, &syncer_response); }, "partial"},
      {[&] { return api.ZeroPartial({}, &syncer_response); }, "zero-partial"},
      {[&] { return api.ZeroUpdate({}, &syncer_response); }, "zero-update"},
      {[&] { return api.ChecksumFilter({}, &syncer_response); }, "checksum-filter"},
      {[&] { return api.RecordMetrics({}, &generic); }, "metrics"},
      {[&] { return api.GetObject({}, &object); }, "get-object"},
      {[&] { return api.LoadObject({}, &object); }, "load-object"},
      {[&] { return api.ImportServiceAddressBook({}, &address_book); },
       "import-service-address-book"},
      {[&] { return api.CanShare({}, &can_share); }, "can-externally-share"},
      {[&] { return api.WipeoutThread({}, &syncer_response); }, "wipeout-thread"},
  };
  for (const auto& c : kCases) {
    api.sent.clear();
    ASSERT_TRUE(c.call());
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].name, c.name);
    EXPECT_FALSE(api.sent[0].compress) << c.name;
    EXPECT_EQ(api.sent[0].status_code, nullptr) << c.name;
  }
}

TEST(APITest, SavePayloadsAsksForCompressionAndStatusAsTheRequestSays) {
  RecordingTransport api;
  proto::api::SyncerResponse response;
  int status = -1;
  for (const bool compress : {false, true}) {
    for (int* status_code : {static_cast<int*>(nullptr), &status}) {
      api.sent.clear();
      proto::api::SavePayloadsRequest request;
      request.set_compress_request(compress);
      ASSERT_TRUE(api.SavePayloads(request, &response, status_code));
      ASSERT_EQ(api.sent.size(), 1u);
      EXPECT_EQ(api.sent[0].name, "save-payloads");
      EXPECT_EQ(api.sent[0].compress, compress);
      EXPECT_EQ(api.sent[0].status_code, status_code);
    }
  }
}

TEST(APITest, SignOutReasonComesFromTheErrorText) {
  const struct {
    const char* text;
    proto::api::SignOutReason_Code expected;
  } kCases[] = {
      {"", proto::api::SignOutReason::VALID_TOKEN},
      {"Internal error (simple expiration)", proto::api::SignOutReason::VALID_TOKEN},
      {"401: OAuth token is invalid or expired", proto::api::SignOutReason::INVALID_TOKEN},
      {"(simple expiration) OAuth token is invalid or expired!",
       proto::api::SignOutReason::EXPIRED_TOKEN},
  };
  for (const auto& c : kCases) EXPECT_EQ(API::GetSignOutReason(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace syncer
