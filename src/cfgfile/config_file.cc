#include "cfgfile/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace qv {
namespace {

// Reads a file forward as physical lines, each at most kMaxConfigLine bytes.
class LineReader {
 public:
  enum class Status { line, end, tooLong, failed };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next physical line without its line feed; tooLong for a line of more
  // than kMaxConfigLine bytes, failed (errno in error()) for a read failure.
  Status next(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        if (eof_) return line.empty() ? Status::end : Status::line;
        if (!fill()) return Status::failed;
        continue;
      }
      const char* start = buf_ + pos_;
      const void* nl = memchr(start, '\n', len_ - pos_);
      size_t take = nl ? size_t(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (line.size() + take > kMaxConfigLine) return Status::tooLong;
      line.append(start, take);
      pos_ += take;
      if (nl) {
        pos_++;
        return Status::line;
      }
    }
  }

  int error() const { return errno_; }

 private:
  bool fill() {
    ssize_t n;
    do n = read(fd_, buf_, sizeof buf_);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      errno_ = errno;
      return false;
    }
    pos_ = 0;
    len_ = size_t(n);
    if (n == 0) eof_ = true;
    return true;
  }

  int fd_;
  char buf_[16384];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

// Only a regular file is opened: a FIFO would block the open before the
// agent takes any signal, and a device or a folder is no configuration.
// Returns -1 with err set on failure.
int openConfig(const std::string& path, Error& err) {
  Error notRegular = Error::of("open " + path + ": not a regular file");
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    err = notRegular;
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = Error::fromErrno("open", path, errno);
    return -1;
  }
  // The path may have been swapped since the stat.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = notRegular;
    close(fd);
    return -1;
  }
  return fd;
}

// The reader's own failures are logged as "config: <error>" and returned.
Error logged(Error err) {
  logLine("config: " + err.text());
  return err;
}

bool isCommentOrEmpty(std::string_view s) { return s.empty() || s[0] == '#'; }

}  // namespace

std::string join(std::string pending, std::string_view piece) {
  if (!pending.empty()) pending.push_back(' ');
  if (!piece.empty() && piece.back() == '\\') {
    piece.remove_suffix(1);
    piece = trimSpace(piece);
  }
  pending.append(piece);
  return pending;
}

Error ConfigData::ReadFromFile(const std::string& path) {
  Error result;
  int fd = openConfig(path, result);
  if (fd < 0) return logged(result);
  LineReader reader(fd);
  std::string raw, pending;
  int lineNo = 0;
  for (;;) {
    LineReader::Status status = reader.next(raw);
    if (status == LineReader::Status::end) break;
    if (status == LineReader::Status::failed) {
      result = logged(Error::fromErrno("read", path, reader.error()));
      break;
    }
    lineNo++;
    if (status == LineReader::Status::tooLong) {
      result = logged(Error::of(path + ":" + std::to_string(lineNo) + ": line longer than " +
                                std::to_string(kMaxConfigLine) + " bytes"));
      break;
    }
    std::string_view line = trimSpace(raw);
    if (isCommentOrEmpty(line)) {
      if (!pending.empty()) {
        result = Error::of(path + ":" + std::to_string(lineNo) +
                           " cannot have an empty line or comment here");
        break;
      }
    } else if (line.back() == '\\') {
      pending = join(std::move(pending), line);
    } else if (pending.empty()) {
      if ((result = processLine(line, lineNo, path))) break;
    } else {
      std::string whole = join(std::move(pending), line);
      pending.clear();
      if ((result = processLine(whole, lineNo, path))) break;
    }
  }
  close(fd);
  return result;
}

Error ConfigData::processLine(std::string_view line, int lineNo, const std::string& path) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    // Built whole, not through printf, so a NUL byte does not cut the line.
    logLine("config: error parsing line " + std::to_string(lineNo) + " [" + std::string(line) + "]");
    return Error::of(path + ":" + std::to_string(lineNo) + ": syntax error");
  }
  std::string_view key = trimSpace(line.substr(0, eq));
  std::string_view value = trimSpace(line.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  entries_[std::string(key)] = std::string(value);
  return {};
}

std::map<std::string, std::string> ConfigData::GetPrefix(std::string_view prefix) const {
  std::map<std::string, std::string> out;
  for (auto it = entries_.lower_bound(std::string(prefix)); it != entries_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

}  // namespace qv
