#include "host/bounded_statfs.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "runtime/detached_thread.h"
#include "base/log.h"

namespace qv {

using Steady = std::chrono::steady_clock;

// Shared by the owner and one helper thread; the thread holds its own
// reference, so a helper that is given up on can outlive its owner.
struct BoundedStatfs::Helper {
  std::mutex mu;
  std::condition_variable wake;  // owner to helper: a batch, or quit
  std::condition_variable done;  // helper to owner: the batch is answered
  StatfsCall call;
  std::vector<std::string> paths;  // the batch; the helper's while busy
  std::vector<StatfsAnswer> answers;
  size_t finished = 0;     // answers[0 .. finished) are in
  Steady::time_point callStart;
  bool busy = false;
  bool quit = false;       // given up on, or the owner has gone
  bool returned = false;   // the call it was given up on has returned
};

namespace {

StatfsAnswer callOnce(const StatfsCall& call, const char* path) {
  StatfsAnswer a;
  a.at = std::chrono::system_clock::now();
  struct statfs st = {};
  a.ok = (call ? call(path, &st) : ::statfs(path, &st)) == 0;
  if (a.ok) {
    a.stats = FsStats{uint64_t(st.f_bsize), uint64_t(st.f_blocks), uint64_t(st.f_bfree),
                      uint64_t(st.f_bavail), uint64_t(st.f_files), uint64_t(st.f_ffree)};
  }
  return a;
}

void helperMain(const std::shared_ptr<BoundedStatfs::Helper>& h) {
  std::unique_lock lock(h->mu);
  while (true) {
    h->wake.wait(lock, [&] { return h->busy || h->quit; });
    if (h->quit) return;
    for (size_t i = 0; i < h->paths.size(); i++) {
      h->callStart = Steady::now();
      const char* path = h->paths[i].c_str();
      lock.unlock();
      StatfsAnswer a = callOnce(h->call, path);
      lock.lock();
      if (h->quit) {
        h->returned = true;
        return;
      }
      h->answers[i] = a;
      h->finished = i + 1;
    }
    h->busy = false;
    h->done.notify_one();
  }
}

}  // namespace

BoundedStatfs::BoundedStatfs(StatfsCall call, std::chrono::milliseconds bound)
    : call_(std::move(call)), bound_(bound) {}

BoundedStatfs::~BoundedStatfs() {
  if (!helper_) return;
  std::lock_guard lock(helper_->mu);
  helper_->quit = true;
  helper_->wake.notify_one();
}

std::shared_ptr<BoundedStatfs::Helper> BoundedStatfs::helper() {
  if (helper_) return helper_;
  auto h = std::make_shared<Helper>();
  h->call = call_;
  if (startDetached([h] { helperMain(h); })) helper_ = h;
  return helper_;
}

void BoundedStatfs::logReturned() {
  for (auto it = stuck_.begin(); it != stuck_.end();) {
    bool back;
    {
      std::lock_guard lock(it->second->mu);
      back = it->second->returned;
    }
    if (!back) {
      ++it;
      continue;
    }
    logf("statfs %s: the call has returned, reported again", it->first.c_str());
    it = stuck_.erase(it);
  }
}

size_t BoundedStatfs::runBatch(const std::vector<std::string>& paths,
                               const std::vector<size_t>& todo, size_t from,
                               std::vector<StatfsAnswer>& answers) {
  std::shared_ptr<Helper> h = helper();
  if (!h) {
    // Without a thread the call cannot be bounded; answering beats skipping.
    for (size_t i = from; i < todo.size(); i++)
      answers[todo[i]] = callOnce(call_, paths[todo[i]].c_str());
    return todo.size();
  }
  std::unique_lock lock(h->mu);
  size_t n = todo.size() - from;
  h->paths.resize(n);  // assignment keeps each string's buffer between passes
  for (size_t j = 0; j < n; j++) h->paths[j] = paths[todo[from + j]];
  h->answers.resize(n);
  h->finished = 0;
  h->callStart = Steady::now();
  h->busy = true;
  h->wake.notify_one();
  while (h->busy) {
    Steady::time_point deadline = h->callStart + bound_;
    if (Steady::now() >= deadline) break;
    h->done.wait_until(lock, deadline);
  }
  for (size_t j = 0; j < h->finished; j++) answers[todo[from + j]] = h->answers[j];
  if (!h->busy) return todo.size();
  size_t stuckAt = from + h->finished;
  h->quit = true;
  lock.unlock();
  helper_.reset();
  const std::string& path = paths[todo[stuckAt]];
  stuck_.emplace(path, std::move(h));
  logf("statfs %s: no answer within %gs, skipped until the call returns", path.c_str(),
       double(bound_.count()) / 1000);
  return stuckAt;
}

void BoundedStatfs::query(const std::vector<std::string>& paths,
                          std::vector<StatfsAnswer>& answers) {
  logReturned();
  answers.assign(paths.size(), StatfsAnswer{});
  todo_.clear();
  for (size_t i = 0; i < paths.size(); i++)
    if (stuck_.find(paths[i]) == stuck_.end()) todo_.push_back(i);
  size_t from = 0;
  while (from < todo_.size()) {
    size_t s = runBatch(paths, todo_, from, answers);
    if (s == todo_.size()) break;
    // A later line of the same mount point must not start a second call.
    const std::string& stuckPath = paths[todo_[s]];
    todo_.erase(std::remove_if(todo_.begin() + long(s) + 1, todo_.end(),
                               [&](size_t k) { return paths[k] == stuckPath; }),
                todo_.end());
    from = s + 1;
  }
}

}  // namespace qv
