/*
 * Implements HostSet as an open-addressing table with linear probing. insert grows the slot vector
 * before it can pass half full, hashes the host with a per-process seed, and probes until it meets
 * the same text or a free slot. Hosts of up to kInline bytes are copied into the slot. Longer ones
 * are appended to long_, and the slot keeps their offset, which stays valid because long_ is only
 * appended to. grow places entries again by their stored hash alone, so no text is hashed again or
 * moved.
 */
#include "accesslog/host_set.h"

#include <cstring>
#include <random>

namespace qv {
namespace {

uint64_t fold(uint64_t a, uint64_t b) {
  // The full 128-bit product folded to 64 bits lets every input bit reach the result.
  unsigned __int128 m = (unsigned __int128)a * b;
  return uint64_t(m) ^ uint64_t(m >> 64);
}

uint64_t load8(const char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

uint32_t load4(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A seed drawn once per process, so that the slots that host names land in
// cannot be chosen from outside.
const uint64_t kSeed = [] {
  std::random_device rd;
  return (uint64_t(rd()) << 32) ^ rd();
}();

uint64_t hashText(std::string_view s) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t a, b;
  if (n <= 16) {  // every IPv4 address: two multiplications in all
    if (n >= 8) {
      a = load8(p);
      b = load8(p + n - 8);
    } else if (n >= 4) {
      a = load4(p);
      b = load4(p + n - 4);
    } else {
      // Fewer than four bytes: the first, middle and last byte, so n = 1 reads one byte three
      // times and n = 0 gives 0.
      a = n ? uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]) : 0;
      b = 0;
    }
  } else {
    uint64_t h = kSeed;
    // Each 16-byte block is mixed into h, and the loop leaves 1 to 16 bytes; the two final words,
    // read back from the end, may overlap the last block.
    for (; n > 16; n -= 16, p += 16) h = fold(load8(p) ^ k0 ^ h, load8(p + 8) ^ k1);
    a = load8(p + n - 16) ^ h;
    b = load8(p + n - 8);
    n = s.size();
  }
  // Setting the top bit keeps every stored hash nonzero, since 0 marks a free slot.
  return fold(fold(a ^ k0 ^ kSeed, b ^ k1 ^ n), k1 ^ n) | (uint64_t(1) << 63);
}

// a and b hold n bytes each; overlapping words cover every byte, so short
// texts need no library call.
bool sameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 24) {
    uint64_t diff = (load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8));
    // Words at 0, 8 and n - 8 cover every byte up to 24.
    if (n > 16) diff |= load8(a + 8) ^ load8(b + 8);
    return diff == 0;
  }
  if (n >= 4 && n < 8) return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
  return memcmp(a, b, n) == 0;
}

}  // namespace

bool HostSet::holds(const Slot& s, std::string_view host) const {
  if (s.len != host.size()) return false;
  if (host.size() <= kInline) return sameBytes(s.text, host.data(), host.size());
  uint64_t offset;
  memcpy(&offset, s.text, sizeof offset);
  return sameBytes(long_.data() + offset, host.data(), host.size());
}

size_t HostSet::find(std::string_view host, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  // The probe ends because at most half the slots are used, so it always reaches a free slot.
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0 || (s.hash == hash && holds(s, host))) return i;
  }
}

void HostSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Doubles from 64; long_ is untouched, so the offsets in moved slots stay right.
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = size_t(s.hash) & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool HostSet::insert(std::string_view host) {
  // For example, with 32 hosts in 64 slots, the 33rd insert gives 66 > 64 and doubles the table to
  // 128.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  uint64_t hash = hashText(host);
  Slot& s = slots_[find(host, hash)];
  if (s.hash != 0) return false;
  s.hash = hash;
  s.len = uint32_t(host.size());
  if (host.size() <= kInline) {
    memcpy(s.text, host.data(), host.size());
  } else {
    uint64_t offset = long_.size();
    // The offset takes 8 of the slot's 20 text bytes.
    memcpy(s.text, &offset, sizeof offset);
    long_.append(host);
  }
  count_++;
  return true;
}

bool HostSet::contains(std::string_view host) const {
  // Without this check, find would mask with size - 1 and index an empty vector.
  if (slots_.empty()) return false;
  return slots_[find(host, hashText(host))].hash != 0;
}

}  // namespace qv
