/*
 * Reads the configuration file into agentConfig, then checks and applies its keys in a fixed
 * order: server, name, report interval, the two ports, the three patterns, and debug. A bad value
 * ends the program through sayAndExit, with a message naming the key and the file. An absent key
 * leaves its program-level setting as it was, except the disk whitelist, which falls back to a
 * built-in pattern. A server name that is not an address literal is resolved once only to prove
 * that it resolves, and only its text is stored.
 */
#include "runtime/config_keys.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "runtime/host_name.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "runtime/startup.h"
#include "base/text.h"

namespace qv {
namespace {

const char* const kDefaultDiskPattern = "^(mmcblk[0-9]+|xvda[0-9]+)$";

// A key that is present with empty text counts as absent here.
const std::string* nonEmpty(const char* key) {
  const std::string* v = agentConfig.find(key);
  return v && !v->empty() ? v : nullptr;
}

// Values go to the C library as C strings, which end at a NUL byte; a value
// holding one is checked whole and fails.
bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A numeric IPv4 or IPv6 address needs no lookup, so the resolver is consulted only for names.
bool isAddressLiteral(const std::string& s) {
  if (holdsNul(s)) return false;
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Empty on success, else the resolver's error text.
std::string resolveHost(const std::string& host) {
  if (holdsNul(host)) return "lookup " + host + ": name holds a NUL byte";
  // A datagram socket type limits the answers to one entry per address; only success or failure is
  // used.
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno rather than in the resolver's code.
    return "lookup " + host + ": " + (rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
  }
  // Only the outcome matters, so the address list is freed right away.
  freeaddrinfo(res);
  return {};
}

void checkServer(const std::string& path) {
  const std::string* server = nonEmpty("server");
  if (!server) sayAndExit(format("\"server\" must be specified in config file \"%s\"", path.c_str()));
  if (!isAddressLiteral(*server)) {
    std::string err = resolveHost(*server);
    if (!err.empty()) {
      sayAndExit("bad value \"" + *server + "\" for \"server\" in config file \"" + path + "\": " + err);
    }
  }
  sender.Host = *server;
  logf("configured to talk to server \"%s\"", server->c_str());
}

void checkName(const std::string& path) {
  // A configured name replaces agentName; without one, a name already set is kept and only an
  // empty one is filled from the host name.
  if (const std::string* name = nonEmpty("name")) {
    if (!RE2::FullMatch(*name, nameRegex())) {
      sayAndExit("bad value \"" + *name + "\" for \"name\" in config file \"" + path +
                 "\": max 32 chars, alnum, hyphen and dot only");
    }
    agentName = *name;
  }
  if (agentName.empty()) {
    if (Error err = readHostName(agentName)) sayAndExit("unable to get hostname: " + err.text());
  }
  logf("using agent name %s", agentName.c_str());
}

// Parses a numeric key; ends the program with the "bad value" message when
// it does not parse. Returns false when the key is absent.
bool numberKey(const char* key, const std::string& path, int64_t& out) {
  // Unlike nonEmpty, this treats a key with empty text as present and hands it to parseInt64.
  const std::string* v = agentConfig.find(key);
  if (!v) return false;
  if (!parseInt64(*v, out)) {
    sayAndExit("bad value \"" + *v + "\" for \"" + key + "\" in config file \"" + path + "\"");
  }
  return true;
}

void checkPort(const char* key, const char* label, const char* logLabel, const std::string& path,
               int64_t& port) {
  int64_t v;
  if (!numberKey(key, path, v)) return;
  // Accepts 1 to 65534; for example 0 or 65535 ends the program.
  if (v < 1 || v > 65534) {
    sayAndExit(format("bad value (%lld) for %s port in config file \"%s\"", (long long)v, label, path.c_str()));
  }
  port = v;
  logf("using %s port %lld", logLabel, (long long)v);
}

std::unique_ptr<RE2> patternKey(const char* key, const std::string& path) {
  const std::string* v = nonEmpty(key);
  if (!v) return nullptr;
  RE2::Options opts;
  // RE2 would otherwise log the error itself; here its text goes into the exit message instead.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(*v, opts);
  if (!re->ok()) {
    sayAndExit("bad regex for \"" + std::string(key) + "\" in config file \"" + path + "\": " +
               re->error());
  }
  return re;
}

}  // namespace

const RE2& nameRegex() {
  static const RE2 re("^[_a-zA-Z0-9.-]{1,255}$");
  return re;
}

// 45 gives "45s"; 90 gives 90/60 = 1 and 90%60 = 30, so "1m30s".
std::string formatInterval(std::chrono::seconds interval) {
  long long s = interval.count();
  if (s < 60) return format("%llds", s);
  return format("%lldm%llds", s / 60, s % 60);
}

void readConfigFile() {
  const std::string path = kConfigFile;
  // Starts from an empty ConfigData, so keys from an earlier read cannot survive.
  agentConfig = ConfigData();
  if (Error err = agentConfig.ReadFromFile(path)) {
    sayAndExit(format("error reading config file \"%s\": %s", path.c_str(), err.text().c_str()));
  }
  checkServer(path);
  checkName(path);

  int64_t interval;
  if (numberKey("reportinterval", path, interval)) {
    if (interval < 20 || interval > 600) {
      sayAndExit(format("value of report interval (%lld) must be between 20 and 600 seconds in config file \"%s\"",
                        (long long)interval, path.c_str()));
    }
    reportInterval = std::chrono::seconds(interval);
    logf("using report interval of %s", formatInterval(reportInterval).c_str());
  }
  checkPort("port.agent-metrics", "agent-metrics", "agent metrics", path, agentMetricsPort);
  checkPort("port.agent-data", "agent-data", "agent data", path, agentDataPort);

  intfFilter = patternKey("filter.interfaces", path);
  diskWhitelist = patternKey("disks.whitelist", path);
  // Covers both an absent key and an empty one.
  if (!diskWhitelist) diskWhitelist = std::make_unique<RE2>(kDefaultDiskPattern);
  fsBlacklist = patternKey("fs.blacklist", path);

  if (const std::string* debug = agentConfig.find("debug")) {
    if (*debug == "1") {
      debugMode = true;
      logLine("debug mode enabled");
    } else if (*debug != "0") {
      logLine("bad value \"" + *debug +
              "\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" for now");
    }
  }
}

}  // namespace qv
