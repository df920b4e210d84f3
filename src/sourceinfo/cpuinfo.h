// The processor facts of /proc/cpuinfo: how many processors, and of which
// model.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/file_helpers.h"

namespace qv {

struct CpuFacts {
  int64_t count = 0;  // lines that begin with "model name"
  std::string model;  // of the last such line with a colon, trimmed
};

// Counts the lines whose first ten bytes are "model name" (with or without a
// colon) and takes the model, trimmed of white space, from the text after the
// first ":" of the last such line that has one. A line longer than the source
// allows ends the reading; what came before it stands.
CpuFacts parseCpuinfo(LineSource lines);

// Reads the file at path; a file that cannot be read gives no count and no
// model. Logs nothing.
CpuFacts readCpuinfo(const std::string& path);

}  // namespace qv
