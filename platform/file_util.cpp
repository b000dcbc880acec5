#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void keep_standard_descriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      close(fd);
      return;
    }
  }
}

void mkdirs(const char *path) {
  char buf[1024];
  // A folder that is there already needs no walk from the root.
  if (strlen(path) < sizeof buf && (mkdir(path, 0755) == 0 || errno == EEXIST)) return;
  snprintf(buf, sizeof buf, "%s", path);
  for (char *p = buf; *p; p++) {
    if (p == buf || *p != '/') continue;
    *p = '\0';
    mkdir(buf, 0755);
    *p = '/';
  }
  mkdir(buf, 0755);
}

namespace {

// The stream of an open descriptor, which waits again as usual.
FILE *stream_of(int fd, const char *mode) {
  int flags = fcntl(fd, F_GETFL);
  FILE *f = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, mode);
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

}  // namespace

FILE *open_regular_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    close(fd);
    errno = err;
    return nullptr;
  }
  return stream_of(fd, "r");
}

FILE *create_file(const char *path) {
  // Truncated only once it is known to be a regular file: a FIFO or a
  // device in its place would take the data somewhere else.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (err != 0) {
    close(fd);
    errno = err;
    return nullptr;
  }
  return stream_of(fd, "w");
}

// The old content is cut only behind the new: a file cut to nothing has its
// new data sent to the disk when it is closed.
int close_created_file(FILE *f) {
  bool ok = fflush(f) == 0;
  off_t end = ok ? ftello(f) : -1;
  ok = ok && end >= 0 && ftruncate(fileno(f), end) == 0;
  return fclose(f) == 0 && ok ? 0 : EOF;
}

int read_small_file(const char *path, off_t max_size, std::string *out) {
  out->clear();
  // Not blocking, so that a FIFO put in the file's place is refused below
  // instead of waiting for a writer.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_size > max_size) {
    err = EFBIG;
  } else {
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      if (out->size() + static_cast<size_t>(n) > static_cast<size_t>(max_size)) {
        err = EFBIG;
        break;
      }
      out->append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (err) out->clear();
  return err;
}

int write_fully(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int sync_parent(const char *path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int replace_file(const char *path, const void *data, size_t size) {
  std::string tmp = std::string(path) + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fchmod(fd, 0644);
  if (rc == 0) rc = write_fully(fd, data, size);
  if (rc == 0) rc = fsync(fd);
  int saved = errno;
  if (close(fd) != 0 && rc == 0) rc = -1, saved = errno;
  if (rc == 0 && rename(tmp.c_str(), path) != 0) rc = -1, saved = errno;
  if (rc != 0) {
    unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return sync_parent(path);
}
