// A private network namespace for the test binaries that run the whole
// agent or ask metadata endpoints: from the moment it is entered, nothing the
// process or its children send can leave this machine's loopback, so no run
// can reach the machine's own metadata service. Inside it, 169.254.169.254
// is a loopback address (stand-ins listen there) and a veth pair "qv0"/"qv1"
// is up with known addresses (qv0: 10.231.0.1/24 and fd00:231::1/64).
#pragma once

#include <string>

namespace qv::test {

// Enters the namespace; must run before the process starts a thread. Returns
// the empty text on success, else why it was refused.
std::string enterPrivateNetwork();

// True once enterPrivateNetwork succeeded in this process.
bool inPrivateNetwork();
// Why it was refused (empty when it was not).
const std::string& privateNetworkRefusal();

}  // namespace qv::test

// Skips the current test unless the process runs in a private network.
#define QV_REQUIRE_PRIVATE_NETWORK()                                                   \
  do {                                                                                 \
    if (!::qv::test::inPrivateNetwork())                                               \
      GTEST_SKIP() << "no private network namespace: "                                 \
                   << ::qv::test::privateNetworkRefusal();                             \
  } while (0)
