// The network interfaces of the server description: those that are up, are
// no loopback and have an address, each with its addresses in CIDR form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/models.h"
#include "base/error.h"

namespace qv {

// One entry of the system's flat interface-address list (getifaddrs): the
// interface it belongs to with that interface's flags, and for an IPv4 or
// IPv6 entry the address and netmask as raw bytes (4 or 16). Other entries
// (AF_PACKET, none) carry no address.
struct IfAddrEntry {
  std::string name;  // an IPv4 alias label ("eth0:1") names its interface
  unsigned flags = 0;  // IFF_*
  int family = 0;      // AF_INET, AF_INET6, or anything else
  std::vector<uint8_t> address;
  std::vector<uint8_t> netmask;  // empty when the entry has none
};

// The interfaces in order of their first entry; an alias label counts as its
// interface. Keeps those whose first entry is marked up and not loopback and
// that have at least one IPv4 or IPv6 address, each address written as
// itself, "/" and the prefix length (the netmask's leading one bits; the
// full length without a netmask), IPv6 in its compressed form.
std::vector<InterfaceInfo> interfacesFromEntries(const std::vector<IfAddrEntry>& entries);

// The system's list through getifaddrs. Returns "getifaddrs: <reason>" when it
// cannot be had.
Error listInterfaceEntries(std::vector<IfAddrEntry>& out);

}  // namespace qv
