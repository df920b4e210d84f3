#include "accesslog/tac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/text.h"

namespace qv {
namespace {

// Closes the descriptor on every way out of a scan; the result is ignored.
struct FdCloser {
  int fd;
  ~FdCloser() { (void)close(fd); }
};

// A FIFO, a socket or a device node is never opened: a FIFO blocks the open
// until a writer comes, and opening some devices has effects of its own (a
// watchdog arms on open).
bool isSpecial(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

Error notRegular(const char* path) {
  return Error::of(std::string("open ") + path + ": not a regular file");
}

// Opens path for reading unless stat shows a special file. Anything else is
// opened (a missing file or a directory fails as usual), without blocking;
// when the open file is not what stat saw, the path was swapped in between
// and is treated as not regular. Returns -1 with err set on failure.
int openForScan(const char* path, Error& err) {
  struct stat seen;
  bool statted = stat(path, &seen) == 0;
  if (statted && isSpecial(seen.st_mode)) {
    err = notRegular(path);
    return -1;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = Error::fromErrno("open", path, errno);
    return -1;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0) {
    err = Error::fromErrno("stat", path, errno);
    (void)close(fd);
    return -1;
  }
  if (!statted || !sameFile(seen, opened) || isSpecial(opened.st_mode)) {
    err = notRegular(path);
    (void)close(fd);
    return -1;
  }
  return fd;
}

// While an over-long line is being passed over, the blocks before it are
// searched for the newline that ends the line before it; only the part of
// the block up to that newline is scanned. Returns false when the block is
// still inside the over-long line.
bool cutToLastLine(std::string_view& block) {
  int64_t nl = lastIndexByte(block, '\n');
  if (nl < 0) return false;
  block = block.substr(0, size_t(nl) + 1);
  return true;
}

}  // namespace

int64_t lastIndexByte(std::string_view s, char c) {
  if (s.empty()) return -1;
  const void* p = memrchr(s.data(), c, s.size());
  return p ? static_cast<const char*>(p) - s.data() : -1;
}

BlockResult processBlock(std::string_view block, LineCallback fn, bool final) {
  int64_t pos = lastIndexByte(block, '\n');
  if (pos < 0) {
    // Only the front of a file without any newline, or the inside of an
    // over-long line.
    return final ? BlockResult{0, false} : BlockResult{int64_t(block.size()), true};
  }
  const char* base = block.data();
  while (true) {
    int64_t prev = lastIndexByte(std::string_view(base, size_t(pos)), '\n');
    if (prev < 0) break;
    if (!fn(std::string_view(base + prev + 1, size_t(pos - prev)))) return {0, false};
    pos = prev;
  }
  if (final) {
    (void)fn(std::string_view(base, size_t(pos) + 1));
    return {0, false};
  }
  return {pos + 1, true};
}

Error readFullAt(const OpenFile& file, std::span<char> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = pread(file.fd, buf.data() + got, buf.size() - got, off_t(offset + int64_t(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", file.path, errno);
    }
    if (n == 0) break;  // end of file: the file is shorter than its size said
    got += size_t(n);
  }
  if (got == buf.size()) return {};
  return Error::of(format("unexpected number of bytes read (%zu/%zu)", got, buf.size()));
}

int64_t getFileSize(const OpenFile& file, Error& err) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    err = Error::fromErrno("stat", file.path, errno);
    return 0;
  }
  err = {};
  return int64_t(st.st_size);
}

Error Tac(const char* path, LineCallback fn) {
  Error err;
  int fd = openForScan(path, err);
  if (fd < 0) return err;
  FdCloser closer{fd};
  OpenFile file{fd, path};

  int64_t size = getFileSize(file, err);
  if (err) return err;
  if (size <= 0) return {};

  std::unique_ptr<char[]> block;
  int64_t remaining = size, carry = 0;
  bool skipping = false;  // inside a line too long to hand over
  while (remaining + carry >= kTacBlockSize) {
    if (!block) block.reset(new char[kTacBlockSize]);
    remaining = remaining + carry - kTacBlockSize;
    if ((err = readFullAt(file, std::span<char>(block.get(), kTacBlockSize), remaining))) return err;
    std::string_view view(block.get(), kTacBlockSize);
    carry = 0;
    if (skipping && !cutToLastLine(view)) continue;
    BlockResult r = processBlock(view, fn, false);
    if (!r.goOn) return {};
    // A front fragment as long as a block belongs to an over-long line; the
    // scan moves on before it rather than reading the same bytes again.
    skipping = r.carry >= kTacBlockSize;
    if (!skipping) carry = r.carry;
  }

  int64_t n = remaining + carry;
  if (n == 0) return {};  // an over-long first line was all that was left
  std::unique_ptr<char[]> last(new char[size_t(n)]);
  if ((err = readFullAt(file, std::span<char>(last.get(), size_t(n)), 0))) return err;
  std::string_view view(last.get(), size_t(n));
  if (skipping && !cutToLastLine(view)) return {};
  (void)processBlock(view, fn, true);
  return {};
}

}  // namespace qv
