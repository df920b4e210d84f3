// The distinct remote hosts of one minute: one copy of each host text, looked
// up by hash without allocating, so a busy log costs memory by its distinct
// hosts only. Short hosts (every IPv4 address) live in the slot itself, so a
// lookup touches one cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class HostSet {
 public:
  // Adds host unless it is present; true when it was new.
  bool insert(std::string_view host);
  bool contains(std::string_view host) const;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  static constexpr size_t kInline = 20;
  struct Slot {
    uint64_t hash;  // 0: free; a stored hash always has its top bit set
    uint32_t len;
    char text[kInline];  // the host, or for a longer one its offset in long_
  };
  static_assert(sizeof(Slot) == 32);

  size_t find(std::string_view host, uint64_t hash) const;  // slot index
  bool holds(const Slot& s, std::string_view host) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  std::string long_;         // the hosts longer than kInline, one after the other
  size_t count_ = 0;
};

}  // namespace qv
