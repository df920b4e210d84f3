/*
 * Writes each log line under one mutex, which also guards the log descriptor and the test sink.
 * logLine either hands the bare message to the sink or writes prefix, message and line feed to the
 * descriptor. The descriptor is standard error until openLogFile replaces it. logf formats into a
 * stack buffer before calling logLine.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qv {
namespace {

// Created on first use, so a line logged during static initialization still finds a constructed
// mutex.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
int logFd = STDERR_FILENO;
LogSink& sink() {
  static LogSink s;
  return s;
}

// Retries after EINTR and after partial writes; any other write failure drops the rest of the line
// silently.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= size_t(w);
  }
}

}  // namespace

std::string logPrefix(int64_t unixMicros) {
  time_t secs = time_t(unixMicros / 1000000);
  long micros = long(unixMicros % 1000000);
  // The remainder takes the dividend's sign: -1 gives secs 0 and micros -1, adjusted to secs -1
  // and micros 999999.
  if (micros < 0) { micros += 1000000; secs -= 1; }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

Error openLogFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  std::lock_guard<std::mutex> lock(logMutex());
  logFd = fd;
  return {};
}

void logLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(logMutex());
  if (sink()) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    sink()(message);
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string line = logPrefix(int64_t(tv.tv_sec) * 1000000 + tv.tv_usec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  writeAll(logFd, line.data(), line.size());
}

void logf(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // n excludes the terminator: 511 characters fit the 512-byte buffer, while 512 need the second
  // pass into a string with room for n+1 bytes.
  if (size_t(n) < sizeof small) {
    logLine(std::string_view(small, n));
    return;
  }
  std::string big(n, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), n + 1, fmt, ap);
  va_end(ap);
  logLine(big);
}

void setLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(logMutex());
  sink() = std::move(s);
}

}  // namespace qv
