// The JSON form of the report records: compact, keys in the order of their
// record, empty optional fields left out, map keys in ascending byte order.
// Texts escape '"' and '\\', write \n \r \t, every other byte below 0x20 as
// \u00xx (lower-case hex), <, > and & as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, and every byte that is not part of valid UTF-8 as
// \ufffd; everything else (DEL and valid non-ASCII included) as it is.
#pragma once

#include <string>
#include <string_view>

#include "models/models.h"
#include "base/error.h"

namespace qv {

// Appends the record's JSON text to out. Fails only for a number JSON cannot
// hold (a NaN or an infinite threshold): then out is left as it was and the
// error names the value ("json: unsupported value: NaN").
Error writeJson(const AgentReport& record, std::string& out);
Error writeJson(const AgentInstanceReport& record, std::string& out);
Error writeJson(const AgentSourceInfoReport& record, std::string& out);

// Appends s as a JSON string, quotes included.
void writeJsonString(std::string_view s, std::string& out);

}  // namespace qv
