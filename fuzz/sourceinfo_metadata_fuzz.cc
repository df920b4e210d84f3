// The DigitalOcean and Compute Engine decoders on random bodies: nothing may
// crash, hang or throw, and the outcomes must agree with what the decoders
// promise: a document decodes only when it is an object (a list for Compute
// Engine) or null; a key no field names takes any JSON value, so wrapping a
// body that decodes under such a key decodes too; and every text taken out
// is valid UTF-8. Beside that, the decoders that read event by event are
// held against a mapping of the whole parsed tree, written the plain way:
// the same success or failure, the same error text, the same records.
#define JSON_NOEXCEPTION 1  // as in the decoders, so both see one parser
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "sourceinfo/metadata_json.h"

// The tree-based mapping: parse the whole document, then map it.
namespace tree {
namespace {

using qv::Error;
using Json = nlohmann::json;

Error notA(const char* what) { return Error::of(std::string(": not ") + what); }

Error atField(std::string_view key, const Error& inner) {
  return Error::of("." + std::string(key) + inner.text());
}

Error atEntry(size_t index, const Error& inner) {
  return Error::of("[" + std::to_string(index) + "]" + inner.text());
}

Error finish(const Error& err) {
  if (!err) return err;
  std::string_view path = err.text();
  if (path.starts_with(".")) path.remove_prefix(1);
  else if (path.starts_with(": ")) path.remove_prefix(2);
  return Error::of("json: " + std::string(path));
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The exact spelling first, else the first key in byte order (the tree keeps
// one entry per key, the last one written).
const Json* member(const Json& obj, std::string_view key) {
  const auto& fields = obj.get_ref<const Json::object_t&>();
  auto exact = fields.find(std::string(key));
  if (exact != fields.end()) return &exact->second;
  for (const auto& [name, value] : fields) {
    if (equalFold(name, key)) return &value;
  }
  return nullptr;
}

Error decodeFields(const Json& obj, qv::MDDOIP& out);
Error decodeFields(const Json& obj, qv::MDDOPublic& out);
Error decodeFields(const Json& obj, qv::MDDOInterface& out);
Error decodeFields(const Json& obj, qv::MetadataDigitalOcean& out);
Error decodeFields(const Json& obj, qv::MDGCPAccessConfig& out);
Error decodeFields(const Json& obj, qv::MDGCPAC& out);

Error readValue(const Json* v, std::string& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return notA("a text");
  out = v->get_ref<const std::string&>();
  return {};
}

Error readValue(const Json* v, int64_t& out) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return notA("a signed 64-bit integer");
    out = int64_t(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  return notA("a signed 64-bit integer");
}

template <class Record>
Error readValue(const Json* v, Record& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return notA("an object");
  return decodeFields(*v, out);
}

template <class T>
Error readValue(const Json* v, std::vector<T>& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return notA("a list");
  const auto& entries = v->get_ref<const Json::array_t&>();
  out.assign(entries.size(), T());
  for (size_t i = 0; i < entries.size(); i++) {
    if (Error err = readValue(&entries[i], out[i])) return atEntry(i, err);
  }
  return {};
}

template <class T>
Error readField(const Json& obj, std::string_view key, T& out) {
  if (Error err = readValue(member(obj, key), out)) return atField(key, err);
  return {};
}

Error decodeFields(const Json& obj, qv::MDDOIP& out) {
  return readField(obj, "ip_address", out.IP);
}

Error decodeFields(const Json& obj, qv::MDDOPublic& out) {
  if (Error err = readField(obj, "ipv4", out.IPv4)) return err;
  if (Error err = readField(obj, "ipv6", out.IPv6)) return err;
  return readField(obj, "anchor_ipv4", out.Anchor);
}

Error decodeFields(const Json& obj, qv::MDDOInterface& out) {
  return readField(obj, "public", out.Public);
}

Error decodeFields(const Json& obj, qv::MetadataDigitalOcean& out) {
  if (Error err = readField(obj, "droplet_id", out.DropletID)) return err;
  if (Error err = readField(obj, "region", out.Region)) return err;
  if (Error err = readField(obj, "interfaces", out.Interfaces)) return err;
  if (Error err = readField(obj, "floating_ip", out.FloatingIP)) return err;
  return readField(obj, "tags", out.Tags);
}

Error decodeFields(const Json& obj, qv::MDGCPAccessConfig& out) {
  return readField(obj, "externalIp", out.ExternalIP);
}

Error decodeFields(const Json& obj, qv::MDGCPAC& out) {
  return readField(obj, "accessConfigs", out.AccessConfigs);
}

}  // namespace

template <class T>
Error decode(std::string_view text, T& out) {
  if (text.find('\0') != std::string_view::npos) return Error::of("json: not one JSON value");
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::of("json: not one JSON value");
  out = T();
  return finish(readValue(&doc, out));
}

}  // namespace tree

namespace {

// A byte-order mark may stand before the document only.
std::string_view withoutMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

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

bool samePublic(const qv::MDDOPublic& a, const qv::MDDOPublic& b) {
  return a.IPv4.IP == b.IPv4.IP && a.IPv6.IP == b.IPv6.IP && a.Anchor.IP == b.Anchor.IP;
}

bool sameDroplet(const qv::MetadataDigitalOcean& a, const qv::MetadataDigitalOcean& b) {
  const auto& x = a.Interfaces.Public;
  const auto& y = b.Interfaces.Public;
  return a.DropletID == b.DropletID && a.Region == b.Region &&
         std::equal(x.begin(), x.end(), y.begin(), y.end(), samePublic) &&
         samePublic(a.FloatingIP, b.FloatingIP) && a.Tags == b.Tags;
}

bool sameInterfaces(const std::vector<qv::MDGCPAC>& a, const std::vector<qv::MDGCPAC>& b) {
  auto sameConfigs = [](const qv::MDGCPAC& x, const qv::MDGCPAC& y) {
    return std::equal(x.AccessConfigs.begin(), x.AccessConfigs.end(), y.AccessConfigs.begin(),
                      y.AccessConfigs.end(), [](const auto& p, const auto& q) {
                        return p.ExternalIP == q.ExternalIP;
                      });
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameConfigs);
}

// The same outcome and text; the records too when both succeed (on failure
// what was filled is unspecified).
void needSameError(const qv::Error& got, const qv::Error& want) {
  if (bool(got) != bool(want) || got.text() != want.text()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char first = firstByte(withoutMark(text));
  // Not a key of any record, in any case.
  std::string wrapped = "{\"qv-unknown\":" + std::string(withoutMark(text)) + "}";

  qv::MetadataDigitalOcean md;
  qv::Error doErr = qv::decodeMetadataDigitalOcean(text, md);
  qv::MetadataDigitalOcean mdTree;
  needSameError(doErr, tree::decode(text, mdTree));
  if (!doErr && !sameDroplet(md, mdTree)) abort();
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
  std::vector<qv::MDGCPAC> listTree;
  needSameError(gcpErr, tree::decode(text, listTree));
  if (!gcpErr && !sameInterfaces(list, listTree)) abort();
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
