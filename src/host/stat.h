// The CPU collector: the cumulative times of the aggregate "cpu" line of
// /proc/stat, clock ticks turned into seconds with secondsPerTick.
#pragma once

#include <string_view>

#include "runtime/datagram.h"
#include "runtime/file_helpers.h"

namespace qv {

// A tick count in seconds; 0 after logging "error converting cpu field [%s]
// to int: %v" for a text that is no integer.
double getCpuMetric(std::string_view ticks);

// Sends the tick count in seconds under metric; a text that is no integer is
// logged as by getCpuMetric and nothing is sent.
void reportCpuMetric(std::string_view metric, Time at, std::string_view ticks);

// Sends the CPU samples of every line whose first field is exactly "cpu":
// user, sys and idle from 5 fields on; iowait, steal and other (nice + irq +
// softirq) from 9 fields on. Per-processor lines send nothing.
void reportCpuLines(LineSource& lines, Time at);

// Reads <proc>/stat and reports it; an unreadable file is logged by readFile.
void procStat();

}  // namespace qv
