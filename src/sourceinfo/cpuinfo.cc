/*
 * Counts the processors in /proc/cpuinfo text by their "model name" lines and keeps the model
 * named on the last of them. readCpuinfo loads the file and passes its lines to parseCpuinfo.
 */
#include "sourceinfo/cpuinfo.h"

#include <string_view>
#include <utility>

#include "base/text.h"

namespace qv {

CpuFacts parseCpuinfo(LineSource lines) {
  constexpr std::string_view kLabel = "model name";
  CpuFacts facts;
  std::string_view line;
  while (lines.next(line)) {
    if (line.substr(0, kLabel.size()) != kLabel) continue;
    facts.count++;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) facts.model = trimSpace(line.substr(colon + 1));
  }
  return facts;
}

CpuFacts readCpuinfo(const std::string& path) {
  std::string content;
  if (readWholeFile(path, content)) return {};
  return parseCpuinfo(LineSource(std::move(content)));
}

}  // namespace qv
