// Small helpers the kernel-table collectors share: the leading fields of a
// line without scanning the rest of it, seen-set insertion without a copy
// per pass, and a reusable metric-name buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "runtime/file_helpers.h"

namespace qv {

// Splits line on runs of ASCII white space, as the kernel writes its tables,
// and stops once out is full: returns how many fields were stored, at most
// out.size(). So "at least n fields" is a return value of n with n slots,
// and "exactly n" needs n + 1 slots. Never allocates.
size_t leadingFields(std::string_view line, std::span<std::string_view> out);

// Adds name to set unless it is there already; allocates only for a new name.
void addSeen(TextSet& set, std::string_view name);

// "prefix" followed by "instance" in buf, which keeps its capacity between
// calls so that a collector builds its names without allocating.
std::string_view metricName(std::string& buf, std::string_view prefix, std::string_view instance);

}  // namespace qv
