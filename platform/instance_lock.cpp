#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool instance_lock(const char *folder) {
  char path[1024];
  if (snprintf(path, sizeof path, "%s/.launcher.lock", folder) >= (int)sizeof path) return true;
  // The descriptor stays open for the life of the process; O_CLOEXEC keeps it
  // (and so the lock) out of the host.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    close(fd);
    return err != EWOULDBLOCK;
  }
  return true;
}
