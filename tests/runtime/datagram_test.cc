/*
 * Checks StoreMetricRequest::toBytes: the complete encoding of one request against a fixed byte
 * list, how a time becomes whole seconds, the 255-byte limit on source and metric, and that values
 * keep their exact bits. The sizes show that a request with empty names is 19 bytes and each name
 * adds its own length, so 529 = 19 + 255 + 255. test::decodeDatagram reads an encoding back for
 * the bit check.
 */
#include "runtime/datagram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/test_support.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Negative millis move the time before secs: at(0, -500) is half a second before zero.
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
  // Compared whole, so any change to field order, a length byte or the byte order of a number
  // fails here.
  EXPECT_EQ(r.toBytes(), want);
}

TEST(Datagram, SecondsRoundTowardsTheEarlierSecond) {
  EXPECT_EQ(unixSeconds(at(100, 900)), 100);
  // Floor, not truncation: -0.5 s gives -1, not 0.
  EXPECT_EQ(unixSeconds(at(0, -500)), -1);
  StoreMetricRequest r;
  r.At = at(0, -500);
  std::vector<uint8_t> b = r.toBytes();
  ASSERT_EQ(b.size(), 19u);
  // With both names empty the seconds start at byte 3, and -1 is written as eight 0xff bytes.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 3, b.begin() + 11), std::vector<uint8_t>(8, 0xff));
}

TEST(Datagram, LongestNamesAndEmptyMetric) {
  StoreMetricRequest r;
  r.Source = std::string(255, 's');
  r.Metric = std::string(255, 'm');
  std::vector<uint8_t> b = r.toBytes();
  ASSERT_EQ(b.size(), 529u);
  EXPECT_EQ(b[1], 0xff);
  // Each length byte precedes its text: the source's at index 1, the metric's at 2 + 255.
  EXPECT_EQ(b[2 + 255], 0xff);

  StoreMetricRequest e;
  e.SubType = 7;
  e.Source = "a";
  e.At = at(1);
  b = e.toBytes();
  EXPECT_EQ(b[0], 'D');
  EXPECT_EQ(b[3], 0);  // empty metric: length 0, then the seconds
  // One second puts 1 in the first byte of the seconds field, so it is written least significant
  // byte first.
  EXPECT_EQ(b[4], 1);
}

// A name beyond its length byte is never encoded, so no caller can make a
// datagram whose length byte disagrees with its text.
TEST(Datagram, OverlongNamesAreRefusedByTheEncoder) {
  struct Case {
    std::string source, metric, error;
  };
  const Case cases[] = {
      {std::string(256, 's'), "m", "source [" + std::string(256, 's') + "] is 256 bytes, more than 255"},
      {"a", std::string(256, 'm'), "metric [" + std::string(256, 'm') + "] is 256 bytes, more than 255"},
      {"a", std::string(300, 'm'), "metric [" + std::string(300, 'm') + "] is 300 bytes, more than 255"},
      // A length that would wrap the byte to a small number.
      {"a", std::string(256 + 14, 'm'), "metric [" + std::string(270, 'm') + "] is 270 bytes, more than 255"},
  };
  for (const Case& c : cases) {
    StoreMetricRequest r;
    r.Source = c.source;
    r.Metric = c.metric;
    Error err;
    // With and without an Error the result is empty; with one, the text names the field and its
    // byte count, and 270 bytes would wrap a length byte to 270 - 256 = 14.
    EXPECT_TRUE(r.toBytes(&err).empty());
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(r.toBytes().empty()) << "also without an error to fill";
  }
  StoreMetricRequest ok;
  ok.Source = std::string(255, 's');
  Error err = Error::of("stale");
  // 19 fixed bytes plus the 255-byte source, the metric being empty.
  EXPECT_EQ(ok.toBytes(&err).size(), 19u + 255);
  EXPECT_FALSE(err) << "a fitting request clears the error";
}

TEST(Datagram, ValueBitsPassThrough) {
  for (double v : {-0.0, double(INFINITY), -double(INFINITY), double(NAN), 1e308}) {
    StoreMetricRequest r;
    r.Value = v;
    test::Datagram d = test::decodeDatagram(r.toBytes());
    ASSERT_TRUE(d.valid);
    // Bits are compared with memcmp because NaN never equals itself and -0.0 equals 0.0 under ==.
    EXPECT_EQ(memcmp(&d.value, &v, sizeof v), 0);
  }
}

}  // namespace
}  // namespace qv
