// The process collector: how many processes under /proc are in each state
// class (running, sleeping, disk wait, zombie, other).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv {

// The metric of each class, indexed by the class 0 to 4.
extern const std::array<const char*, 5> procTypeMetrics;

// The class of one process from the first line of its stat file: the state
// letter is the first byte of the field after the last ")" (the command name
// may hold blanks and parentheses), or of the third field in a line without
// ")". "R" 0, "S" 1, "D" 2, "Z" 3, "T" or "W" 4; -1 for any other byte or no
// such field.
int64_t parseProcState(std::string_view statLine);

// The class of the process whose /proc entry is pid, or -1 when its stat file
// cannot be read (it may have ended) or is empty; logs nothing.
int64_t getProcType(std::string_view pid);

// Counts the numeric directories of <proc> by class and sends all five counts.
// Logs "error listing dir <proc>: <error>" and sends nothing when <proc>
// cannot be listed.
void procProc();

}  // namespace qv
