// File-system statistics with a time bound: each statfs call runs on a helper
// thread, so a mount point whose server has gone (a stuck network file
// system) costs a pass at most the bound once, and is then skipped without a
// second call until its stuck call returns.
#pragma once

#include <sys/statfs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/datagram.h"

namespace qv {

// The call that is bounded; ::statfs unless a test stands in for it.
using StatfsCall = std::function<int(const char* path, struct statfs* out)>;

inline constexpr std::chrono::milliseconds kStatfsBound{5000};

// The figures of one statfs answer, as unsigned 64-bit integers.
struct FsStats {
  uint64_t bsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0;
};

struct StatfsAnswer {
  Time at;          // taken just before the call
  bool ok = false;  // the call returned 0 within the bound
  FsStats stats;
};

class BoundedStatfs {
 public:
  explicit BoundedStatfs(StatfsCall call = nullptr,
                         std::chrono::milliseconds bound = kStatfsBound);
  // Lets an idle helper end; a stuck one is left to end when its call does.
  ~BoundedStatfs();
  BoundedStatfs(const BoundedStatfs&) = delete;
  BoundedStatfs& operator=(const BoundedStatfs&) = delete;

  // One answer per path, in order. A call that outlasts the bound is logged
  // once ("statfs <path>: no answer within <bound>, skipped until the call
  // returns") and its path answers not-ok, without a new call, until it has
  // returned ("statfs <path>: the call has returned, reported again"). A
  // path listed twice is stuck for both.
  void query(const std::vector<std::string>& paths, std::vector<StatfsAnswer>& answers);

  // How many calls are stuck now (for tests and the benchmark).
  size_t stuckCount() const { return stuck_.size(); }

  // The state shared with one helper thread (defined in the .cc file).
  struct Helper;

 private:
  void logReturned();
  // Runs paths[todo...] on the current helper until all are answered or one
  // is stuck; returns the index into todo of the stuck one, or todo.size().
  size_t runBatch(const std::vector<std::string>& paths, const std::vector<size_t>& todo,
                  size_t from, std::vector<StatfsAnswer>& answers);
  std::shared_ptr<Helper> helper();

  StatfsCall call_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<Helper> helper_;
  std::map<std::string, std::shared_ptr<Helper>, std::less<>> stuck_;
  std::vector<size_t> todo_;
};

}  // namespace qv
