// The memory collector: /proc/meminfo into memory and swap samples.
#pragma once

#include <optional>

#include "runtime/datagram.h"
#include "runtime/file_helpers.h"

namespace qv {

// The /proc/meminfo figures the agent sends, in bytes; empty when the line
// was not there (or its value did not parse).
struct MemInfo {
  std::optional<double> total, free, buffers, cached, swapTotal, swapFree;
};

// Takes the lines of exactly three fields whose unit is "kB"; a later line of
// the same name wins. A value that is no integer is logged ("error parsing
// value [%v]: %v") and its line left out; other lines are passed over.
MemInfo parseMeminfo(LineSource& lines);

// Sends sys.mem.used (missing terms as 0), free, buffers, cached when present,
// and sys.mem.swap.used; sets hasSwap when either swap figure is not zero,
// clears it when both are zero, leaves it when one is missing.
void reportMeminfo(const MemInfo& info, Time at);

// Reads <proc>/meminfo and reports it; an unreadable file is logged by
// readFile and sends nothing, hasSwap unchanged.
void procMeminfo();

}  // namespace qv
