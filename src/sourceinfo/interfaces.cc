/*
 * Lists the host's network interfaces with their IPv4 and IPv6 addresses in address/prefix form.
 * listInterfaceEntries copies each getifaddrs node into a plain IfAddrEntry that holds raw address
 * and mask bytes. interfacesFromEntries groups these entries by interface, folding alias labels
 * into their base name. It then drops interfaces that are down, loopback, or left without any
 * address. interfacesFromEntries works on plain entries, so it does not depend on getifaddrs.
 */
#include "sourceinfo/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace qv {
namespace {

// One interface being gathered; its flags come from the first entry seen with its name.
struct Pending {
  std::string name;
  unsigned flags = 0;
  std::vector<std::string> addrs;
};

// Interface names cannot hold ':'; the kernel labels IPv4 alias addresses
// "<interface>:<alias>".
std::string_view interfaceOf(std::string_view name) { return name.substr(0, name.find(':')); }

int prefixLength(const std::vector<uint8_t>& mask, size_t fullBytes) {
  if (mask.empty()) return int(fullBytes * 8);
  int bits = 0;
  for (uint8_t b : mask) {
    bits += std::countl_one(b);
    if (b != 0xff) break;
  }
  return bits;
}

// "address/prefix", or the empty text for an entry that is no address.
std::string cidrText(const IfAddrEntry& e) {
  // Only a 4-byte IPv4 or a 16-byte IPv6 address qualifies; any other entry gives the empty text.
  size_t want = e.family == AF_INET ? 4 : e.family == AF_INET6 ? 16 : 0;
  if (want == 0 || e.address.size() != want) return std::string();
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(e.family, e.address.data(), text, sizeof text)) return std::string();
  return std::string(text) + "/" + std::to_string(prefixLength(e.netmask, want));
}

void appendBytes(const void* p, size_t n, std::vector<uint8_t>& out) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The n bytes replace whatever out held.
  out.assign(b, b + n);
}

// The raw address bytes of an IPv4 or IPv6 socket address.
void addressBytes(const sockaddr* sa, int family, std::vector<uint8_t>& out) {
  out.clear();
  // A missing or mismatched address leaves out empty; for a null netmask, prefixLength then
  // reports a full-length prefix.
  if (!sa || sa->sa_family != family) return;
  if (family == AF_INET) {
    appendBytes(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4, out);
  } else {
    appendBytes(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16, out);
  }
}

}  // namespace

std::vector<InterfaceInfo> interfacesFromEntries(const std::vector<IfAddrEntry>& entries) {
  std::vector<Pending> seen;
  for (const IfAddrEntry& e : entries) {
    std::string_view name = interfaceOf(e.name);
    Pending* p = nullptr;
    // A linear search by base name, so "eth0:1" joins an earlier "eth0", and the output keeps
    // first-seen order.
    for (Pending& s : seen) {
      if (s.name == name) {
        p = &s;
        break;
      }
    }
    // Later entries with the same name only add addresses; their flags are ignored.
    if (!p) p = &seen.emplace_back(Pending{std::string(name), e.flags, {}});
    std::string cidr = cidrText(e);
    if (!cidr.empty()) p->addrs.push_back(std::move(cidr));
  }
  std::vector<InterfaceInfo> out;
  for (Pending& p : seen) {
    // For example, an up interface whose only entry is a link-layer one has no address and is left
    // out.
    if (!(p.flags & IFF_UP) || (p.flags & IFF_LOOPBACK) || p.addrs.empty()) continue;
    out.push_back(InterfaceInfo{std::move(p.name), std::move(p.addrs)});
  }
  return out;
}

Error listInterfaceEntries(std::vector<IfAddrEntry>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::of(std::string("getifaddrs: ") + strerror(errno));
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // Every node gives one record, including a node with no address, whose family is then
    // AF_UNSPEC.
    IfAddrEntry& e = out.emplace_back();
    e.name = a->ifa_name ? a->ifa_name : "";
    e.flags = a->ifa_flags;
    e.family = a->ifa_addr ? a->ifa_addr->sa_family : AF_UNSPEC;
    if (e.family == AF_INET || e.family == AF_INET6) {
      addressBytes(a->ifa_addr, e.family, e.address);
      addressBytes(a->ifa_netmask, e.family, e.netmask);
    }
  }
  freeifaddrs(list);
  return {};
}

}  // namespace qv
