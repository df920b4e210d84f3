/*
 * Reads files whole and hands them out line by line, sorts set members by byte order, turns number
 * texts into server metric samples, and tests texts for digits only. readFile and readFileSilent
 * both go through readLines, which calls readWholeFile and wraps the content in a LineSource; they
 * differ only in whether a failed read is logged.
 */
#include "runtime/file_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "runtime/sender.h"
#include "base/text.h"

namespace qv {

bool LineSource::next(std::string_view& line) {
  if (ended_ || pos_ >= content_.size()) return false;
  const char* start = content_.data() + pos_;
  size_t rest = content_.size() - pos_;
  // The search covers at most kMaxLine + 1 bytes. A 70000-byte tail with no newline gives len =
  // 70000, which is over the limit, so the source ends. A shorter unterminated tail comes out as
  // the last line.
  const void* nl = memchr(start, '\n', std::min(rest, kMaxLine + 1));
  size_t len = nl ? size_t(static_cast<const char*>(nl) - start) : rest;
  if (len > kMaxLine) {
    ended_ = true;
    return false;
  }
  pos_ += len + (nl ? 1 : 0);
  // The "\r" counts toward the kMaxLine check above, so a line is limited to 65535 bytes including
  // it.
  if (len > 0 && start[len - 1] == '\r') len--;
  line = std::string_view(start, len);
  return true;
}

Error readWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  std::string buf(4096, '\0');
  size_t used = 0;
  while (true) {
    // The file's size is never asked for, so the buffer doubles whenever it is full: 4096, then
    // 8192, and so on, until read returns 0.
    if (used == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Error::fromErrno("read", path, e);
    }
    if (n == 0) break;
    used += size_t(n);
  }
  close(fd);
  buf.resize(used);
  // Swapping only on success leaves out empty after any failure, since it was cleared on entry.
  out.swap(buf);
  return {};
}

static std::optional<LineSource> readLines(const std::string& path, bool logFailure) {
  std::string content;
  if (Error err = readWholeFile(path, content)) {
    if (logFailure) logf("error reading file [%s]: %s", path.c_str(), err.text().c_str());
    return std::nullopt;
  }
  return LineSource(std::move(content));
}

std::optional<LineSource> readFile(const std::string& path) { return readLines(path, true); }

std::optional<LineSource> readFileSilent(const std::string& path) {
  return readLines(path, false);
}

std::vector<std::string> sortedKeys(const TextSet& set) {
  std::vector<std::string> keys(set.begin(), set.end());
  // The set is ordered already, but the byte order is what callers rely on.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return std::string_view(a) < std::string_view(b);
  });
  return keys;
}

void reportIntMetric(std::string_view metric, Time at, std::string_view value) {
  int64_t v;
  std::string err;
  // A text that does not parse is logged and no sample is sent.
  if (!parseInt64(value, v, &err)) {
    logf("error converting [%.*s] to int: %s", int(value.size()), value.data(), err.c_str());
    return;
  }
  ReportServerMetric(metric, at, double(v));
}

void reportFloatMetric(std::string_view metric, Time at, std::string_view value) {
  double v;
  std::string err;
  if (!parseFloat64(value, v, &err)) {
    logf("error converting [%.*s] to float64: %s", int(value.size()), value.data(), err.c_str());
    return;
  }
  ReportServerMetric(metric, at, v);
}

bool isNumeric(std::string_view s) {
  for (unsigned char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace qv
