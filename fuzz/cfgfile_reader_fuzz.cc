// Nothing in a configuration file may crash the reader or make it hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfgfile/config_file.h"
#include "base/log.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (qv::setLogSink([](std::string_view) {}), true);
  (void)quiet;
  int fd = memfd_create("cfg", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += size_t(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  qv::ConfigData cfg;
  (void)cfg.ReadFromFile(path);
  for (const auto& [key, value] : cfg.entries()) {
    // Keys come back trimmed and never hold the '=' that separated them.
    if (key.find('=') != std::string::npos || qv::trimSpace(key) != key) abort();
    (void)value;
  }
  auto family = cfg.GetPrefix("access_logs:");
  for (const auto& [name, value] : family) {
    if (!cfg.find("access_logs:" + name) || *cfg.find("access_logs:" + name) != value) abort();
  }
  close(fd);
  return 0;
}
