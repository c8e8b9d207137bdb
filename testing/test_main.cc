// The main of the test programs.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A death test re-runs the program for its one test, so that the child starts from a fresh
  // process: the log hub keeps the channels that earlier tests registered for the life of the
  // process, and a death test must see a CHECK's line reach standard error as it does in the field.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
