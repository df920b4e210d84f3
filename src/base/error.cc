/*
 * Builds the "op path: reason" failure text, taking the reason from strerror for the given number.
 */
#include "base/error.h"

#include <cstring>

namespace qv {

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(strerror(err));
  return Error(std::move(text));
}

}  // namespace qv
