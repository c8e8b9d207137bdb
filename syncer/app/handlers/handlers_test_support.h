// What the handler tests share: handlers over a user's store on the real leveldb (files in
// memory whose writes a test can fail), a fake clock, the metrics they record, and calls made
// as the interface makes them, in PbLite text.
#ifndef SYNCER_APP_HANDLERS_HANDLERS_TEST_SUPPORT_H_
#define SYNCER_APP_HANDLERS_HANDLERS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/api.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/metrics.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/sync/loop_test_support.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log_hub.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/recorded_metrics.h"

namespace syncer::handlers_test {

constexpr int64_t kNow = loop_test::kStart;

// The one capture of the process; tests clear it.
inline std::shared_ptr<testing::LogCapture> Logs() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

using testing::RecordedMetric;

// A record's dirty numbers, in order.
template <typename Record>
std::vector<int> Dirty(const Record& record) {
  return std::vector<int>(record.dirty().begin(), record.dirty().end());
}

class HandlersTest : public ::testing::Test {
 protected:
  // `user_id` signs in; the handlers that read the signed-in user's record need one of the
  // user kind, as SignedInUserId() gives.
  explicit HandlersTest(const std::string& user_id = "user1") : store_(user_id) { Logs()->Clear(); }

  // A user id of the server's form, for the signed-in user of tests that store their record.
  static std::string SignedInUserId() { return "abcAEuser01"; }

  // One call with PbLite text, with a fresh collector kept in changes_.
  bool CallText(proto::handlers::Handler handler, const std::string& request,
                std::string* response = nullptr) {
    changes_ = std::make_unique<Changes>(Source_Type_LOCAL);
    std::string out;
    const bool answered = handlers_.Call(handler, request, &out, changes_.get(), true);
    if (!answered) EXPECT_EQ(out, "");
    if (response != nullptr) *response = out;
    return answered;
  }

  // The same with the request written from `request` and the answer read into `response`.
  template <typename Request, typename Response>
  bool Call(proto::handlers::Handler handler, const Request& request, Response* response) {
    std::string text;
    EXPECT_TRUE(request.SerializePartialToPbLiteString(&text));
    std::string out;
    if (!CallText(handler, text, &out)) return false;
    EXPECT_TRUE(response->ParsePartialFromPbLiteString(out)) << out;
    return true;
  }

  // A call whose answer has no fields, with the request written from `request`.
  template <typename Request>
  bool Run(proto::handlers::Handler handler, const Request& request) {
    std::string text;
    EXPECT_TRUE(request.SerializePartialToPbLiteString(&text));
    return CallText(handler, text);
  }

  // Stores a record as the server sent it: clean, under a server id.
  void Put(const google::protobuf::Message& record) {
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(database()->Write(record, &changes));
  }

  // Stores `thread` as the server sent it under a new id, after a new document of its own when
  // `with_document`. The thread as stored.
  Thread PutNewThread(Thread thread, bool with_document) {
    thread.set_id(NewId(proto::id::THREAD));
    if (with_document) {
      Document document;
      document.set_id(NewId(proto::id::DOCUMENT));
      document.set_thread_id(thread.id());
      Put(document);
      thread.set_document_id(document.id());
    }
    Put(thread);
    return thread;
  }

  template <typename T>
  T Stored(const std::string& id) {
    T record;
    EXPECT_TRUE(database()->LoadObject(id, &record, false)) << id;
    return record;
  }

  std::vector<std::string> List(const std::string& name) {
    std::vector<std::string> ids;
    database()->ReadIndex(name, &ids);
    return ids;
  }

  std::vector<RecordedMetric> TakeMetrics() { return testing::TakeMetrics(&metrics_); }

  Database* database() { return store_.database(); }
  std::string NewId(proto::id::Type kind) { return ID::NewId(kind, shard_); }

  const std::string shard_ = "abcA";
  loop_test::TestStore store_;
  testing::FakeClock clock_{kNow};
  MetricsRecorder metrics_{&clock_};
  Handlers handlers_{store_.database(), nullptr, nullptr, nullptr, &metrics_, nullptr, &clock_};
  std::unique_ptr<Changes> changes_ = std::make_unique<Changes>(Source_Type_LOCAL);
};

}  // namespace syncer::handlers_test

#endif  // SYNCER_APP_HANDLERS_HANDLERS_TEST_SUPPORT_H_
