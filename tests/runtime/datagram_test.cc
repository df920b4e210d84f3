#include "runtime/datagram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/test_support.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Time at(int64_t secs, int64_t millis = 0) { return Time(seconds(secs) + milliseconds(millis)); }

TEST(Datagram, LoadAverageExampleByteForByte) {
  StoreMetricRequest r;
  r.Source = "localhost";
  r.Metric = "sys.os.loadavg";
  r.At = at(1620194100);  // 2021-05-05 05:55:00 UTC
  r.Value = 0.5;
  const std::vector<uint8_t> want = {
      0x43, 0x09, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x68, 0x6f, 0x73, 0x74, 0x0e, 0x73, 0x79,
      0x73, 0x2e, 0x6f, 0x73, 0x2e, 0x6c, 0x6f, 0x61, 0x64, 0x61, 0x76, 0x67, 0x34, 0x33,
      0x92, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f};
  EXPECT_EQ(r.toBytes(), want);
}

TEST(Datagram, SecondsRoundTowardsTheEarlierSecond) {
  EXPECT_EQ(unixSeconds(at(100, 900)), 100);
  EXPECT_EQ(unixSeconds(at(0, -500)), -1);
  StoreMetricRequest r;
  r.At = at(0, -500);
  std::vector<uint8_t> b = r.toBytes();
  ASSERT_EQ(b.size(), 19u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 3, b.begin() + 11), std::vector<uint8_t>(8, 0xff));
}

TEST(Datagram, LongestNamesAndEmptyMetric) {
  StoreMetricRequest r;
  r.Source = std::string(255, 's');
  r.Metric = std::string(255, 'm');
  std::vector<uint8_t> b = r.toBytes();
  ASSERT_EQ(b.size(), 529u);
  EXPECT_EQ(b[1], 0xff);
  EXPECT_EQ(b[2 + 255], 0xff);

  StoreMetricRequest e;
  e.SubType = 7;
  e.Source = "a";
  e.At = at(1);
  b = e.toBytes();
  EXPECT_EQ(b[0], 'D');
  EXPECT_EQ(b[3], 0);  // empty metric: length 0, then the seconds
  EXPECT_EQ(b[4], 1);
}

TEST(Datagram, ValueBitsPassThrough) {
  for (double v : {-0.0, double(INFINITY), -double(INFINITY), double(NAN), 1e308}) {
    StoreMetricRequest r;
    r.Value = v;
    test::Datagram d = test::decodeDatagram(r.toBytes());
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(memcmp(&d.value, &v, sizeof v), 0);
  }
}

}  // namespace
}  // namespace qv
