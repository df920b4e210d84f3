// Command-line options: one or two leading hyphens; a text option takes the
// next argument or the text after '='; a boolean option is set by its name or
// takes "=true"/"=false"; parsing ends at the first non-option or after "--".
#pragma once

#include <string>
#include <vector>

namespace qv {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The options are listed in the usage in the order they are defined.
  void defineString(const std::string& name, std::string* value, const std::string& usage);
  void defineBool(const std::string& name, bool* value, const std::string& usage);

  enum class Result { kOk, kHelp, kError };
  // On kError, message() holds the complaint ("flag provided but not defined: -x").
  Result parse(const std::vector<std::string>& args);
  const std::string& message() const { return message_; }
  std::string usage() const;

  // Parses, and on a bad option or -h/-help writes the complaint and the usage
  // to standard error and exits with status 2 or 0.
  void parseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name, usage;
    bool isBool;
    std::string* text;
    bool* flag;
  };
  const Flag* find(const std::string& name) const;
  // Parses the argument at index i; advances i. Returns false when parsing ends.
  bool parseOne(const std::vector<std::string>& args, size_t& i, Result& result);

  std::string program_;
  std::vector<Flag> flags_;
  std::string message_;
};

}  // namespace qv
