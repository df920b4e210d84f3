#include "sourceinfo/metadata_json.h"

// The reader never throws: every parse runs without exceptions and every
// read is type-checked first. Built without exceptions besides, a read that
// slipped past a check ends the program here instead of unwinding through
// callers that do not expect it.
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <limits>

namespace qv {
namespace {

using Json = nlohmann::json;

// Failures carry the path to the value that failed, built on the way out:
// a leaf gives ": not a text", a field prefixes ".name", a list entry "[i]".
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

// The value of the key that names the field in obj (an object), or null:
// the exact spelling first, else the first key in byte order that matches
// without regard to case.
const Json* member(const Json& obj, std::string_view key) {
  const auto& fields = obj.get_ref<const Json::object_t&>();
  auto exact = fields.find(std::string(key));
  if (exact != fields.end()) return &exact->second;
  for (const auto& [name, value] : fields) {
    if (equalFold(name, key)) return &value;
  }
  return nullptr;
}

Error decodeFields(const Json& obj, MDDOIP& out);
Error decodeFields(const Json& obj, MDDOPublic& out);
Error decodeFields(const Json& obj, MDDOInterface& out);
Error decodeFields(const Json& obj, MetadataDigitalOcean& out);
Error decodeFields(const Json& obj, MDGCPAccessConfig& out);
Error decodeFields(const Json& obj, MDGCPAC& out);

// Each readValue leaves out as it is for a missing value or a null.
Error readValue(const Json* v, std::string& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return notA("a text");
  out = v->get_ref<const std::string&>();
  return {};
}

Error readValue(const Json* v, int64_t& out) {
  if (v == nullptr || v->is_null()) return {};
  // Integers without fraction or exponent only: the parser gives anything
  // else, and integers beyond 64 bits, as floating-point numbers.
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

Error decodeFields(const Json& obj, MDDOIP& out) { return readField(obj, "ip_address", out.IP); }

Error decodeFields(const Json& obj, MDDOPublic& out) {
  if (Error err = readField(obj, "ipv4", out.IPv4)) return err;
  if (Error err = readField(obj, "ipv6", out.IPv6)) return err;
  return readField(obj, "anchor_ipv4", out.Anchor);
}

Error decodeFields(const Json& obj, MDDOInterface& out) {
  return readField(obj, "public", out.Public);
}

Error decodeFields(const Json& obj, MetadataDigitalOcean& out) {
  if (Error err = readField(obj, "droplet_id", out.DropletID)) return err;
  if (Error err = readField(obj, "region", out.Region)) return err;
  if (Error err = readField(obj, "interfaces", out.Interfaces)) return err;
  if (Error err = readField(obj, "floating_ip", out.FloatingIP)) return err;
  return readField(obj, "tags", out.Tags);
}

Error decodeFields(const Json& obj, MDGCPAccessConfig& out) {
  return readField(obj, "externalIp", out.ExternalIP);
}

Error decodeFields(const Json& obj, MDGCPAC& out) {
  return readField(obj, "accessConfigs", out.AccessConfigs);
}

template <class T>
Error decodeDocument(std::string_view text, T& out) {
  // The parser takes a NUL byte for the end of its input, so whatever came
  // after one would go unseen; JSON holds none outside escapes.
  if (text.find('\0') != std::string_view::npos) return Error::of("json: not one JSON value");
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::of("json: not one JSON value");
  out = T();
  return finish(readValue(&doc, out));
}

}  // namespace

Error decodeMetadataDigitalOcean(std::string_view text, MetadataDigitalOcean& out) {
  return decodeDocument(text, out);
}

Error decodeGCPInterfaces(std::string_view text, std::vector<MDGCPAC>& out) {
  return decodeDocument(text, out);
}

}  // namespace qv
