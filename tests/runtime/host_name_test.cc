#include "runtime/host_name.h"

#include <gtest/gtest.h>

#include <string>

#include "support/uts_namespace.h"

namespace qv::test {
namespace {

// The longest names Linux allows come back whole; a buffer one byte short of
// the name cut them off before.
TEST(HostName, ReadWholeUpToTheLongestTheKernelAllows) {
  for (size_t length : {1u, 63u, 64u}) {
    std::string name(length, 'h');
    name.front() = 'a';
    name.back() = 'z';
    std::optional<std::string> got = withHostName(name, [] {
      std::string out;
      Error err = readHostName(out);
      return err ? "error: " + err.text() : out;
    });
    if (!got) GTEST_SKIP() << "no private UTS namespace here";
    EXPECT_EQ(*got, name) << length;
  }
}

}  // namespace
}  // namespace qv::test
