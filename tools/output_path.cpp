/*
 * Decides whether a tool may replace its output path: an existing entry that is not a regular file
 * is refused, then the output's resolved parent is checked against each resolved input folder.
 */
#include "tools/output_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

// The resolved folder that holds `path`.
bool resolved_parent(const char *path, char out[PATH_MAX]) {
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  return realpath(parent.c_str(), out) != nullptr;
}

bool within(const char *path, const char *folder) {
  size_t n = std::strlen(folder);
  if (n == 1) return true;  // "/"
  // Matches the folder itself or a path below it: "/d/game/x" is within "/d/game", but "/d/gamex"
  // is not.
  return std::strncmp(path, folder, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

}  // namespace

const char *output_refusal(const char *out, const char *const *folders, size_t count) {
  struct stat st;
  if (lstat(out, &st) == 0 && !S_ISREG(st.st_mode)) return "not a regular file";
  char parent[PATH_MAX], folder[PATH_MAX];
  if (!resolved_parent(out, parent)) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (realpath(folders[i], folder) != nullptr && within(parent, folder))
      return "it lies inside what is being packed";
  }
  return nullptr;
}
