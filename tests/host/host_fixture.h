// A fixture tree for the host collectors: a temporary root that systemPaths()
// points into, a real UDP receiver the samples go to, a log capture, and
// fresh seen-sets and filters. Everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host_pass.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "support/test_support.h"

namespace qv::test {

// What a sample looks like in a test: its metric name and value.
using Sample = std::pair<std::string, double>;

inline constexpr const char* kDefaultDiskPattern = "^(mmcblk[0-9]+|xvda[0-9]+)$";

class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    oldPaths_ = systemPaths();
    systemPaths() = SystemPaths::under(root_.path());
    oldTick_ = secondsPerTick;
    secondsPerTick = 0.01;
    hasSwap = false;
    for (TextSet* s : {&disksSeen, &fsesSeen, &intfsSeen, &tempZonesSeen}) s->clear();
    intfFilter.reset();
    fsBlacklist.reset();
    diskWhitelist = std::make_unique<RE2>(kDefaultDiskPattern);
    debugMode = false;
  }
  void TearDown() override {
    systemPaths() = oldPaths_;
    secondsPerTick = oldTick_;
    intfFilter.reset();
    fsBlacklist.reset();
    diskWhitelist.reset();
  }

  // Writes a file below the fixture root ("proc/meminfo").
  std::string write(const std::string& rel, const std::string& content) {
    return root_.write(rel, content);
  }
  std::string mkdir(const std::string& rel) { return root_.mkdir(rel); }
  const std::string& root() const { return root_.path(); }

  // Every sample sent since the last call, in arrival order. A marker sample
  // closes the batch so that the wait is short and no straggler is missed.
  std::vector<Sample> samples() {
    ReportServerMetric("test.end", std::chrono::system_clock::now(), 0);
    std::vector<Sample> out;
    while (auto d = receiver_.receive(2000)) {
      if (d->metric == "test.end") break;
      out.emplace_back(d->metric, d->value);
    }
    for (const Datagram& d : receiver_.drain(5)) out.emplace_back(d.metric, d.value);
    return out;
  }

  // The whole datagrams, for the tests that look at sources and stamps.
  std::vector<Datagram> datagrams() {
    ReportServerMetric("test.end", std::chrono::system_clock::now(), 0);
    std::vector<Datagram> out;
    while (auto d = receiver_.receive(2000)) {
      if (d->metric == "test.end") break;
      out.push_back(*d);
    }
    return out;
  }

  LogCapture log_;

 private:
  TempDir root_;
  UdpReceiver receiver_;
  SenderToReceiver link_{receiver_};
  SystemPaths oldPaths_;
  double oldTick_ = 0;
};

// Parses a table text through a LineSource, as the readers hand it over.
inline LineSource linesOf(const std::string& text) { return LineSource(text); }

}  // namespace qv::test
