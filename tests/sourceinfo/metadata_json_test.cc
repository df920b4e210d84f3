/*
 * Tests decodeMetadataDigitalOcean and decodeGCPInterfaces, which turn a JSON text into a droplet
 * record or a list of interface records. Each returns an Error that is false on success and whose
 * text starts with "json: " on failure. Table-driven suites, each instantiated with the case name
 * as the test name, fix which top-level texts are accepted, how integers are bounded, how keys of
 * any letter case are ranked, and which path a failure names. Other tests check whole real
 * documents, null entries, and deep nesting beside wanted keys. peakGrowthKb reads
 * /proc/self/status to check that hostile nesting keeps the process's peak memory under a fixed
 * bound.
 */
#include "sourceinfo/metadata_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

// A droplet's document as the service writes it (fields the agent does not
// use included).
const char* kDropletDocument = R"({
  "droplet_id": 2756294,
  "hostname": "sample-droplet",
  "vendor_data": "#cloud-config\ndisable_root: false\n",
  "public_keys": ["ssh-rsa AAAAB3Nza... sammy@example"],
  "region": "nyc3",
  "interfaces": {
    "private": [{"ipv4": {"ip_address": "10.132.255.113", "netmask": "255.255.0.0"},
                 "mac": "04:01:2a:0f:2a:02", "type": "private"}],
    "public": [{"ipv4": {"ip_address": "104.131.20.105", "netmask": "255.255.192.0",
                         "gateway": "104.131.0.1"},
                "ipv6": {"ip_address": "2604:A880:0800:0010:0000:0000:017D:2001",
                         "cidr": 64, "gateway": "2604:A880:0800:0010:0000:0000:0000:0001"},
                "anchor_ipv4": {"ip_address": "10.17.0.5", "netmask": "255.255.0.0"},
                "mac": "04:01:2a:0f:2a:01", "type": "public"}]
  },
  "floating_ip": {"ipv4": {"active": true, "ip_address": "45.55.96.47"}},
  "dns": {"nameservers": ["2001:4860:4860::8844", "8.8.8.8"]},
  "tags": ["web", "frontend"],
  "features": {"dhcp_enabled": false}
})";

// The document holds fields the record has no member for; decoding must still succeed and pick up
// nested values such as the public entry's anchor_ipv4 address, which lands in Anchor.
TEST(MetadataDigitalOcean, DecodesTheFieldsOfARealDocument) {
  MetadataDigitalOcean md;
  // The decoder's Error converts to false on success, so ASSERT_FALSE means the text was accepted.
  ASSERT_FALSE(decodeMetadataDigitalOcean(kDropletDocument, md));
  EXPECT_EQ(md.DropletID, 2756294);
  EXPECT_EQ(md.Region, "nyc3");
  ASSERT_EQ(md.Interfaces.Public.size(), 1u);
  EXPECT_EQ(md.Interfaces.Public[0].IPv4.IP, "104.131.20.105");
  EXPECT_EQ(md.Interfaces.Public[0].IPv6.IP, "2604:A880:0800:0010:0000:0000:017D:2001");
  EXPECT_EQ(md.Interfaces.Public[0].Anchor.IP, "10.17.0.5");
  EXPECT_EQ(md.FloatingIP.IPv4.IP, "45.55.96.47");
  EXPECT_EQ(md.Tags, (std::vector<std::string>{"web", "frontend"}));
}

// One row of the decode table: the text, whether it must be accepted, and the droplet_id and
// region expected only when it is.
struct DOCase {
  const char* name;
  std::string text;
  bool ok;
  int64_t dropletId;   // when ok
  const char* region;  // when ok
};

// Key ranking in these rows: a key spelled exactly like the field wins; otherwise, among keys
// equal to it ignoring case, the first in byte order wins. So "REGION" beats "Region" because 'E'
// (0x45) sorts before 'e' (0x65), and "region_" is no match at all. droplet_id must fit a signed
// 64-bit integer, so 9223372036854775807 passes and 9223372036854775808 fails. A number with an
// exponent or a fraction is rejected, even 1.0.
const DOCase kDOCases[] = {
    {"empty_object", "{}", true, 0, ""},
    {"null_is_an_empty_document", "null", true, 0, ""},
    {"white_space_around", " \n{\"region\":\"ams3\"}\n", true, 0, "ams3"},
    {"empty_text", "", false, 0, ""},
    {"not_json", "<html>hello</html>", false, 0, ""},
    {"trailing_bytes", "{} x", false, 0, ""},
    {"two_values", "{}{}", false, 0, ""},
    {"nul_then_trailing_bytes", std::string("{}\0x", 4), false, 0, ""},
    {"nul_at_end", std::string("null\0", 5), false, 0, ""},
    {"cut_short", "{\"region\":\"ny", false, 0, ""},
    {"list_at_top", "[]", false, 0, ""},
    {"number_at_top", "5", false, 0, ""},
    {"text_at_top", "\"droplet\"", false, 0, ""},
    {"comment", "{/* c */}", false, 0, ""},
    {"invalid_utf8_in_text", "{\"region\":\"a\xff\"}", false, 0, ""},
    {"droplet_id_zero", "{\"droplet_id\":0}", true, 0, ""},
    {"droplet_id_negative", "{\"droplet_id\":-7}", true, -7, ""},
    {"droplet_id_largest", "{\"droplet_id\":9223372036854775807}", true, INT64_MAX, ""},
    {"droplet_id_smallest", "{\"droplet_id\":-9223372036854775808}", true, INT64_MIN, ""},
    {"droplet_id_2_pow_63", "{\"droplet_id\":9223372036854775808}", false, 0, ""},
    {"droplet_id_below_smallest", "{\"droplet_id\":-9223372036854775809}", false, 0, ""},
    {"droplet_id_beyond_64_bits", "{\"droplet_id\":18446744073709551616}", false, 0, ""},
    {"droplet_id_as_text", "{\"droplet_id\":\"2756294\"}", false, 0, ""},
    {"droplet_id_exponent", "{\"droplet_id\":1e3}", false, 0, ""},
    {"droplet_id_fraction", "{\"droplet_id\":2.5}", false, 0, ""},
    {"droplet_id_whole_fraction", "{\"droplet_id\":1.0}", false, 0, ""},
    {"droplet_id_bool", "{\"droplet_id\":true}", false, 0, ""},
    {"droplet_id_list", "{\"droplet_id\":[1]}", false, 0, ""},
    {"droplet_id_null", "{\"droplet_id\":null,\"region\":null}", true, 0, ""},
    {"region_number", "{\"region\":3}", false, 0, ""},
    {"keys_in_any_case", "{\"DROPLET_ID\":7,\"Region\":\"sfo2\"}", true, 7, "sfo2"},
    {"exact_spelling_wins", "{\"REGION\":\"upper\",\"region\":\"exact\",\"Region\":\"title\"}",
     true, 0, "exact"},
    {"else_first_in_byte_order", "{\"region_\":\"x\",\"Region\":\"title\",\"REGION\":\"upper\"}",
     true, 0, "upper"},
    {"losing_spelling_is_not_checked", "{\"region\":\"exact\",\"REGION\":5}", true, 0, "exact"},
    {"same_spelling_twice_last_wins", "{\"region\":\"first\",\"region\":\"last\"}", true, 0, "last"},
    {"unknown_keys_of_any_type", "{\"x\":[1,{\"y\":null}],\"features\":{},\"droplet\":\"a\"}",
     true, 0, ""},
    {"tags_not_a_list", "{\"tags\":\"web\"}", false, 0, ""},
    {"tag_not_a_text", "{\"tags\":[\"web\",1]}", false, 0, ""},
    {"interfaces_as_list", "{\"interfaces\":[]}", false, 0, ""},
    {"public_not_a_list", "{\"interfaces\":{\"public\":{}}}", false, 0, ""},
    {"public_entry_not_an_object", "{\"interfaces\":{\"public\":[5]}}", false, 0, ""},
    {"ipv4_as_text", "{\"interfaces\":{\"public\":[{\"ipv4\":\"1.2.3.4\"}]}}", false, 0, ""},
    {"address_as_number", "{\"floating_ip\":{\"ipv4\":{\"ip_address\":1}}}", false, 0, ""},
    {"bad_second_public_entry_fails_too",
     "{\"interfaces\":{\"public\":[{},{\"ipv6\":{\"ip_address\":false}}]}}", false, 0, ""},
};

class DODecode : public testing::TestWithParam<DOCase> {};

TEST_P(DODecode, TakesOnlyValuesOfTheirFieldsType) {
  const DOCase& c = GetParam();
  MetadataDigitalOcean md;
  // Rows that are accepted and expect an empty region start from this non-empty value, so they
  // show the decoder leaves no earlier content behind, as in empty_object.
  md.Region = "left over";
  Error err = decodeMetadataDigitalOcean(c.text, md);
  // !err is true exactly when the text was accepted; on a mismatch the error text is printed.
  ASSERT_EQ(!err, c.ok) << err.text();
  if (!c.ok) {
    // Every rejection, whether of malformed JSON or of a value of the wrong type, carries the
    // "json: " prefix.
    EXPECT_TRUE(err.text().starts_with("json: ")) << err.text();
    return;
  }
  EXPECT_EQ(md.DropletID, c.dropletId);
  EXPECT_EQ(md.Region, c.region);
}

// The case name becomes the parameter's name in the test output, so names must stay unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, DODecode, testing::ValuesIn(kDOCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(MetadataDigitalOcean, KeepsEveryPublicEntryAndNullEntriesAreEmpty) {
  MetadataDigitalOcean md;
  // Keys match regardless of case ("Interfaces", "PUBLIC", "IP_Address"). A null list entry
  // becomes an empty record or empty string in its place rather than being dropped, and a null
  // anchor_ipv4 leaves Anchor empty.
  ASSERT_FALSE(decodeMetadataDigitalOcean(
      R"({"Interfaces":{"PUBLIC":[{"IPv4":{"IP_Address":"1.1.1.1"}},null,
          {"ipv4":{"ip_address":"2.2.2.2"},"anchor_ipv4":null}]},
          "tags":[null,"b"]})",
      md));
  ASSERT_EQ(md.Interfaces.Public.size(), 3u);
  EXPECT_EQ(md.Interfaces.Public[0].IPv4.IP, "1.1.1.1");
  EXPECT_EQ(md.Interfaces.Public[1].IPv4.IP, "");
  EXPECT_EQ(md.Interfaces.Public[2].IPv4.IP, "2.2.2.2");
  EXPECT_EQ(md.Interfaces.Public[2].Anchor.IP, "");
  EXPECT_EQ(md.Tags, (std::vector<std::string>{"", "b"}));
}

TEST(MetadataDigitalOcean, ErrorNamesThePathOfTheValue) {
  MetadataDigitalOcean md;
  Error err = decodeMetadataDigitalOcean(
      R"({"interfaces":{"public":[{},{"ipv4":{"ip_address":7}}]}})", md);
  // The path joins keys with dots and list indices in brackets; the first entry {} passes, so the
  // failure is at index 1.
  EXPECT_EQ(err.text(), "json: interfaces.public[1].ipv4.ip_address: not a text");
  err = decodeMetadataDigitalOcean(R"({"droplet_id":1e3})", md);
  // An exponent fails the integer check even though its value, 1000, would fit.
  EXPECT_EQ(err.text(), "json: droplet_id: not a signed 64-bit integer");
  err = decodeMetadataDigitalOcean("[]", md);
  // A list at the top fails with no path, before any field is looked at.
  EXPECT_EQ(err.text(), "json: not an object");
}

TEST(MetadataDigitalOcean, DeepNestingUnderAnUnknownKeyNeitherFailsNorOverflows) {
  // 200000 opening brackets followed by as many closing ones form one valid value under an unknown
  // key. It must be skipped without failing or exhausting the stack, and the region after it must
  // still be read.
  const size_t depth = 200000;
  std::string text = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                     ",\"region\":\"lon1\"}";
  MetadataDigitalOcean md;
  ASSERT_FALSE(decodeMetadataDigitalOcean(text, md));
  EXPECT_EQ(md.Region, "lon1");
  // Unclosed, the same depth only fails.
  EXPECT_TRUE(decodeMetadataDigitalOcean(std::string(depth, '['), md));
}

// Every field of a droplet's record in one line, for tables of whole results.
std::string summary(const MetadataDigitalOcean& md) {
  // Joins an interface record's three addresses with '|', so a record with none gives "||";
  // FloatingIP goes through the same lambda and so must convert to MDDOPublic.
  auto ip = [](const MDDOPublic& p) { return p.IPv4.IP + "|" + p.IPv6.IP + "|" + p.Anchor.IP; };
  std::string s = "id=" + std::to_string(md.DropletID) + " region=" + md.Region + " public=[";
  for (const auto& p : md.Interfaces.Public) s += ip(p) + ";";
  s += "] floating=" + ip(md.FloatingIP) + " tags=[";
  for (const auto& t : md.Tags) s += t + ";";
  return s + "]";
}

// A text that must be accepted, paired with the summary its record must produce.
struct RecordCase {
  const char* name;
  const char* text;
  const char* want;  // the summary
};

// Several keys for one field: the best-ranked one alone counts, with its
// whole value; a key written twice counts with its last value.
const RecordCase kCandidateCases[] = {
    {"losing_wrong_type_before_the_exact_key", R"({"REGION":5,"region":"exact"})",
     "id=0 region=exact public=[] floating=|| tags=[]"},
    {"losing_wrong_type_in_byte_order", R"({"Region":5,"REGION":"upper"})",
     "id=0 region=upper public=[] floating=|| tags=[]"},
    {"losing_container_of_any_depth", R"({"TAGS":[[[{"x":[1]}]]],"tags":["a"],"Tags":{}})",
     "id=0 region= public=[] floating=|| tags=[a;]"},
    {"losing_wrong_type_in_a_nested_record",
     R"({"interfaces":{"public":[{"IPV4":{"ip_address":1},"ipv4":{"IP_ADDRESS":[],"ip_address":"1.2.3.4"}}]}})",
     "id=0 region= public=[1.2.3.4||;] floating=|| tags=[]"},
    {"same_key_twice_first_wrong_type", R"({"droplet_id":"7","droplet_id":7})",
     "id=7 region= public=[] floating=|| tags=[]"},
    {"same_key_twice_list_replaced_not_appended", R"({"tags":["a","b"],"tags":["c"]})",
     "id=0 region= public=[] floating=|| tags=[c;]"},
    {"same_key_twice_record_replaced_not_merged",
     R"({"interfaces":{"public":[{"ipv4":{"ip_address":"1.1.1.1"}}]},"interfaces":{"private":[]}})",
     "id=0 region= public=[] floating=|| tags=[]"},
    {"same_key_twice_null_empties_the_field",
     R"({"floating_ip":{"ipv4":{"ip_address":"1.1.1.1"}},"floating_ip":null})",
     "id=0 region= public=[] floating=|| tags=[]"},
    {"earlier_key_in_byte_order_wins_though_later_in_text",
     R"({"Tags":["title"],"TAGS":null,"tAgs":["odd"]})",
     "id=0 region= public=[] floating=|| tags=[]"},
    {"exact_key_before_others_keeps_its_value",
     R"({"region":"exact","REGION":"upper","region_":"x","Region":"title"})",
     "id=0 region=exact public=[] floating=|| tags=[]"},
    {"repeated_losing_key_stays_losing", R"({"Region":"a","REGION":"b","Region":"c"})",
     "id=0 region=b public=[] floating=|| tags=[]"},
};

class DOCandidates : public testing::TestWithParam<RecordCase> {};

TEST_P(DOCandidates, TheBestRankedKeyAloneCounts) {
  MetadataDigitalOcean md;
  Error err = decodeMetadataDigitalOcean(GetParam().text, md);
  ASSERT_FALSE(err) << err.text();
  // Comparing the whole summary checks that losing keys left no trace in any field, not only in
  // the one they spelled.
  EXPECT_EQ(summary(md), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, DOCandidates, testing::ValuesIn(kCandidateCases),
                         [](const auto& i) { return std::string(i.param.name); });

// gcp picks decodeGCPInterfaces over decodeMetadataDigitalOcean, and error is the exact text
// expected.
struct ErrorCase {
  const char* name;
  bool gcp;  // else DigitalOcean
  std::string text;
  const char* error;
};

// The failure named is the first field in the record's own order, whatever
// the order of the text; a text that is not one JSON value fails as such
// even when a value before its fault did not fit.
const ErrorCase kErrorCases[] = {
    {"first_field_in_record_order", false, R"({"tags":5,"region":true,"droplet_id":"x"})",
     "json: droplet_id: not a signed 64-bit integer"},
    {"nested_field_in_record_order", false,
     R"({"interfaces":{"public":[{"anchor_ipv4":1,"ipv6":2}]}})",
     "json: interfaces.public[0].ipv6: not an object"},
    {"first_failing_entry", false, R"({"tags":["a",1,{}]})", "json: tags[1]: not a text"},
    {"winning_key_of_another_spelling", false, R"({"Region":"title","REGION":5})",
     "json: region: not a text"},
    {"same_key_twice_last_wrong_type", false, R"({"droplet_id":7,"droplet_id":7.5})",
     "json: droplet_id: not a signed 64-bit integer"},
    {"wrong_type_then_trailing_bytes", false, R"({"droplet_id":"x"} x)", "json: not one JSON value"},
    {"wrong_type_then_cut_short", false, R"({"droplet_id":"x","tags":[)", "json: not one JSON value"},
    {"wrong_type_then_invalid_utf8", false, "{\"region\":1,\"x\":\"\xc3\"}",
     "json: not one JSON value"},
    {"gcp_object_at_top", true, "{}", "json: not a list"},
    {"gcp_entry_not_an_object", true, "[{},[{}]]", "json: [1]: not an object"},
    {"gcp_path_through_lists", true, R"([{"accessConfigs":[null,{"externalIp":35}]}])",
     "json: [0].accessConfigs[1].externalIp: not a text"},
    {"gcp_wrong_type_then_cut_short", true, "[5,", "json: not one JSON value"},
};

class DecodeErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, NameTheFirstValueThatFails) {
  const ErrorCase& c = GetParam();
  MetadataDigitalOcean md;
  std::vector<MDGCPAC> list;
  // Only the decoder chosen by c.gcp runs, so the other output is never read.
  Error err = c.gcp ? decodeGCPInterfaces(c.text, list) : decodeMetadataDigitalOcean(c.text, md);
  EXPECT_EQ(err.text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(All, DecodeErrors, testing::ValuesIn(kErrorCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Returns the number after the first line of /proc/self/status that starts with field, such as
// "VmRSS:", or -1 when no line does. strtol skips the blanks after the label and stops at the
// unit.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return strtol(line.c_str() + strlen(field), nullptr, 10);
  return -1;
}

// How far this process's resident memory rose above its level before fn, at
// its peak, in kB; -1 where the kernel does not let the peak be reset.
long peakGrowthKb(const std::function<void()>& fn) {
  // Writing 5 to /proc/self/clear_refs asks the kernel to reset this process's peak resident size
  // (VmHWM) to its current size; a failed write means no reset is possible.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) return -1;
  long before = statusKb("VmRSS:");
  // After a reset VmHWM should sit near VmRSS; more than 1024 kB above it means the reset did not
  // take, and any growth figure would be meaningless.
  if (statusKb("VmHWM:") > before + 1024) return -1;  // not reset
  fn();
  // The peak after fn minus the resident size before it; for example, a 52000 kB peak over 50000
  // kB before gives 2000.
  return statusKb("VmHWM:") - before;
}

// A fault catch: a decoder that builds the whole tree of these answers
// (under 1 MiB each) rises by 20 to 90 MB at its peak; passed over, they
// cost well under 1 MB.
constexpr long kHostilePeakBoundKb = 8 * 1024;

TEST(MetadataDigitalOcean, NestingUnderAnUnknownKeyIsPassedOverAndTheFactsBesideItKept) {
  // 500000 brackets of each kind make 1000000 bytes. With the key and the facts around them, the
  // text stays just under the 1048576-byte cap checked below.
  const size_t depth = 500000;
  std::string text = "{\"vendor_data\":" + std::string(depth, '[') + std::string(depth, ']') +
                     ",\"droplet_id\":77,\"region\":\"ams3\"}";
  ASSERT_LT(text.size(), size_t(1) << 20) << "within the body cap";
  MetadataDigitalOcean md;
  Error err;
  long grown = peakGrowthKb([&] { err = decodeMetadataDigitalOcean(text, md); });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(md.DropletID, 77);
  EXPECT_EQ(md.Region, "ams3");
  // A negative result means the peak could not be reset, so only the decoded facts are checked.
  if (grown >= 0) {
    EXPECT_LT(grown, kHostilePeakBoundKb);
  }
}

TEST(MetadataJson, OpenListsWithoutEndFailWithMemoryBounded) {
  // 1048576 opening brackets and no closing one: both decoders must report malformed JSON, not a
  // type error, and stay within the memory bound.
  std::string text(size_t(1) << 20, '[');
  MetadataDigitalOcean md;
  std::vector<MDGCPAC> list;
  Error doErr, gcpErr;
  // Both decoders run inside one measured span, so the bound covers their combined peak.
  long grown = peakGrowthKb([&] {
    doErr = decodeMetadataDigitalOcean(text, md);
    gcpErr = decodeGCPInterfaces(text, list);
  });
  EXPECT_EQ(doErr.text(), "json: not one JSON value");
  EXPECT_EQ(gcpErr.text(), "json: not one JSON value");
  if (grown >= 0) {
    EXPECT_LT(grown, kHostilePeakBoundKb);
  }
}

TEST(MetadataDigitalOcean, KeepsEveryTagOfAFullAnswer) {
  const size_t count = 262000;
  std::string text = "{\"tags\":[";
  // Even indices give "a", odd ones "b", and the last is "z" with no comma. 261999 entries of 4
  // bytes, 3 for "z" and 11 for the key and brackets come to 1048010 bytes, just under the cap.
  for (size_t i = 0; i < count; i++) text += i == count - 1 ? "\"z\"" : i % 2 ? "\"b\"," : "\"a\",";
  text += "]}";
  ASSERT_LT(text.size(), size_t(1) << 20);
  MetadataDigitalOcean md;
  ASSERT_FALSE(decodeMetadataDigitalOcean(text, md));
  ASSERT_EQ(md.Tags.size(), count);
  EXPECT_EQ(md.Tags[0], "a");
  EXPECT_EQ(md.Tags[1], "b");
  EXPECT_EQ(md.Tags[count - 1], "z");
}

// The answer of instance/network-interfaces/?recursive=true.
const char* kGCPInterfaces = R"([
  {"accessConfigs": [{"externalIp": "35.195.1.2", "type": "ONE_TO_ONE_NAT"},
                     {"externalIp": "", "type": "ONE_TO_ONE_NAT"}],
   "dnsServers": ["169.254.169.254"], "ip": "10.132.0.2", "mac": "42:01:0a:84:00:02",
   "mtu": 1460, "network": "projects/42/networks/default"},
  {"ip": "10.10.0.2", "network": "projects/42/networks/other"},
  {"AccessConfigs": [{"ExternalIP": "34.1.1.1"}]}
])";

TEST(GCPInterfaces, DecodesEveryInterfaceInOrder) {
  std::vector<MDGCPAC> list;
  // Entries keep their order. The second has no access configs key and gets an empty list; the
  // third is found under other capitalisations of both keys.
  ASSERT_FALSE(decodeGCPInterfaces(kGCPInterfaces, list));
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(list[0].AccessConfigs.size(), 2u);
  EXPECT_EQ(list[0].AccessConfigs[0].ExternalIP, "35.195.1.2");
  EXPECT_EQ(list[0].AccessConfigs[1].ExternalIP, "");
  EXPECT_TRUE(list[1].AccessConfigs.empty());
  ASSERT_EQ(list[2].AccessConfigs.size(), 1u);
  EXPECT_EQ(list[2].AccessConfigs[0].ExternalIP, "34.1.1.1");
}

TEST(GCPInterfaces, OnlyTheBestRankedKeyOfEachInterfaceCounts) {
  std::vector<MDGCPAC> list;
  // In entry 0, exact "accessConfigs" beats "AccessConfigs", whose wrong-typed 5 is never checked.
  // Inside it neither key is exact, and "EXTERNALIP" sorts before "ExternalIp" ('X' 0x58 before
  // 'x' 0x78), so the 1 is ignored. In entry 1, "ACCESSCONFIGS" beats "AccessConfigs" the same
  // way, giving "a". In entry 2, the same key twice keeps its last value, one null entry.
  ASSERT_FALSE(decodeGCPInterfaces(
      R"([{"AccessConfigs":[{"externalIp":5}],"accessConfigs":[{"EXTERNALIP":"34.1.1.1","ExternalIp":1}]},
          {"ACCESSCONFIGS":[{"externalIp":"a"}],"AccessConfigs":[{"externalIp":"b"}]},
          {"accessConfigs":[{"externalIp":"x"}],"accessConfigs":[null]}])",
      list));
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(list[0].AccessConfigs.size(), 1u);
  EXPECT_EQ(list[0].AccessConfigs[0].ExternalIP, "34.1.1.1");
  ASSERT_EQ(list[1].AccessConfigs.size(), 1u);
  EXPECT_EQ(list[1].AccessConfigs[0].ExternalIP, "a");
  ASSERT_EQ(list[2].AccessConfigs.size(), 1u);
  EXPECT_EQ(list[2].AccessConfigs[0].ExternalIP, "");
}

struct GCPCase {
  const char* name;
  const char* text;
  bool ok;
  size_t interfaces;  // when ok
};

// Only a list or null is accepted at the top. Null entries count as interfaces, and a null
// accessConfigs is allowed while an object there is not.
const GCPCase kGCPCases[] = {
    {"empty_list", "[]", true, 0},
    {"null", "null", true, 0},
    {"null_entry", "[null,{}]", true, 2},
    {"access_configs_null", "[{\"accessConfigs\":null}]", true, 1},
    {"object_at_top", "{\"accessConfigs\":[]}", false, 0},
    {"not_json", "projects/42/zones/x", false, 0},
    {"empty_text", "", false, 0},
    {"entry_not_an_object", "[{},\"eth0\"]", false, 0},
    {"access_configs_object", "[{\"accessConfigs\":{}}]", false, 0},
    {"external_ip_number", "[{\"accessConfigs\":[{\"externalIp\":35}]}]", false, 0},
    {"cut_short", "[{\"accessConfigs\":[", false, 0},
};

class GCPDecode : public testing::TestWithParam<GCPCase> {};

TEST_P(GCPDecode, TakesAListOfInterfaces) {
  const GCPCase& c = GetParam();
  // The list starts with five entries, so an accepted text must replace it: "null" yields 0, not
  // 5.
  std::vector<MDGCPAC> list(5);
  Error err = decodeGCPInterfaces(c.text, list);
  ASSERT_EQ(!err, c.ok) << err.text();
  if (c.ok) {
    EXPECT_EQ(list.size(), c.interfaces);
  }
}

INSTANTIATE_TEST_SUITE_P(All, GCPDecode, testing::ValuesIn(kGCPCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv
