#include "runtime/host_name.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

namespace qv {

Error readHostName(std::string& out) {
  out.clear();
  // uname's nodename holds the longest name the kernel allows with its NUL,
  // so, unlike gethostname with a short buffer, it can never be cut.
  struct utsname u;
  if (uname(&u) != 0) return Error::of(strerror(errno));
  out.assign(u.nodename, strnlen(u.nodename, sizeof u.nodename));
  return {};
}

}  // namespace qv
