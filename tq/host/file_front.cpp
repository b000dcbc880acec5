// The default file front: fetching and storing the cloud file, and cloning
// a save folder. Each definition is weak, so a host that defines a function
// of the same name puts its own in its place.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tq/host/cloud_file.h"
#include "tq/host/save_pack.h"
#include "tq/host/save_sync.h"
#include "tq/host/sync_platform.h"

using namespace savesync;

namespace {

// Closes `fd`; a failing close turns a success into a failure.
int close_checked(int fd, int r) {
  int saved = errno;
  if (close(fd) != 0 && r == 0) return -1;
  errno = saved;
  return r;
}

// The process id in `name` when it is "<file>.<pid>.nosync", else 0.
pid_t temporary_owner(const char *name, const char *file) {
  size_t n = std::strlen(file);
  if (std::strncmp(name, file, n) != 0 || name[n] != '.' || name[n + 1] < '1' || name[n + 1] > '9')
    return 0;
  char *end;
  errno = 0;
  long pid = std::strtol(name + n + 1, &end, 10);
  if (errno != 0 || pid <= 0 || pid > 0x7fffffff || std::strcmp(end, ".nosync") != 0) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the temporary copies of `cloud` that stores of processes no longer
// running left beside it when they were killed: each can be as large as a
// whole save. A copy whose process still runs is left alone.
void remove_dead_temporaries(const char *cloud) {
  char folder[kPathSize];
  const char *slash = std::strrchr(cloud, '/');
  if (!slash || static_cast<size_t>(slash - cloud) >= sizeof folder) return;
  std::memcpy(folder, cloud, slash - cloud);
  folder[slash - cloud] = '\0';
  DIR *d = opendir(folder[0] ? folder : "/");
  if (!d) return;
  while (dirent *e = readdir(d)) {
    pid_t pid = temporary_owner(e->d_name, slash + 1);
    if (pid != 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

extern "C" __attribute__((weak)) int front_save_sync_fetch(const char *cloud, const char *dest) {
  int in = open(cloud, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? 0 : -1;
  int out = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return close_checked(in, -1);
  int r = close_checked(out, copy_fd(in, out));
  close_checked(in, 0);
  if (r != 0) {
    int saved = errno;
    unlink(dest);
    errno = saved;
    return -1;
  }
  return 1;
}

extern "C" __attribute__((weak)) int front_save_sync_store(const char *pack, const char *cloud) {
  char tmp[kPathSize];
  int n = std::snprintf(tmp, sizeof tmp, "%s.%d.nosync", cloud, static_cast<int>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    errno = ENAMETOOLONG;
    return 0;
  }
  remove_dead_temporaries(cloud);
  cloud_version before, after;
  if (!version_of(cloud, &before)) return 0;
  int in = open(pack, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return close_checked(in, 0);
  int r = copy_fd(in, out) == 0 && fsync(out) == 0 ? 0 : -1;
  r = close_checked(out, r);
  close_checked(in, 0);
  // A cloud file that another device replaced while the copy was made is
  // left as it is: the caller compares it before trying again.
  if (r == 0 && !version_of(cloud, &after)) {
    r = -1;
  } else if (r == 0 && !same_version(before, after)) {
    r = -1;
    errno = EAGAIN;
  }
  if (r == 0 && rename(tmp, cloud) != 0) r = -1;
  if (r != 0) {
    int saved = errno;
    unlink(tmp);
    errno = saved;
    return 0;
  }
  sync_parent(cloud);
  return 1;
}

extern "C" __attribute__((weak)) int tq_fs_clone_committed(const char *src, const char *dest) {
  return copy_tree(src, dest);
}
