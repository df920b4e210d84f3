// The reverse line reader: hands the complete lines of a file to a callback,
// newest first, reading fixed blocks at explicit offsets from the end, so a
// scan that stops early reads only the tail of a large log.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace qv {

// Every read of a scan is one block of this size, except the last (the
// front of the file), which is shorter.
inline constexpr int64_t kTacBlockSize = 40960;

// A non-owning reference to a callable taking one line (ending in its
// newline) and answering true to go on, false to stop. The callable must
// outlive the reference; a temporary lambda passed to Tac does.
class LineCallback {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, LineCallback>)
  LineCallback(F&& f)  // NOLINT: implicit, so a lambda can be passed directly
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* obj, std::string_view line) {
          return bool((*static_cast<std::remove_reference_t<F>*>(obj))(line));
        }) {}

  bool operator()(std::string_view line) const { return call_(obj_, line); }

 private:
  void* obj_;
  bool (*call_)(void*, std::string_view);
};

// Hands every complete line of the file at path to fn, newest first, until fn
// answers false or the first line has been handed over. The newline stays on
// each line; the unterminated tail is never handed over. Lines are views
// valid only during the call. A line of kTacBlockSize bytes or more (or such
// a tail) is passed over whole and the scan goes on with the earlier lines.
// A FIFO, socket or device node (as stat shows the path) is never opened and
// fails as "open <path>: not a regular file", as does a path that names
// another file by the time it is open. Returns the failure to open, stat or
// read the file (a directory fails at its first read); stopping early is no
// failure. Lines handed over before a failure stay handed over.
Error Tac(const char* path, LineCallback fn);

// What processBlock asks of the scan.
struct BlockResult {
  int64_t carry = 0;  // length of the block's front not handed over
  bool goOn = true;   // false once the callback asked to stop or the file is done
};

// Hands the lines of one block to fn, from its end to its front. The front
// fragment (up to the first newline) is carried unless final is true (the
// block starts at offset 0), in which case it is the file's first line and is
// handed over too. A non-final block without a newline carries all of itself.
BlockResult processBlock(std::string_view block, LineCallback fn, bool final);

// An open file: its descriptor and the path it was opened by, for messages.
struct OpenFile {
  int fd = -1;
  std::string_view path;
};

// Fills the whole buffer from the file at offset. A short count without a
// failure of the read itself returns "unexpected number of bytes read (%d/%d)".
Error readFullAt(const OpenFile& file, std::span<char> buf, int64_t offset);

// The file's size in bytes; 0 and the failure when its status is unavailable.
int64_t getFileSize(const OpenFile& file, Error& err);

// The index of the last c in s, or -1 when there is none.
int64_t lastIndexByte(std::string_view s, char c);

}  // namespace qv
