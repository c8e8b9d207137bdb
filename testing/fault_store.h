// A fixture for the tests of code that reads the store itself: a store on a fault-injecting disk
// held in memory. Open() opens it again, which moves what was written from the log into a
// table, as most of a large store is, and a table is what the disk's read faults reach.
#ifndef TESTING_FAULT_STORE_H_
#define TESTING_FAULT_STORE_H_

#include <gtest/gtest.h>

#include <memory>

#include "syncer/core/db/db.h"
#include "testing/fault_env.h"

namespace syncer::testing {

class FaultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    db_.reset();
    db::Options options;
    options.set_create_if_missing(true);
    options.set_env(env_.get());
    ASSERT_TRUE(db::DB::Open(options, "/store", &db_).ok());
  }

  std::unique_ptr<FaultInjectingEnv> env_ = FaultInjectingEnv::InMemory();
  std::unique_ptr<db::DB> db_;
};

}  // namespace syncer::testing

#endif  // TESTING_FAULT_STORE_H_
