// Save backups and tree removal.
#include "tq/host/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "tq/host/save_pack.h"

namespace savesync {

namespace {

constexpr char kStampPattern[] = "0000-00-00 00.00.00 ";
constexpr size_t kStampLen = 20;  // the stamp and its space

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The counter of a backup name, 1 when it has none.
unsigned long long counter_of(const char *name) {
  const char *space = std::strchr(name + kStampLen, ' ');
  return space ? std::strtoull(space + 1, nullptr, 10) : 1;
}

// Oldest first: by the stamp, then by the counter as a number, so that
// "... cloud 10" comes after "... cloud 9".
int by_age(const void *pa, const void *pb) {
  const char *a = *static_cast<char *const *>(pa), *b = *static_cast<char *const *>(pb);
  int c = std::strncmp(a, b, kStampLen - 1);
  if (c != 0) return c;
  unsigned long long x = counter_of(a), y = counter_of(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Moves the backups of the kind worth keeping to the front of `names`, in
// age order, and returns how many there are.
size_t backups_of(char **names, size_t count, const char *kind, const char *made) {
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (is_backup(names[i], kind) && std::strcmp(names[i], made) != 0) {
      char *t = names[kept];
      names[kept++] = names[i];
      names[i] = t;
    }
  }
  std::qsort(names, kept, sizeof(char *), by_age);
  return kept;
}

// An empty backup younger than this may still be about to be filled.
constexpr time_t kAbandonedAfter = 60;

// Whether the folder at `path` holds nothing; false when it cannot be
// read, so that such a backup counts as a real one.
bool holds_nothing(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool empty = true;
  errno = 0;
  while (struct dirent *e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  if (errno != 0) empty = false;
  closedir(dir);
  return empty;
}

// Sets aside the backups that hold nothing, so that they never take the
// place of real ones: those left long ago (by an operation that died
// before it filled them) are removed, younger ones may still be filling and
// are only left out of the count. rmdir removes only an empty folder.
// Closes the gaps in `names` and returns how many backups remain.
size_t drop_empty(const char *folder, char **names, size_t backups) {
  time_t now = std::time(nullptr);
  size_t kept = 0;
  for (size_t i = 0; i < backups; ++i) {
    char path[kPathSize];
    struct stat st;
    if (join(path, folder, "/", names[i]) && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      if (now - st.st_mtime > kAbandonedAfter ? rmdir(path) == 0 : holds_nothing(path)) continue;
    }
    std::swap(names[kept++], names[i]);
  }
  return kept;
}

void prune(const char *folder, const char *kind, const char *made) {
  char **names = nullptr;
  size_t count = 0;
  if (names_of(folder, &names, &count) != 0) return;
  size_t backups = backups_of(names, count, kind, made);
  backups = drop_empty(folder, names, backups);
  size_t removed = 0;
  for (size_t i = 0; backups >= kBackupsKept && i + (kBackupsKept - 1) < backups; ++i) {
    char path[kPathSize];
    if (join(path, folder, "/", names[i]) && rm_tree(path) == 0) {
      removed++;
    } else {
      std::fprintf(stderr, "[tq] [RED] save sync: cannot remove the old backup %s/%s (errno=%d)\n",
                   folder, names[i], errno);
    }
  }
  free_names(names, count);
  if (removed > 0) {
    std::fprintf(stderr, "[tq] save sync: removed %zu old %s backup%s (the newest %d stay)\n",
                 removed, kind, removed == 1 ? "" : "s", kBackupsKept);
  }
}

// Creates a backup folder under a name nobody else holds: the folder itself
// must be new, so two backups made at once never share one.
int make_new(const char *folder, const char *stamp, const char *kind, char out[kPathSize]) {
  for (unsigned counter = 1;; ++counter) {
    int n = counter == 1
                ? std::snprintf(out, kPathSize, "%s/%s %s", folder, stamp, kind)
                : std::snprintf(out, kPathSize, "%s/%s %s %u", folder, stamp, kind, counter);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (mkdir(out, 0755) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
}

int rm_at(int dirfd, const char *name, size_t path_len);

// A folder that its owner may not write or search keeps its entries: one
// that is being removed gets those rights first (a folder of another owner
// stays as it is, and its entries then fail as before).
void open_up(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

// Removes everything inside the open folder; goes on after a failure.
int rm_contents(int fd, size_t path_len) {
  char **names = nullptr;
  size_t count = 0;
  if (names_at(fd, &names, &count) != 0) return -1;
  int r = 0, err = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t child_len = path_len + 1 + std::strlen(names[i]);
    if (child_len >= kPathSize) {
      r = -1;
      err = ENAMETOOLONG;
    } else if (rm_at(fd, names[i], child_len) != 0) {
      r = -1;
      err = errno;
    }
  }
  free_names(names, count);
  errno = err;
  return r;
}

int rm_at(int dirfd, const char *name, size_t path_len) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
  int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return -1;
  open_up(sub);
  int r = rm_contents(sub, path_len);
  int err = errno;
  close(sub);
  if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && r == 0) return -1;
  errno = err;
  return r;
}

}  // namespace

bool is_backup(const char *name, const char *kind) {
  for (size_t i = 0; i < kStampLen; ++i) {
    char p = kStampPattern[i];
    if (p == '0' ? !is_digit(name[i]) : name[i] != p) return false;
  }
  size_t kind_len = std::strlen(kind);
  const char *rest = name + kStampLen;
  if (std::strncmp(rest, kind, kind_len) != 0) return false;
  rest += kind_len;
  if (*rest == '\0') return true;
  if (*rest++ != ' ' || !is_digit(*rest)) return false;
  while (is_digit(*rest)) ++rest;
  return *rest == '\0';
}

int backup_dir(const char *save, const char *kind, char out[kPathSize]) {
  if (new_backup_dir(save, kind, out) != 0) return -1;
  prune_backups(save, kind, out);
  return 0;
}

int new_backup_dir(const char *save, const char *kind, char out[kPathSize]) {
  out[0] = '\0';
  char folder[kPathSize], stamp[32];
  time_t now = std::time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local) ||
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local) == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!join(folder, save, "-backups", "")) {
    errno = ENAMETOOLONG;
    return -1;
  }
  mkdirs(folder);
  if (make_new(folder, stamp, kind, out) != 0) {
    int saved = errno;
    out[0] = '\0';
    errno = saved;
    return -1;
  }
  return 0;
}

bool newest_backup(const char *save, const char *kind, char out[kPathSize]) {
  char folder[kPathSize];
  char **names = nullptr;
  size_t count = 0;
  if (!join(folder, save, "-backups", "") || names_of(folder, &names, &count) != 0) return false;
  size_t backups = backups_of(names, count, kind, "");
  bool found = backups > 0 && join(out, folder, "/", names[backups - 1]);
  free_names(names, count);
  return found;
}

void prune_backups(const char *save, const char *kind, const char *made) {
  char folder[kPathSize];
  if (join(folder, save, "-backups", "")) prune(folder, kind, std::strrchr(made, '/') + 1);
}

int rm_tree(const char *given) {
  size_t len = std::strlen(given);
  if (len >= kPathSize) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A trailing "/" makes the system resolve a link to a folder, so that the
  // link's target would be emptied instead of the link removed.
  char path[kPathSize];
  std::memcpy(path, given, len + 1);
  while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  open_up(fd);
  int r = rm_contents(fd, len);
  int err = errno;
  close(fd);
  if (rmdir(path) != 0 && r == 0) return errno == ENOENT ? 0 : -1;
  errno = err;
  return r;
}

}  // namespace savesync
