/*
 * Tests interfacesFromEntries, which turns getifaddrs-like IfAddrEntry records into InterfaceInfo
 * name and address lists. It is fed hand-built entries and also this machine's real list from
 * listInterfaceEntries. The link and addr helpers build entries, and listed flattens results into
 * name and address pairs so that whole lists compare at once. The cases fix which interfaces are
 * kept, their order, how alias labels fold into the base name, and how each address and mask
 * becomes text with a prefix length.
 */
#include "sourceinfo/interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/private_network.h"

namespace qv::test {
namespace {

// Flag sets for the entries: up and running, the up loopback, and a down interface with no flags.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kLoop = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
constexpr unsigned kDown = 0;

using Listed = std::vector<std::pair<std::string, std::vector<std::string>>>;

Listed listed(const std::vector<InterfaceInfo>& infos) {
  Listed out;
  for (const InterfaceInfo& i : infos) out.emplace_back(i.Name, i.Addrs);
  return out;
}

// Turns address text into the 4 or 16 raw bytes of its family; if inet_pton rejects the text, the
// test fails and zero bytes come back.
std::vector<uint8_t> bytes(int family, const char* text) {
  std::vector<uint8_t> b(family == AF_INET ? 4 : 16);
  EXPECT_EQ(inet_pton(family, text, b.data()), 1) << text;
  return b;
}

// The link entry getifaddrs gives every interface first (AF_PACKET).
IfAddrEntry link(const char* name, unsigned flags) {
  // The six address bytes stand in for a hardware address; a link entry has no mask.
  return IfAddrEntry{name, flags, AF_PACKET, {1, 2, 3, 4, 5, 6}, {}};
}

// An address entry; the family follows from the text.
IfAddrEntry addr(const char* name, unsigned flags, const char* address, const char* mask) {
  int family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
  return IfAddrEntry{name, flags, family, bytes(family, address), bytes(family, mask)};
}

constexpr const char* kMask64 = "ffff:ffff:ffff:ffff::";
constexpr const char* kMask128 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

struct Case {
  const char* name;
  std::vector<IfAddrEntry> entries;
  Listed want;
};

const Case kCases[] = {
    // Links first, then IPv4, then IPv6, as getifaddrs lists them.
    {"up_non_loopback_with_addresses",
     {link("lo", kLoop), link("eth0", kUp), link("eth1", kDown), link("br0", kUp),
      addr("lo", kLoop, "127.0.0.1", "255.0.0.0"),
      addr("eth0", kUp, "192.168.1.10", "255.255.255.0"),
      addr("eth1", kDown, "10.0.0.5", "255.0.0.0"), addr("lo", kLoop, "::1", kMask128),
      addr("eth0", kUp, "fe80::1", kMask64)},
     {{"eth0", {"192.168.1.10/24", "fe80::1/64"}}}},
    {"place_of_first_appearance",
     {link("eth1", kUp), link("eth0", kUp), addr("eth0", kUp, "10.0.0.1", "255.255.255.0"),
      addr("eth1", kUp, "10.0.1.1", "255.255.255.0"),
      addr("eth0", kUp, "2001:db8::1", kMask64)},
     {{"eth1", {"10.0.1.1/24"}}, {"eth0", {"10.0.0.1/24", "2001:db8::1/64"}}}},
    {"without_link_entry_placed_at_address",
     {link("eth0", kUp), addr("tun0", kUp, "10.8.0.2", "255.255.255.255"),
      addr("eth1", kUp, "10.1.0.1", "255.255.0.0"), link("eth2", kUp),
      addr("eth2", kUp, "10.2.0.1", "255.255.0.0"), addr("eth0", kUp, "10.0.0.1", "255.255.0.0")},
     {{"eth0", {"10.0.0.1/16"}}, {"tun0", {"10.8.0.2/32"}}, {"eth1", {"10.1.0.1/16"}},
      {"eth2", {"10.2.0.1/16"}}}},
    {"alias_label_belongs_to_interface",
     {link("eth0", kUp), addr("eth0", kUp, "10.0.0.1", "255.255.255.0"),
      addr("eth0:1", kUp, "10.0.0.2", "255.255.255.0")},
     {{"eth0", {"10.0.0.1/24", "10.0.0.2/24"}}}},
    {"address_itself_and_prefix_forms",
     {link("eth0", kUp), addr("eth0", kUp, "192.168.7.200", "255.255.252.0"),
      addr("eth0", kUp, "0.0.0.1", "0.0.0.0"),
      addr("eth0", kUp, "2001:0db8:0000:0000:0000:0000:0000:0001", "ffff:ffff:ffff:fff0::"),
      addr("eth0", kUp, "2001:db8:0:0:1:0:0:1", kMask128),
      addr("eth0", kUp, "2001:db8:0:1:1:1:1:1", "ffff:ffff::"),
      addr("eth0", kUp, "::ffff:192.0.2.1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00")},
     {{"eth0",
       {"192.168.7.200/22", "0.0.0.1/0", "2001:db8::1/60", "2001:db8::1:0:0:1/128",
        "2001:db8:0:1:1:1:1:1/32", "::ffff:192.0.2.1/120"}}}},
    {"entry_without_netmask_has_full_length",
     {link("eth0", kUp), IfAddrEntry{"eth0", kUp, AF_INET, bytes(AF_INET, "10.1.2.3"), {}}},
     {{"eth0", {"10.1.2.3/32"}}}},
    {"only_link_and_odd_entries_are_no_addresses",
     {link("eth0", kUp), IfAddrEntry{"eth0", kUp, AF_UNSPEC, {}, {}},
      IfAddrEntry{"eth0", kUp, AF_INET, {1, 2, 3}, {}}},
     {}},
    {"empty_list", {}, {}},
};

class Interfaces : public testing::TestWithParam<Case> {};

TEST_P(Interfaces, ListsUpInterfacesWithAddressesInSystemOrder) {
  const Case& c = GetParam();
  EXPECT_EQ(listed(interfacesFromEntries(c.entries)), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, Interfaces, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// This machine's own list: whatever it holds, it is well formed; inside the
// private network the veth qv0 carries known addresses.
TEST(SystemInterfaces, RealListIsWellFormed) {
  std::vector<IfAddrEntry> entries;
  // A false Error means success; its text explains a failure.
  Error err = listInterfaceEntries(entries);
  ASSERT_FALSE(err) << err.text();
  bool sawLoopback = false;
  for (const IfAddrEntry& e : entries) {
    EXPECT_FALSE(e.name.empty());
    if (e.flags & IFF_LOOPBACK) sawLoopback = true;
    if (e.family == AF_INET) {
      EXPECT_EQ(e.address.size(), 4u);
    } else if (e.family == AF_INET6) {
      EXPECT_EQ(e.address.size(), 16u);
    }
  }
  // Any real list contains at least one loopback entry.
  EXPECT_TRUE(sawLoopback);
  for (const InterfaceInfo& i : interfacesFromEntries(entries)) {
    EXPECT_NE(i.Name, "lo");
    ASSERT_FALSE(i.Addrs.empty()) << i.Name;
    for (const std::string& a : i.Addrs) EXPECT_NE(a.find('/'), std::string::npos) << a;
    // Inside the private network, qv0's first two addresses are fixed, IPv4 before IPv6.
    if (inPrivateNetwork() && i.Name == "qv0") {
      ASSERT_GE(i.Addrs.size(), 2u);
      EXPECT_EQ(i.Addrs[0], "10.231.0.1/24");
      EXPECT_EQ(i.Addrs[1], "fd00:231::1/64");
    }
  }
}

}  // namespace
}  // namespace qv::test
