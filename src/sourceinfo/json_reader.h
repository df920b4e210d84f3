// A reader of JSON text (RFC 8259) that hands each value to a handler as it
// comes, keeping nothing of the text itself: besides the handler's own state
// it holds one bit per open object or list. A text's characters are checked
// where they stand and handed over undecoded, so a text nobody asks for
// costs nothing.
//
// It takes one value with blanks (space, tab, line feed, carriage return)
// around it, and a UTF-8 byte-order mark before it; texts of well-formed
// UTF-8 with no control character unescaped and surrogates escaped only in
// pairs; numbers within the range of a double. Anything else fails: a
// comment, a trailing comma, a NUL byte, a second value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// A JSON text as it stands between its quotes, already checked.
struct JsonText {
  std::string_view raw;
  // The text with its escapes undone.
  std::string decode() const;
};

enum class JsonKind {
  null,
  integer,  // an integer without fraction or exponent within signed 64 bits
  text,
  object,  // its start
  list,    // its start
  other,   // true, false, or any other number
};

struct JsonValue {
  JsonKind kind;
  int64_t integer = 0;  // JsonKind::integer
  JsonText text{};      // JsonKind::text
  bool opens() const { return kind == JsonKind::object || kind == JsonKind::list; }
};

// Told the document in order: each value (a scalar whole, an object or a
// list by its start), each key of an object before its value, and the end
// of each object and list.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void value(const JsonValue& v) = 0;
  virtual void key(const JsonText& key) = 0;
  virtual void end() = 0;
};

// Reads text as one JSON value. False when it is not one: then the handler
// has been told the part before the fault.
bool readJson(std::string_view text, JsonHandler& handler);

}  // namespace qv
