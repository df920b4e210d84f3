// The operating-system fact: the release text of the lsb_release tool, or of
// the release files when the tool cannot give one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/paths.h"

namespace qv {

// How the release tool is run. A command without a slash is looked up
// through PATH.
struct ReleaseTool {
  std::string command = "lsb_release";
  std::chrono::milliseconds limit{5000};  // for the whole run, output and exit
};

// More standard output than this is no release text: the run fails.
inline constexpr size_t kMaxReleaseOutput = 1 << 20;

// Runs "<command> -d" without a shell, in a process group of its own, with
// an empty signal mask and default signal dispositions, /dev/null as its
// standard input and error, and no other descriptor of ours. True, with the
// whole standard output, when it ended with status 0 within the limit.
// False, with no output, when it could not be started, ended otherwise or by
// a signal, outlasted the limit (its group is then killed) or wrote too
// much. The child is always reaped before this returns.
bool runReleaseTool(const ReleaseTool& tool, std::string& output);

// The tool's output without a leading "Description:" label and the byte
// after it, trimmed of white space; may be empty.
std::string_view releaseFromToolOutput(std::string_view output);

// A release file's whole content, trimmed of white space.
std::string_view releaseFromRedhat(std::string_view content);

// The login banner's first line trimmed of white space, or the whole
// content untrimmed when it has no line feed. Escapes stay as they are.
std::string_view releaseFromIssue(std::string_view content);

// "Linux, " and the release text: the tool's when it ends with status 0
// (empty when its text is, and then no file is read), else the redhat
// release file's, else the login banner's; empty when none can be had.
// Logs nothing.
std::string osDescription(const SystemPaths& paths, const ReleaseTool& tool = {});

}  // namespace qv
