// Linux services of the save synchroniser (see sync_platform.h).
#include "tq/host/sync_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tq/host/backups.h"
#include "tq/host/save_pack.h"

namespace savesync {

namespace {

// Extended attributes of regular users live in the "user." namespace here.
constexpr char kGuestName[] = "user.org.tallowfen.guest-name";
constexpr char kModelFile[] = "/sys/class/dmi/id/product_name";
constexpr int kCopyTries = 4;
constexpr int kChanged = 1;  // the source changed while it was copied

bool is_trimmed(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Keeps errno of the failure across the clean-up calls of a scope.
struct errno_keeper {
  int saved = 0;
  void keep() { saved = errno; }
  int fail() const {
    errno = saved;
    return -1;
  }
};

// The attribute is absent, too long to be packed, or the file system keeps
// none: all mean "no guest name".
bool no_attr(int err) {
  return err == ENODATA || err == ERANGE || err == ENOTSUP;
}

}  // namespace

ssize_t guest_name_get(const char *path, void *buf, size_t cap) {
  ssize_t n = lgetxattr(path, kGuestName, buf, cap);
  if (n >= 0) return n;
  return no_attr(errno) ? 0 : -1;
}

int guest_name_set(int fd, const void *value, size_t len) {
  return fsetxattr(fd, kGuestName, value, len, 0);
}

void start_writeback(int fd, uint64_t offset, uint64_t len) {
  sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

void device_model(char out[64]) {
  out[0] = '\0';
  if (FILE *f = std::fopen(kModelFile, "re")) {
    char line[256];
    if (std::fgets(line, sizeof line, f)) {
      char *start = line;
      while (*start && is_trimmed(*start)) ++start;
      size_t len = std::strlen(start);
      while (len > 0 && is_trimmed(start[len - 1])) --len;
      if (len > 63) len = 63;
      std::memcpy(out, start, len);
      out[len] = '\0';
    }
    std::fclose(f);
  }
  if (out[0] == '\0') std::strcpy(out, "unknown");
}

namespace {

// Copies `size` bytes from `in` to `out`, in the kernel where the file
// systems allow it. 0 when all were copied, kChanged when the source ended
// early, -1 on failure.
int copy_data(int in, int out, off_t size) {
  off_t done = 0;
  bool kernel = true;
  while (done < size) {
    size_t want = static_cast<size_t>(size - done);
    if (want > (1u << 30)) want = 1u << 30;
    if (kernel) {
      ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF && errno != EPERM && errno != ETXTBSY)
        return -1;
      kernel = false;  // refused, or copied nothing: go on with read and write
      continue;
    }
    char buf[65536];
    if (want > sizeof buf) want = sizeof buf;
    ssize_t n = read(in, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return kChanged;
    if (write_all(out, buf, static_cast<size_t>(n)) != 0) return -1;
    done += n;
  }
  return 0;
}

// The change time is compared as well: it moves on every write even where
// the modification time was set back.
bool same_version(const struct stat &a, const struct stat &b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The version of each source entry that was copied, in the order of the
// walk, so that the tree can be walked again and compared when the copy is
// done.
using seen_list = std::vector<struct stat>;

// Notes the version of an entry that is copied; false (errno ENOMEM) when
// there is no memory for it, which fails the copy like any other error.
bool note(seen_list &seen, const struct stat &st) {
  try {
    seen.push_back(st);
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

bool same_entry(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         same_version(a, b);
}

// Gives a copied file or folder the source's mode, attribute and times.
int copy_meta(int src, int dst, const struct stat &st) {
  char attr[kMaxAttr];
  ssize_t a = fgetxattr(src, kGuestName, attr, sizeof attr);
  if (a < 0 && !no_attr(errno)) return -1;
  if (a >= 0 && guest_name_set(dst, attr, static_cast<size_t>(a)) != 0) return -1;
  if (fchmod(dst, st.st_mode & 07777) != 0) return -1;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return futimens(dst, times);
}

// A source entry that vanished between the listing and its use means the
// tree changed during the copy.
int source_gone_or_fail() {
  return errno == ENOENT ? kChanged : -1;
}

int copy_file_at(int sdir, int ddir, const char *name, seen_list &seen) {
  int in = openat(sdir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return errno == ELOOP ? kChanged : source_gone_or_fail();
  errno_keeper e;
  struct stat before, after;
  int out = -1, r = -1;
  if (fstat(in, &before) != 0) {
    e.keep();
  } else if (!S_ISREG(before.st_mode)) {
    r = kChanged;
  } else if ((out = openat(ddir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           0600)) < 0) {
    e.keep();
  } else if (!note(seen, before)) {
    e.keep();
  } else {
    r = copy_data(in, out, before.st_size);
    if (r == 0 && (copy_meta(in, out, before) != 0 || fstat(in, &after) != 0)) r = -1;
    if (r < 0)
      e.keep();
    else if (r == 0 && !same_version(before, after))
      r = kChanged;
  }
  if (out >= 0 && close(out) != 0 && r == 0) {
    e.keep();
    r = -1;
  }
  close(in);
  return r < 0 ? e.fail() : r;
}

int copy_link_at(int sdir, int ddir, const char *name, const struct stat &st, seen_list &seen) {
  char target[4096];
  ssize_t n = readlinkat(sdir, name, target, sizeof target);
  if (n < 0) return source_gone_or_fail();
  if (static_cast<size_t>(n) >= sizeof target || n != st.st_size) return kChanged;
  target[n] = '\0';
  if (!note(seen, st) || symlinkat(target, ddir, name) != 0) return -1;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return utimensat(ddir, name, times, AT_SYMLINK_NOFOLLOW);
}

int copy_dir(int sfd, int dfd, seen_list &seen);

int copy_subdir_at(int sdir, int ddir, const char *name, seen_list &seen) {
  int s = openat(sdir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (s < 0) return errno == ENOTDIR || errno == ELOOP ? kChanged : source_gone_or_fail();
  errno_keeper e;
  int d = -1, r = -1;
  struct stat st;
  if (fstat(s, &st) != 0 || mkdirat(ddir, name, 0700) != 0 ||
      (d = openat(ddir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) < 0 ||
      !note(seen, st)) {
    e.keep();
  } else {
    r = copy_dir(s, d, seen);
    if (r == 0 && copy_meta(s, d, st) != 0) r = -1;
    if (r < 0) e.keep();
  }
  if (d >= 0) close(d);
  close(s);
  return r < 0 ? e.fail() : r;
}

// Sockets, pipes and devices are not part of a save.
bool copied_kind(mode_t mode) {
  return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode);
}

int copy_entry(int sfd, int dfd, const char *name, seen_list &seen) {
  struct stat st;
  if (fstatat(sfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return source_gone_or_fail();
  if (S_ISDIR(st.st_mode)) return copy_subdir_at(sfd, dfd, name, seen);
  if (S_ISREG(st.st_mode)) return copy_file_at(sfd, dfd, name, seen);
  if (S_ISLNK(st.st_mode)) return copy_link_at(sfd, dfd, name, st, seen);
  return 0;
}

// Calls `each` with every name of the folder but "." and "..", in the order
// of the listing, until it returns non-zero; returns that, or -1 when the
// folder cannot be listed.
template <typename Fn>
int each_name(int fd, Fn each) {
  int listing = dup(fd);
  if (listing < 0) return -1;
  DIR *dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return -1;
  }
  rewinddir(dir);
  int r = 0;
  errno = 0;
  while (struct dirent *ent = readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if ((r = each(ent->d_name)) != 0) break;
    errno = 0;
  }
  if (r == 0 && errno != 0) r = -1;
  errno_keeper e;
  e.keep();
  closedir(dir);
  return r < 0 ? e.fail() : r;
}

int copy_dir(int sfd, int dfd, seen_list &seen) {
  return each_name(sfd, [&](const char *name) { return copy_entry(sfd, dfd, name, seen); });
}

// Walks the source again as the copy did: 0 when every entry is the
// version that was copied and nothing came or went, kChanged otherwise.
// A folder changes when an entry is added, removed or renamed in it, so
// comparing the folders settles which names there are.
int unchanged_dir(int sfd, const seen_list &seen, size_t &next) {
  return each_name(sfd, [&](const char *name) {
    struct stat st;
    if (fstatat(sfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return source_gone_or_fail();
    if (!copied_kind(st.st_mode)) return 0;
    if (next >= seen.size() || !same_entry(seen[next++], st)) return kChanged;
    if (!S_ISDIR(st.st_mode)) return 0;
    int sub = openat(sfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (sub < 0) return errno == ENOTDIR || errno == ELOOP ? kChanged : source_gone_or_fail();
    int r = unchanged_dir(sub, seen, next);
    errno_keeper e;
    e.keep();
    close(sub);
    return r < 0 ? e.fail() : r;
  });
}

// One attempt: -1, 0 or kChanged. `dest` exists and is empty.
int copy_once(int sfd, const char *dest) {
  int dfd = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return -1;
  struct stat st, now;
  seen_list seen;
  size_t next = 1;
  int r = fstat(sfd, &st) != 0 || !note(seen, st) ? -1 : copy_dir(sfd, dfd, seen);
  if (r == 0 && copy_meta(sfd, dfd, st) != 0) r = -1;
  if (r == 0) r = fstat(sfd, &now) != 0 ? -1 : same_entry(st, now) ? 0 : kChanged;
  if (r == 0) r = unchanged_dir(sfd, seen, next);
  if (r == 0 && next != seen.size()) r = kChanged;
  errno_keeper e;
  e.keep();
  close(dfd);
  return r < 0 ? e.fail() : r;
}

// Whether `src` still names the folder open at `sfd`: a commit may put a
// whole new folder in its place, and the one that was copied may then be
// emptied or removed.
int still_named(int sfd, const char *src) {
  struct stat open_st, named;
  if (fstat(sfd, &open_st) != 0) return -1;
  if (stat(src, &named) != 0) return errno == ENOENT ? kChanged : -1;
  return open_st.st_dev == named.st_dev && open_st.st_ino == named.st_ino ? 0 : kChanged;
}

}  // namespace

int copy_tree(const char *src, const char *dest) {
  errno_keeper e;
  int r = kChanged;
  for (int attempt = 0; attempt < kCopyTries && r == kChanged; ++attempt) {
    // Opened again for every try: a try that met a commit copies the
    // folder that is the save now, not the one it replaced.
    int sfd = open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sfd < 0) {
      e.keep();
      r = -1;
      break;
    }
    if (mkdir(dest, 0700) != 0) {  // refuses an existing dest before the first try
      e.keep();
      close(sfd);
      r = -1;
      break;
    }
    r = copy_once(sfd, dest);
    if (r == 0) r = still_named(sfd, src);
    if (r != 0) {
      e.keep();
      rm_tree(dest);
    }
    close(sfd);
  }
  if (r == kChanged) e.saved = EAGAIN;
  return r == 0 ? 0 : e.fail();
}

int exchange_paths(const char *a, const char *b) {
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int sync_fs(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = syncfs(fd);
  errno_keeper e;
  e.keep();
  close(fd);
  return r == 0 ? 0 : e.fail();
}

}  // namespace savesync
