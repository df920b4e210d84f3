#include "models/json.h"

#include <array>
#include <charconv>
#include <cmath>

namespace qv {
namespace {

// The bytes copied as they are without a second look: ASCII other than the
// controls, '"', '\\', '<', '>' and '&'. Bytes from 0x80 up are checked as
// UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedAscii(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      // Controls, and <, > and & so that a report is safe to embed in HTML.
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(u, sizeof u);
    }
  }
}

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at p (n bytes
// left, p[0] >= 0x80), or 0 when p[0] does not start one: over-long forms,
// surrogates, code points above U+10FFFF and cut sequences are all refused.
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  // The range the second byte must fall in narrows for E0, ED, F0 and F4.
  unsigned char lo = 0x80, hi = 0xbf;
  size_t len;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; i++) {
    if (!isContinuation(p[i])) return 0;
  }
  return len;
}

// U+2028 and U+2029 end a line in JavaScript, so they are escaped too.
bool isLineOrParagraphSeparator(const unsigned char* p, size_t len) {
  return len == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9);
}

void writeValue(uint64_t v, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void writeValue(int64_t v, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void writeValue(bool v, std::string& out) { out.append(v ? "true" : "false"); }

// Finite values only (checked before writing starts): the shortest text
// that reads back as the same double.
void writeValue(double v, std::string& out) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void writeValue(const std::string& s, std::string& out) { writeJsonString(s, out); }

void writeValue(const std::pair<std::string, std::string>& header, std::string& out) {
  out.push_back('[');
  writeJsonString(header.first, out);
  out.push_back(',');
  writeJsonString(header.second, out);
  out.push_back(']');
}

// The record writers, declared here so that the templates below find them.
void writeValue(const GraphMetric& m, std::string& out);
void writeValue(const Graph& g, std::string& out);
void writeValue(const InterfaceInfo& i, std::string& out);
void writeValue(const AWSInfo& a, std::string& out);
void writeValue(const GCPInfo& g, std::string& out);
void writeValue(const DOInfo& d, std::string& out);
void writeValue(const ServerInfo& s, std::string& out);
void writeValue(const URLCheckInfo& u, std::string& out);
void writeValue(const SourceInfo& s, std::string& out);

template <class T>
void writeValue(const std::vector<T>& list, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out.push_back(',');
    writeValue(list[i], out);
  }
  out.push_back(']');
}

// std::map orders std::string keys by unsigned byte, which is the order wanted.
void writeValue(const std::map<std::string, double>& map, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    writeJsonString(key, out);
    out.push_back(':');
    writeValue(value, out);
  }
  out.push_back('}');
}

bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(const std::string& s) { return s.empty(); }
template <class T>
bool isEmpty(const std::vector<T>& list) { return list.empty(); }
bool isEmpty(const std::map<std::string, double>& map) { return map.empty(); }

// The fields of one object, written in the order they are given.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) { out_.push_back('{'); }
  void close() { out_.push_back('}'); }

  template <class T>
  void always(std::string_view key, const T& value) {
    name(key);
    writeValue(value, out_);
  }
  template <class T>
  void unlessEmpty(std::string_view key, const T& value) {
    if (!isEmpty(value)) always(key, value);
  }
  template <class T>
  void ifPresent(std::string_view key, const std::optional<T>& record) {
    if (record) always(key, *record);
  }

 private:
  // Keys are our own constants and need no escaping.
  void name(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }

  std::string& out_;
  bool first_ = true;
};

void writeValue(const GraphMetric& m, std::string& out) {
  Fields f(out);
  f.always("stype", m.SourceType);
  f.always("source", m.Source);
  f.always("metric", m.Metric);
  f.always("ctype", m.CombineType);
  f.unlessEmpty("thresholds", m.Thresholds);
  f.close();
}

void writeValue(const Graph& g, std::string& out) {
  Fields f(out);
  f.always("id", g.Id);
  f.always("dashid", g.DashId);
  f.always("gtype", g.GraphType);
  f.always("interval", g.Interval);
  f.always("ptype", g.PlotType);
  f.always("name", g.Name);
  f.always("metrics", g.Metrics);
  f.always("noneg", g.NoNeg);
  f.close();
}

void writeValue(const InterfaceInfo& i, std::string& out) {
  Fields f(out);
  f.unlessEmpty("name", i.Name);
  f.unlessEmpty("addrs", i.Addrs);
  f.close();
}

void writeValue(const AWSInfo& a, std::string& out) {
  Fields f(out);
  f.unlessEmpty("iid", a.InstanceID);
  f.unlessEmpty("it", a.InstanceType);
  f.unlessEmpty("az", a.AZ);
  f.unlessEmpty("pubips", a.PublicIPs);
  f.close();
}

void writeValue(const GCPInfo& g, std::string& out) {
  Fields f(out);
  f.unlessEmpty("pid", g.ProjectID);
  f.unlessEmpty("zone", g.Zone);
  f.unlessEmpty("plaf", g.CPUPlatform);
  f.unlessEmpty("pubips", g.PublicIPs);
  f.close();
}

void writeValue(const DOInfo& d, std::string& out) {
  Fields f(out);
  f.unlessEmpty("did", d.DropletID);
  f.unlessEmpty("r", d.Region);
  f.unlessEmpty("pubips", d.PublicIPs);
  f.unlessEmpty("fip", d.FloatingIP);
  f.unlessEmpty("aip", d.AnchorIP);
  f.unlessEmpty("tags", d.Tags);
  f.close();
}

void writeValue(const ServerInfo& s, std::string& out) {
  Fields f(out);
  f.unlessEmpty("cpuc", s.CPUCount);
  f.unlessEmpty("cpum", s.CPUModel);
  f.unlessEmpty("os", s.OS);
  f.unlessEmpty("hostname", s.Hostname);
  f.unlessEmpty("iface", s.Interfaces);
  f.ifPresent("doinfo", s.DOInfo);
  f.ifPresent("gcpinfo", s.GCPInfo);
  f.ifPresent("awsinfo", s.AWSInfo);
  f.close();
}

void writeValue(const URLCheckInfo& u, std::string& out) {
  Fields f(out);
  f.unlessEmpty("url", u.URL);
  f.unlessEmpty("method", u.Method);
  f.unlessEmpty("headers", u.Headers);
  f.unlessEmpty("timeout", u.TimeoutSecs);
  f.close();
}

void writeValue(const SourceInfo& s, std::string& out) {
  Fields f(out);
  f.always("version", s.Version);
  f.always("av", s.AgentVersion);
  f.ifPresent("server", s.ServerInfo);
  f.ifPresent("urlcheck", s.URLCheckInfo);
  f.close();
}

// The first threshold JSON cannot hold, found before anything is written so
// that a failed encoding leaves the output as it was.
Error checkNumbers(const AgentReport& record) {
  for (const Graph& g : record.Graphs) {
    for (const GraphMetric& m : g.Metrics) {
      for (const auto& [key, value] : m.Thresholds) {
        if (std::isfinite(value)) continue;
        const char* text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
        return Error::of(std::string("json: unsupported value: ") + text);
      }
    }
  }
  return {};
}

// Roughly the unescaped size of the report, so that one allocation holds it.
size_t sizeHint(const AgentReport& record) {
  size_t n = 32 + record.Source.size();
  for (const Graph& g : record.Graphs) {
    n += 110 + g.Name.size();
    for (const GraphMetric& m : g.Metrics) {
      n += 48 + m.Source.size() + m.Metric.size();
      for (const auto& [key, value] : m.Thresholds) n += 28 + key.size();
    }
  }
  return n;
}

}  // namespace

void writeJsonString(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t plainFrom = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    if (kPlain[p[i]]) {
      i++;
      continue;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.append(s.data() + plainFrom, i - plainFrom);
      appendEscapedAscii(c, out);
      plainFrom = ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(p + i, n - i);
    if (len != 0 && !isLineOrParagraphSeparator(p + i, len)) {
      i += len;
      continue;
    }
    out.append(s.data() + plainFrom, i - plainFrom);
    if (len == 0) {
      // One replacement per byte: the next byte is looked at afresh.
      out.append("\\ufffd");
      i++;
    } else {
      out.append(p[i + 2] == 0xa8 ? "\\u2028" : "\\u2029");
      i += len;
    }
    plainFrom = i;
  }
  out.append(s.data() + plainFrom, n - plainFrom);
  out.push_back('"');
}

Error writeJson(const AgentReport& record, std::string& out) {
  if (Error err = checkNumbers(record)) return err;
  out.reserve(out.size() + sizeHint(record));
  Fields f(out);
  f.always("source", record.Source);
  f.always("graphs", record.Graphs);
  f.close();
  return {};
}

Error writeJson(const AgentInstanceReport& record, std::string& out) {
  out.reserve(out.size() + 32 + record.Source.size() + record.InstanceId.size());
  Fields f(out);
  f.always("source", record.Source);
  f.always("instanceid", record.InstanceId);
  f.close();
  return {};
}

Error writeJson(const AgentSourceInfoReport& record, std::string& out) {
  out.reserve(out.size() + 512);
  Fields f(out);
  f.always("source", record.Source);
  f.always("info", record.Info);
  f.close();
  return {};
}

}  // namespace qv
