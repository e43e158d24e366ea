// The tests' entry. The server and tunnel agents that the tests start run on detached threads until
// the process ends, as in the program: the process ends without static destructors, which would
// otherwise free what those threads still read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
