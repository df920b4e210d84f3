/*
 * Parses command-line options into caller-owned variables. parse calls parseOne once per argument
 * until parseOne returns false; result stays kOk unless parseOne sets kHelp or kError and fills
 * message_. parseOrExit turns these results into usage output and an exit status.
 */
#include "runtime/flags.h"

#include <cstdio>
#include <cstdlib>

namespace qv {
namespace {

// Any other spelling is refused, and out is left untouched.
bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::defineString(const std::string& name, std::string* value, const std::string& usage) {
  flags_.push_back({name, usage, false, value, nullptr});
}

void FlagSet::defineBool(const std::string& name, bool* value, const std::string& usage) {
  flags_.push_back({name, usage, true, nullptr, value});
}

// A linear search, so if a name is defined twice, the first definition wins.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    std::string line = "  -" + f.name;
    if (!f.isBool) line += " string";
    // Short boolean options keep their text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    out += line + f.usage + "\n";
  }
  return out;
}

bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, Result& result) {
  const std::string& arg = args[i];
  // A lone "-" or a non-option ends parsing with kOk, and i still points at that argument.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t hyphens = 1;
  if (arg[1] == '-') {
    hyphens = 2;
    // i moves past "--", so the caller's remaining arguments start after it.
    if (arg.size() == 2) {  // "--" ends the options
      i++;
      return false;
    }
  }
  std::string name = arg.substr(hyphens);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    message_ = "bad flag syntax: " + arg;
    result = Result::kError;
    return false;
  }
  // i is advanced before a value is taken, so "-name val" consumes both arguments.
  i++;
  bool hasValue = false;
  std::string value;
  // Only the first '=' splits: "-out=a=b" sets out to "a=b".
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  const Flag* f = find(name);
  if (!f) {
    // -h and -help mean help only when no option with that name is defined.
    if (name == "h" || name == "help") {
      result = Result::kHelp;
      return false;
    }
    message_ = "flag provided but not defined: -" + name;
    result = Result::kError;
    return false;
  }
  if (f->isBool) {
    bool v = true;
    // A boolean never takes the next argument: in "-v false", the "false" is a non-option and ends
    // parsing.
    if (hasValue && !parseBool(value, v)) {
      message_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      result = Result::kError;
      return false;
    }
    *f->flag = v;
    return true;
  }
  if (!hasValue) {
    if (i >= args.size()) {
      message_ = "flag needs an argument: -" + name;
      result = Result::kError;
      return false;
    }
    // The next argument is taken even if it starts with '-'.
    value = args[i++];
  }
  *f->text = value;
  return true;
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  Result result = Result::kOk;
  size_t i = 0;
  while (i < args.size() && parseOne(args, i, result)) {
  }
  return result;
}

void FlagSet::parseOrExit(const std::vector<std::string>& args) {
  switch (parse(args)) {
    case Result::kOk:
      return;
    case Result::kHelp:
      fputs(usage().c_str(), stderr);
      exit(0);
    case Result::kError:
      fprintf(stderr, "%s\n%s", message_.c_str(), usage().c_str());
      exit(2);
  }
}

}  // namespace qv
