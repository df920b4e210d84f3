/*
 * Lists a directory through readdir, handing each entry's name, and whether the entry is itself a
 * directory, to a callback. A sorted vector is built on top of that callback.
 */
#include "host/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace qv {
namespace {

bool entryIsDir(DIR* dir, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  // Some file systems leave the type out of the listing; ask for it.
  struct stat st;
  // With AT_SYMLINK_NOFOLLOW, a link to a directory reports as a link. An entry that cannot be
  // stat'ed, such as one removed since the listing, counts as not a directory.
  if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

Error forEachDirEntry(const std::string& path,
                      const std::function<void(std::string_view name, bool isDir)>& visit) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return Error::fromErrno("open", path, errno);
  Error err;
  while (true) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) err = Error::fromErrno("readdir", path, errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    visit(name, entryIsDir(dir, e));
  }
  closedir(dir);
  return err;
}

Error listDir(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  Error err = forEachDirEntry(path, [&](std::string_view name, bool isDir) {
    out.push_back(DirEntry{std::string(name), isDir});
  });
  if (err) {
    out.clear();
    return err;
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return {};
}

}  // namespace qv
