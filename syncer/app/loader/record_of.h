// How the loader reads the fields of a record it brought. A record is read by the kind that its
// id's text names, so an id of another kind than a view expects (a folder's id given as a
// thread's) brings a record of that other kind, whose bytes must never be read as the expected
// kind. Pure; any thread.
#ifndef SYNCER_APP_LOADER_RECORD_OF_H_
#define SYNCER_APP_LOADER_RECORD_OF_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "syncer/core/base/log.h"

namespace syncer {

// `record` as a `T`; the empty `T` for a null record (nothing stored) and for a record of
// another kind, which is logged: the caller then reads no field of it.
template <typename T>
const T& RecordOf(const google::protobuf::Message* record, const std::string& id) {
  if (record == nullptr) return T::default_instance();
  if (record->GetDescriptor() != T::descriptor()) {
    LOG(ERROR) << "Object " << id << " is a " << record->GetDescriptor()->name() << ", not a "
               << T::descriptor()->name() << "; its fields are not read.";
    return T::default_instance();
  }
  return static_cast<const T&>(*record);
}

}  // namespace syncer

#endif  // SYNCER_APP_LOADER_RECORD_OF_H_
