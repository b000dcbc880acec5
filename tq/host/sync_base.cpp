// The sync base record, the decision rules and the player's choice.
#include "tq/host/sync_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tq/host/save_pack.h"

namespace savesync {

namespace {

// The text of a base file, with the hash put in for %s; read_base skips the comment line because
// base_line accepts only lines that begin with "base" and a tab.
constexpr char kBaseFormat[] =
    "# save sync (tq/host/save_sync): the save last known to be the same here and in the "
    "cloud\nbase\t%s\n";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A piece of a base file line that sets the base: "base", a tab and exactly
// 32 digits (no 33rd digit after them).
bool base_line(const char *piece, char out[33]) {
  if (std::strncmp(piece, "base\t", 5) != 0) return false;
  const char *digits = piece + 5;
  for (int i = 0; i < 32; ++i) {
    if (!is_hex_digit(digits[i])) return false;
  }
  // The character after the 32 digits may be a newline or the terminator, but not a 33rd digit;
  // the digit loop also stops at a terminator, since '\0' is not a digit.
  if (is_hex_digit(digits[32])) return false;
  std::memcpy(out, digits, 32);
  out[32] = '\0';
  return true;
}

int write_temp(const char *tmp, const char *hash) {
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char text[256];
  int n = std::snprintf(text, sizeof text, kBaseFormat, hash);
  // fsync runs before the caller's rename, so the new content is on disk before it becomes the
  // base.
  int r = write_all(fd, text, static_cast<size_t>(n)) == 0 && fsync(fd) == 0 ? 0 : -1;
  // errno from a failed write or fsync is kept so that close cannot overwrite it.
  int saved = errno;
  if (close(fd) != 0 && r == 0) return -1;
  errno = saved;
  return r;
}

}  // namespace

bool is_hash(const char *s) {
  for (int i = 0; i < 32; ++i) {
    if (!is_hex_digit(s[i])) return false;
  }
  return s[32] == '\0';
}

void read_base(const char *save, char out[33]) {
  // Cleared first so that every early return leaves "".
  out[0] = '\0';
  char path[kPathSize];
  if (!join(path, save, ".sync", "")) return;
  // Opened without waiting, and read only when it is a regular file: a FIFO
  // or a device in its place must not hold the start up.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // On success fdopen takes over fd, and fclose closes it; otherwise it is closed here.
  FILE *f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
  if (!f) {
    close(fd);
    return;
  }
  char piece[128];
  while (std::fgets(piece, sizeof piece, f)) base_line(piece, out);
  std::fclose(f);
}

int write_base(const char *save, const char *hash) {
  char path[kPathSize], tmp[kPathSize];
  // ENAMETOOLONG is what gets reported when either path does not fit.
  int r = -1, err = ENAMETOOLONG;
  if (join(path, save, ".sync", "") && join(tmp, path, ".tmp", "")) {
    r = write_temp(tmp, hash) == 0 && rename(tmp, path) == 0 ? 0 : -1;
    // errno is taken before unlink or sync_parent can change it.
    err = errno;
    if (r != 0) {
      unlink(tmp);
    } else {
      // Syncing the folder makes the rename itself durable; a failure here is not reported.
      sync_parent(path);
    }
  }
  if (r != 0) {
    std::fprintf(stderr,
                 "[tq] [RED] save sync: cannot write %s.sync (errno=%d): the next start compares "
                 "with the sync before\n",
                 save, err);
    errno = err;
  }
  return r;
}

choice parse_choice(const char *value) {
  choice c;
  if (!value || !*value) return c;
  if (std::strcmp(value, "ask") == 0) {
    c.kind = choice_kind::ask;
  } else if (std::strcmp(value, "offline") == 0) {
    c.kind = choice_kind::offline;
  } else if (std::strncmp(value, "cloud:", 6) == 0 && is_hash(value + 6)) {
    c.kind = choice_kind::cloud;
    // 33 bytes include the terminator, which is_hash has checked at position 32.
    std::memcpy(c.hash, value + 6, 33);
  } else if (std::strcmp(value, "local:none") == 0) {
    c.kind = choice_kind::local;
  } else if (std::strncmp(value, "local:", 6) == 0 && is_hash(value + 6)) {
    c.kind = choice_kind::local;
    std::memcpy(c.hash, value + 6, 33);
  } else {
    std::fprintf(stderr,
                 "[tq] [RED] save sync: TQ_SAVE_SYNC_CHOICE=%s is not a choice (ask, cloud:<hash>, "
                 "local:<hash>, local:none, offline): ignored, the newer save wins\n",
                 value);
  }
  return c;
}

}  // namespace savesync

extern "C" int ss_decide(const char *local, const char *base, const char *cloud,
                         int64_t local_saved, int64_t cloud_saved, int ask, int *both_changed) {
  *both_changed = 0;
  // Checked in order: no cloud save, equal saves, no local save, then whichever side still matches
  // the base. For example, base = local and cloud different means only the cloud changed, so the
  // cloud's save comes in.
  if (!*cloud) return *local ? SS_SEND : SS_NOTHING;
  if (std::strcmp(local, cloud) == 0) return SS_NOTHING;
  if (!*local) return SS_BRING_IN;
  if (*base && std::strcmp(base, local) == 0) return SS_BRING_IN;
  if (*base && std::strcmp(base, cloud) == 0) return SS_SEND;
  *both_changed = 1;
  if (ask) return SS_UNDECIDED;
  // The cloud must be strictly newer; equal times send this device's save.
  return cloud_saved > local_saved ? SS_BRING_IN : SS_SEND;
}
