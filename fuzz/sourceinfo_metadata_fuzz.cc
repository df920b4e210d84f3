// The DigitalOcean and Compute Engine decoders on random bodies: nothing may
// crash, hang or throw, and the outcomes must agree with what the decoders
// promise: a document decodes only when it is an object (a list for Compute
// Engine) or null; a key no field names takes any JSON value, so wrapping a
// body that decodes under such a key decodes too; and every text taken out
// is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sourceinfo/metadata_json.h"

namespace {

// The first byte after JSON white space, or 0.
char firstByte(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  return 0;
}

// Independent of the parser's own check.
bool validUtf8(std::string_view s) {
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 1, cp = c & 0x1f;
    } else if ((c >> 4) == 0xe) {
      n = 2, cp = c & 0x0f;
    } else if ((c >> 3) == 0x1e) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

void needUtf8(std::string_view s) {
  if (!validUtf8(s)) abort();
}

void checkDroplet(const qv::MetadataDigitalOcean& md) {
  needUtf8(md.Region);
  for (const auto& p : md.Interfaces.Public) {
    needUtf8(p.IPv4.IP);
    needUtf8(p.IPv6.IP);
    needUtf8(p.Anchor.IP);
  }
  needUtf8(md.FloatingIP.IPv4.IP);
  for (const auto& t : md.Tags) needUtf8(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char first = firstByte(text);
  // Not a key of any record, in any case.
  std::string wrapped = "{\"qv-unknown\":" + text + "}";

  qv::MetadataDigitalOcean md;
  qv::Error doErr = qv::decodeMetadataDigitalOcean(text, md);
  if (!doErr) {
    if (first != '{' && first != 'n') abort();
    checkDroplet(md);
    qv::MetadataDigitalOcean again;
    if (qv::decodeMetadataDigitalOcean(text, again) || again.DropletID != md.DropletID ||
        again.Region != md.Region || again.Tags != md.Tags)
      abort();
  } else if (doErr.text().rfind("json: ", 0) != 0) {
    abort();
  }

  std::vector<qv::MDGCPAC> list;
  qv::Error gcpErr = qv::decodeGCPInterfaces(text, list);
  if (!gcpErr) {
    if (first != '[' && first != 'n') abort();
    for (const auto& intf : list)
      for (const auto& ac : intf.AccessConfigs) needUtf8(ac.ExternalIP);
  }

  // A body that decodes either way is one JSON value, which an unknown key
  // takes whatever it holds.
  if (!doErr || !gcpErr) {
    qv::MetadataDigitalOcean outer;
    if (qv::decodeMetadataDigitalOcean(wrapped, outer) || !outer.Region.empty()) abort();
  }
  return 0;
}
