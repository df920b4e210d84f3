// Directory listings with each entry's own type (a symbolic link is not
// followed), for the /proc and thermal collectors.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself is a directory, not a link to one
};

// Calls visit for every entry but "." and "..", in the order the kernel gives
// them. Returns "open <path>: <reason>" when the directory cannot be opened
// and "readdir <path>: <reason>" when listing it fails part way.
Error forEachDirEntry(const std::string& path,
                      const std::function<void(std::string_view name, bool isDir)>& visit);

// Every entry but "." and "..", in ascending byte order of the names; out is
// empty on failure (same errors as forEachDirEntry).
Error listDir(const std::string& path, std::vector<DirEntry>& out);

}  // namespace qv
