// orva-stand-in: the stand-in service on loopback, for a host built outside the tree to sync
// with (./dev package-check). It holds one user's record and a thread of that user with
// kMessages messages, serves every call over HTTP to the bearer of ORVA_SESSION_TOKEN, and
// prints, a line each:
//   api URL
//   user ID
//   thread ID
// It serves until its input ends, then prints how often the host asked for a first sync and
// uploaded, and ends:
//   calls zero-partial N save-payloads M
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "proto/threads-common.pb.h"
#include "syncer/core/base/id.h"
#include "testing/stand_in_service.h"

namespace {

// Enough text that a store of the thread spreads its messages over tables of many blocks, as a
// user's store does, and a window that opens the thread reads some that nothing else has read.
constexpr int kMessages = 100;
constexpr int kLettersInAMessage = 400;

}  // namespace

int main() {
  const char* token = std::getenv("ORVA_SESSION_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::fprintf(stderr, "orva-stand-in: ORVA_SESSION_TOKEN names the host's session token\n");
    return 2;
  }
  syncer::testing::StandInService service;
  syncer::User user;
  user.set_id(syncer::ID::NewId(proto::id::USER, ""));
  user.set_name("Ada Brook");
  service.Put(user);
  syncer::Thread thread;
  thread.set_id(syncer::ID::NewId(proto::id::THREAD, ""));
  thread.set_title("Welcome");
  thread.set_author_id(user.id());
  thread.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  service.Put(thread);
  // Letters at random, which do not compress, from a seed of its own: the same each run.
  std::mt19937 random(1);
  for (int m = 0; m < kMessages; ++m) {
    syncer::Message message;
    message.set_id(syncer::ID::NewId(proto::id::MESSAGE, thread.id().substr(0, 4)));
    message.set_root_id(thread.id());
    message.set_thread_id(thread.id());
    message.set_author_id(user.id());
    std::string text = m == 0 ? "Glad you are here. " : "";
    while (text.size() < kLettersInAMessage) text += static_cast<char>('a' + random() % 26);
    message.set_text(text);
    service.Put(message);
  }

  const std::string url = service.StartHttp(token);
  std::printf("api %s\nuser %s\nthread %s\n", url.c_str(), user.id().c_str(), thread.id().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  std::printf("calls zero-partial %d save-payloads %d\n", service.CallCount("zero-partial"),
              service.CallCount("save-payloads"));
  return 0;
}
