// The main of the test binaries that run the whole agent or ask metadata
// endpoints: the private network namespace is entered before anything starts
// a thread; when it is refused, the tests that need it skip.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/private_network.h"

int main(int argc, char** argv) {
  std::string err = qv::test::enterPrivateNetwork();
  if (!err.empty()) fprintf(stderr, "note: no private network namespace: %s\n", err.c_str());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
