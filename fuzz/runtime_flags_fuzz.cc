// FlagSet::parse on random argument lists (the agent's own options; the
// arguments are the input split at NUL bytes, the first byte setting where
// the booleans start). It fails with a message, asks for help only when an
// argument names -h or -help, or succeeds without a message, every value it
// changed named by an argument and a text value taken from one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/flags.h"

namespace {

// True when arg is "-name" or "--name", alone or followed by "=".
bool names(const std::string& arg, const std::string& name) {
  for (const std::string& dashes : {"-", "--"}) {
    std::string form = dashes + name;
    if (arg == form || arg.starts_with(form + "=")) return true;
  }
  return false;
}

bool anyNames(const std::vector<std::string>& args, const std::string& name) {
  for (const std::string& a : args)
    if (names(a, name)) return true;
  return false;
}

// True when some argument gives text to the option: "-name=text", or
// "-name" followed by text.
bool givesText(const std::vector<std::string>& args, const std::string& name,
               const std::string& text) {
  for (size_t i = 0; i < args.size(); i++) {
    for (const std::string& dashes : {"-", "--"}) {
      if (args[i] == dashes + name + "=" + text) return true;
      if (args[i] == dashes + name && i + 1 < args.size() && args[i + 1] == text) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += char(data[i]);
  }
  if (size == 1) args.clear();

  // No argument holds a NUL byte, so none can give this text.
  const std::string unset("\0unset", 6);
  std::string suffix = unset;
  const bool start[3] = {bool(data[0] & 1), bool(data[0] & 2), bool(data[0] & 4)};
  bool v = start[0], f = start[1], version = start[2];
  qv::FlagSet flags("quorvex-agent");
  flags.defineString("suffix", &suffix, "hostname suffix for testing");
  flags.defineBool("v", &v, "version");
  flags.defineBool("f", &f, "run in foreground");
  flags.defineBool("version", &version, "version");
  qv::FlagSet::Result r = flags.parse(args);

  if (r == qv::FlagSet::Result::kError) {
    if (flags.message().empty()) abort();
    return 0;
  }
  if (!flags.message().empty()) abort();
  if (r == qv::FlagSet::Result::kHelp && !anyNames(args, "h") && !anyNames(args, "help")) abort();
  if (suffix != unset && !givesText(args, "suffix", suffix)) abort();
  if ((v != start[0] && !anyNames(args, "v")) || (f != start[1] && !anyNames(args, "f")) ||
      (version != start[2] && !anyNames(args, "version")))
    abort();
  return 0;
}
