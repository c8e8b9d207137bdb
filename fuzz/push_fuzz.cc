// What the server pushes, applied to a seeded store as the push connection's updates are. The
// first byte picks the form: the rest as the serialised answer itself, or an answer filled from
// the rest with hostile values (records under stored, temporary and unknown ids, fields out of
// range, long repeats), either whole or only its payload of records. The answer is applied as a
// pushed update, with and without notifications, and a second time, as a push that repeats. It
// may be refused; it must not end the process.
#include <string>

#include "fuzz/fuzz_support.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"

namespace syncer::fuzz {

int FuzzPush(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  SeededStore store;
  proto::api::SyncerResponse response;
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      const std::string bytes = input.ConsumeRemainingBytesAsString();
      if (!response.ParsePartialFromString(bytes)) return 0;
      break;
    }
    case 1: {
      HostileValues values(&input, &store.ids());
      values.Fill(&response);
      break;
    }
    default: {
      HostileValues values(&input, &store.ids());
      values.Fill(response.mutable_payloads());
      break;
    }
  }
  FailingAPI api;
  DroppingDelegate delegate;
  StoppedClock clock;
  Application application(&api, store.database(), &delegate, "", false, &clock);
  const bool notify = (size > 0 && (data[size - 1] & 1) != 0);
  application.UpdateFromNetwork(response, notify ? Source_Type_NOTIFY : Source_Type_LISTEN);
  application.UpdateFromNetwork(response, Source_Type_LISTEN);
  return 0;
}

}  // namespace syncer::fuzz

#ifdef ORVA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return syncer::fuzz::FuzzPush(data, size);
}
#endif
