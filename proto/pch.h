// The generated headers that most engine files include, parsed once for all of them.
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
