// A preloaded library that makes one chosen file operation, or the start of
// a thread, fail, for tests.
//
//   LD_PRELOAD=libtqfault.so
//   TQFAULT_OP=write      the operation: open read write fsync close rename
//                         renameat2 mkdir unlink rmdir lsetxattr copy_file_range
//                         fsetxattr getxattr fchmod utimens syncfs readdir
//                         symlink thread (families: open covers open, openat and
//                         mkostemp; read covers pread; write pwrite; fsync
//                         fdatasync; rename renameat; mkdir mkdirat; unlink
//                         and rmdir unlinkat; getxattr lgetxattr and
//                         fgetxattr; utimens futimens and utimensat; thread
//                         is pthread_create, which returns the errno)
//   TQFAULT_AT=N          the Nth call of it (counted from 1 while armed)
//   TQFAULT_ERRNO=EIO     EIO, ENOSPC, EACCES, EINVAL or a number
//   TQFAULT_MODE=once     once: only that call fails; always: it and every
//                         later call fail; kill: the process dies by SIGKILL
//                         at that call, before it is made
//   TQFAULT_COUNTS=FILE   on tqfault_arm(0), the calls of each operation
//                         made while armed are written there, "op count"
//   TQFAULT_ARM=start     armed from the start of the process, for a program
//                         that does not arm itself; the counts are written
//                         when it exits. The variable is removed at once, so
//                         the processes it starts are not armed.
//
// Calls are counted only while armed: the program under test calls
// tqfault_arm(1) (found with dlsym) right before the operation it sweeps.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Op {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kClose,
  kRename,
  kRenameat2,
  kMkdir,
  kUnlink,
  kRmdir,
  kLsetxattr,
  kCopyFileRange,
  kFsetxattr,
  kGetxattr,
  kFchmod,
  kUtimens,
  kSyncfs,
  kReaddir,
  kSymlink,
  kThread,
  kOps
};
const char *const kNames[kOps] = {
    "open",   "read",    "write",  "fsync",     "close",           "rename",    "renameat2",
    "mkdir",  "unlink",  "rmdir",  "lsetxattr", "copy_file_range", "fsetxattr", "getxattr",
    "fchmod", "utimens", "syncfs", "readdir",   "symlink",         "thread"};

std::atomic<bool> g_armed{false};
std::atomic<long> g_calls[kOps];
int g_op = -1;
long g_at = 0;
int g_errno = EIO;
enum Mode { kOnce, kAlways, kKill } g_mode = kOnce;
bool g_configured = false;

int parse_errno(const char *s) {
  if (!s) return EIO;
  if (!strcmp(s, "EIO")) return EIO;
  if (!strcmp(s, "ENOSPC")) return ENOSPC;
  if (!strcmp(s, "EACCES")) return EACCES;
  if (!strcmp(s, "EINVAL")) return EINVAL;
  return atoi(s);
}

void configure() {
  if (g_configured) return;
  g_configured = true;
  const char *op = getenv("TQFAULT_OP");
  for (int i = 0; op && i < kOps; i++)
    if (!strcmp(op, kNames[i])) g_op = i;
  const char *at = getenv("TQFAULT_AT");
  g_at = at ? atol(at) : 0;
  g_errno = parse_errno(getenv("TQFAULT_ERRNO"));
  const char *mode = getenv("TQFAULT_MODE");
  g_mode = mode && !strcmp(mode, "always") ? kAlways
           : mode && !strcmp(mode, "kill") ? kKill
                                           : kOnce;
}

// True when this call is to fail (errno is then set).
bool fail(Op op) {
  if (!g_armed.load()) return false;
  long n = ++g_calls[op];
  if (op != g_op || g_at <= 0) return false;
  if (n == g_at || (g_mode == kAlways && n > g_at)) {
    if (g_mode == kKill) kill(getpid(), SIGKILL);
    errno = g_errno;
    return true;
  }
  return false;
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void tqfault_arm(int on) {
  configure();
  if (on) {
    for (auto &c : g_calls) c = 0;
    g_armed = true;
    return;
  }
  g_armed = false;
  if (const char *path = getenv("TQFAULT_COUNTS")) {
    FILE *f = fopen(path, "w");
    if (!f) return;
    for (int i = 0; i < kOps; i++) fprintf(f, "%s %ld\n", kNames[i], g_calls[i].load());
    fclose(f);
  }
}

__attribute__((constructor)) static void tqfault_arm_at_start() {
  const char *arm = getenv("TQFAULT_ARM");
  if (!arm || strcmp(arm, "start") != 0) return;
  unsetenv("TQFAULT_ARM");
  tqfault_arm(1);
}

__attribute__((destructor)) static void tqfault_disarm_at_exit() {
  if (g_armed.load()) tqfault_arm(0);
}

// The mode argument of the open family, present only when a file may be
// created.
#define TQFAULT_OPEN_MODE(flags)                 \
  mode_t mode = 0;                               \
  if ((flags) & (O_CREAT | O_TMPFILE)) {         \
    va_list ap;                                  \
    va_start(ap, flags);                         \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                  \
  }

int open(const char *path, int flags, ...) {
  TQFAULT_OPEN_MODE(flags);
  if (fail(kOpen)) return -1;
  return real<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  TQFAULT_OPEN_MODE(flags);
  if (fail(kOpen)) return -1;
  return real<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  TQFAULT_OPEN_MODE(flags);
  if (fail(kOpen)) return -1;
  return real<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t n) {
  if (fail(kRead)) return -1;
  return real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  if (fail(kRead)) return -1;
  return real<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buf, n, off);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t off) {
  if (fail(kRead)) return -1;
  return real<ssize_t (*)(int, void *, size_t, off_t)>("pread64")(fd, buf, n, off);
}

ssize_t write(int fd, const void *buf, size_t n) {
  if (fail(kWrite)) return -1;
  return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  if (fail(kWrite)) return -1;
  return real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, buf, n, off);
}

int fsync(int fd) {
  if (fail(kFsync)) return -1;
  return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  if (fail(kFsync)) return -1;
  return real<int (*)(int)>("fdatasync")(fd);
}

int close(int fd) {
  if (fail(kClose)) {
    // A failed close still releases the descriptor, as on Linux.
    int saved = errno;
    real<int (*)(int)>("close")(fd);
    errno = saved;
    return -1;
  }
  return real<int (*)(int)>("close")(fd);
}

int rename(const char *from, const char *to) {
  if (fail(kRename)) return -1;
  return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int fd1, const char *from, int fd2, const char *to) {
  if (fail(kRename)) return -1;
  return real<int (*)(int, const char *, int, const char *)>("renameat")(fd1, from, fd2, to);
}

int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
  if (fail(kRenameat2)) return -1;
  return real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(fd1, from, fd2,
                                                                                    to, flags);
}

int mkdir(const char *path, mode_t mode) {
  if (fail(kMkdir)) return -1;
  return real<int (*)(const char *, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
  if (fail(kMkdir)) return -1;
  return real<int (*)(int, const char *, mode_t)>("mkdirat")(dir, path, mode);
}

int unlink(const char *path) {
  if (fail(kUnlink)) return -1;
  return real<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dir, const char *path, int flags) {
  if (fail((flags & AT_REMOVEDIR) ? kRmdir : kUnlink)) return -1;
  return real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

int rmdir(const char *path) {
  if (fail(kRmdir)) return -1;
  return real<int (*)(const char *)>("rmdir")(path);
}

int lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  if (fail(kLsetxattr)) return -1;
  return real<int (*)(const char *, const char *, const void *, size_t, int)>("lsetxattr")(
      path, name, value, size, flags);
}

ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t len,
                        unsigned flags) {
  if (fail(kCopyFileRange)) return -1;
  return real<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>("copy_file_range")(
      in, in_off, out, out_off, len, flags);
}

int mkostemp(char *tmpl, int flags) {
  if (fail(kOpen)) return -1;
  return real<int (*)(char *, int)>("mkostemp")(tmpl, flags);
}

int mkostemp64(char *tmpl, int flags) {
  if (fail(kOpen)) return -1;
  return real<int (*)(char *, int)>("mkostemp64")(tmpl, flags);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  if (fail(kFsetxattr)) return -1;
  return real<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                  size, flags);
}

ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
  if (fail(kGetxattr)) return -1;
  return real<ssize_t (*)(const char *, const char *, void *, size_t)>("lgetxattr")(path, name,
                                                                                    value, size);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
  if (fail(kGetxattr)) return -1;
  return real<ssize_t (*)(int, const char *, void *, size_t)>("fgetxattr")(fd, name, value, size);
}

int fchmod(int fd, mode_t mode) {
  if (fail(kFchmod)) return -1;
  return real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int futimens(int fd, const struct timespec times[2]) {
  if (fail(kUtimens)) return -1;
  return real<int (*)(int, const struct timespec *)>("futimens")(fd, times);
}

int utimensat(int dir, const char *path, const struct timespec times[2], int flags) {
  if (fail(kUtimens)) return -1;
  return real<int (*)(int, const char *, const struct timespec *, int)>("utimensat")(dir, path,
                                                                                     times, flags);
}

int syncfs(int fd) {
  if (fail(kSyncfs)) return -1;
  return real<int (*)(int)>("syncfs")(fd);
}

// A failing directory read ends the listing early with errno set, as a
// read error of the folder does.
struct dirent *readdir(DIR *dir) {
  if (fail(kReaddir)) return nullptr;
  return real<struct dirent *(*)(DIR *)>("readdir")(dir);
}

struct dirent64 *readdir64(DIR *dir) {
  if (fail(kReaddir)) return nullptr;
  return real<struct dirent64 *(*)(DIR *)>("readdir64")(dir);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  if (fail(kThread)) return errno;
  return real<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
      "pthread_create")(thread, attr, start, arg);
}

int symlinkat(const char *target, int dir, const char *path) {
  if (fail(kSymlink)) return -1;
  return real<int (*)(const char *, int, const char *)>("symlinkat")(target, dir, path);
}

}  // extern "C"
