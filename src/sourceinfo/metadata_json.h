// Decoders for the JSON answers of the DigitalOcean and Compute Engine
// metadata services, onto the few fields the probes use.
//
// The mapping is the same for every record: keys are matched without regard
// to ASCII case; when an object holds several keys that match one field, the
// key spelled exactly as the field's wins, and otherwise the first of them in
// byte order ("REGION" before "Region" before "region"); a key written twice
// counts with its last value; the other matching keys are ignored, their
// values unchecked. Unknown keys are ignored. A missing key or a JSON null
// leaves the field empty (a null entry of a list is an empty entry). A value
// of another JSON type than its field's (a text where a number belongs, a
// number with a fraction or an exponent for an integer, an integer outside
// signed 64 bits) fails the whole decode, and so does a text that is not one
// JSON value (trailing bytes and NUL bytes included) or that holds invalid
// UTF-8.
//
// The text is read value by value and only what the records hold is kept:
// the values of keys that name no field, and of keys that lose to a better
// spelling, are passed over without being kept, however deep they nest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

struct MDDOIP {
  std::string IP;  // "ip_address"
};

struct MDDOPublic {
  MDDOIP IPv4;    // "ipv4"
  MDDOIP IPv6;    // "ipv6"
  MDDOIP Anchor;  // "anchor_ipv4"
};

struct MDDOInterface {
  std::vector<MDDOPublic> Public;  // "public"
};

// The DigitalOcean document of /metadata/v1.json.
struct MetadataDigitalOcean {
  int64_t DropletID = 0;          // "droplet_id"
  std::string Region;             // "region"
  MDDOInterface Interfaces;       // "interfaces"
  MDDOPublic FloatingIP;          // "floating_ip"
  std::vector<std::string> Tags;  // "tags"
};

struct MDGCPAccessConfig {
  std::string ExternalIP;  // "externalIp"
};

// One network interface of a Compute Engine instance.
struct MDGCPAC {
  std::vector<MDGCPAccessConfig> AccessConfigs;  // "accessConfigs"
};

// Decodes a JSON object (or null, an empty document) into out. On failure
// out is unspecified and the error names the key that failed
// ("json: droplet_id: not a signed 64-bit integer").
Error decodeMetadataDigitalOcean(std::string_view text, MetadataDigitalOcean& out);

// Decodes a JSON list of interfaces (or null, an empty list) into out. On
// failure out is unspecified and the error says why.
Error decodeGCPInterfaces(std::string_view text, std::vector<MDGCPAC>& out);

}  // namespace qv
