// The kind handlers of the store: the records layer's handlers with the store's hooks filled in
// (index lists and their renames, thumbnail parcels, checksum folds). The in-memory indexes are
// fed through the store's WriteObserver instead of a hook.
//
// Immutable once built; any thread may use them.
#ifndef SYNCER_CORE_STORE_KINDS_H_
#define SYNCER_CORE_STORE_KINDS_H_

#include <array>
#include <memory>
#include <string>

#include "leveldb/slice.h"
#include "proto/id.pb.h"
#include "syncer/core/records/type.h"

namespace syncer {

// Kinds that never enter the checksums: the server keeps none for them.
bool NeverChecksummed(proto::id::Type kind);

class StoreKinds {
 public:
  // `user_id` is the signed-in user's.
  explicit StoreKinds(std::string user_id);

  // The handler of `kind`; codes outside the enum share the one of kNoType.
  const Type& Get(proto::id::Type kind) const;
  const Type& Get(leveldb::Slice id) const;
  const std::string& user_id() const { return user_id_; }

 private:
  // One slot per code below this; the others share the last one.
  static constexpr int kSlots = 128;

  const std::string user_id_;
  std::array<std::unique_ptr<Type>, kSlots + 1> handlers_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_STORE_KINDS_H_
