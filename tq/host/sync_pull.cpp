// Bringing an unpacked cloud save in, with the journal that lets a pull
// that failed or was cut short be undone.
#include "tq/host/sync_pull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tq/host/backups.h"
#include "tq/host/sync_platform.h"

namespace savesync {

namespace {

constexpr const char *kRoots[2] = {"save", "save_device"};
constexpr const char *kRootSuffix[2] = {"", "_device"};
constexpr size_t kJournalMax = 4096;

enum step : char { kNoStep = '-', kSwap = 'x', kMoveIn = 'i', kMoveOut = 'o' };

struct folder_id {
  unsigned long long dev = 0, ino = 0;
};

// The identity of what is at `path`, a link not followed; false when
// nothing is there.
bool id_of(const char *path, folder_id *id) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

bool is_at(const char *path, const folder_id &id) {
  folder_id now;
  return path[0] && id_of(path, &now) && now.dev == id.dev && now.ino == id.ino;
}

struct root_step {
  char kind = kNoStep;
  bool held = false;  // this device's folder held a save, or a non-folder stood there
  folder_id incoming_id, live_id;
  char live[kPathSize] = {};      // S or S_device
  char incoming[kPathSize] = {};  // S.sync-tmp/in/<root>
  char kept[kPathSize] = {};      // <backup>/<root>; "" without a backup
};

struct journal {
  root_step roots[2];
  char backup[kPathSize] = {};
  char path[kPathSize] = {};  // S.sync-tmp/in.journal
};

int fail(int err) {
  errno = err;
  return -1;
}

// Removes the unpacked copy after a failure, keeping the failure's errno.
int discard(const char *in) {
  int saved = errno;
  rm_tree(in);
  errno = saved;
  return -1;
}

int root_paths(const char *save, journal &j) {
  char in[kPathSize];
  if (!staging_path(save, "/in", in) || !staging_path(save, "/in.journal", j.path))
    return fail(ENAMETOOLONG);
  for (int i = 0; i < 2; ++i) {
    root_step &r = j.roots[i];
    if (!join(r.live, save, kRootSuffix[i], "") || !join(r.incoming, in, "/", kRoots[i]))
      return fail(ENAMETOOLONG);
  }
  return 0;
}

int kept_paths(journal &j) {
  for (int i = 0; i < 2; ++i) {
    j.roots[i].kept[0] = '\0';
    if (j.backup[0] && !join(j.roots[i].kept, j.backup, "/", kRoots[i])) return fail(ENAMETOOLONG);
  }
  return 0;
}

// Decides the step of one root. The save folder S itself never goes away:
// when the cloud's save has nothing under "save", an empty folder takes the
// place of this device's.
// Whether this device's folder holds a save is read as the scan reads it,
// through a link. Whatever stands in the folder's place is moved as it is
// (a link stays a link); anything that is not a folder, moved aside by the
// cloud's folder coming in, is kept in the backup like a save.
int plan_root(root_step &r, bool main_root) {
  struct stat st;
  bool live = lstat(r.live, &st) == 0;
  if (!live && errno != ENOENT) return -1;
  bool saved_here = live && holds_save(r.live);
  r.held = saved_here || (live && !S_ISDIR(st.st_mode));
  bool in = id_of(r.incoming, &r.incoming_id);
  if (!in && saved_here && main_root) {
    if (mkdir(r.incoming, 0755) != 0 || !id_of(r.incoming, &r.incoming_id)) return -1;
    in = true;
  }
  if (live && !id_of(r.live, &r.live_id)) return -1;
  r.kind = in && live ? kSwap : in ? kMoveIn : saved_here ? kMoveOut : kNoStep;
  return 0;
}

bool needs_backup(const journal &j) {
  for (const root_step &r : j.roots) {
    if ((r.kind == kSwap && r.held) || r.kind == kMoveOut) return true;
  }
  return false;
}

int write_text(const char *path, const char *text, size_t len) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int r = write_all(fd, text, len) == 0 && fsync(fd) == 0 ? 0 : -1;
  int saved = errno;
  if (close(fd) != 0 && r == 0) return -1;
  errno = saved;
  return r;
}

// Publishes the journal whole (temporary file, fsync, rename, fsync of the
// folder) before anything of the save moves.
int write_journal(const journal &j) {
  char text[kJournalMax], tmp[kPathSize];
  size_t n = 0;
  for (int i = 0; i < 2; ++i) {
    const root_step &r = j.roots[i];
    n += static_cast<size_t>(
        std::snprintf(text + n, sizeof text - n, "%s\t%c\t%llu:%llu\t%llu:%llu\n", kRoots[i],
                      r.kind, r.incoming_id.dev, r.incoming_id.ino, r.live_id.dev, r.live_id.ino));
  }
  int last = std::snprintf(text + n, sizeof text - n, "backup\t%s\n", j.backup);
  if (last < 0 || n + static_cast<size_t>(last) >= sizeof text || !join(tmp, j.path, ".tmp", ""))
    return fail(ENAMETOOLONG);
  n += static_cast<size_t>(last);
  if (write_text(tmp, text, n) != 0 || rename(tmp, j.path) != 0) return discard(tmp);
  sync_parent(j.path);
  return 0;
}

// Parses a journal's text into `j`; false when it is malformed.
bool parse_journal(const char *text, size_t len, journal &j) {
  const char *p = text;
  for (int i = 0; i < 2; ++i) {
    root_step &r = j.roots[i];
    char name[16];
    int used = 0;
    if (std::sscanf(p, "%15[a-z_]\t%c\t%llu:%llu\t%llu:%llu%n", name, &r.kind, &r.incoming_id.dev,
                    &r.incoming_id.ino, &r.live_id.dev, &r.live_id.ino, &used) != 6 ||
        std::strcmp(name, kRoots[i]) != 0 || p[used] != '\n' || !std::strchr("-xio", r.kind))
      return false;
    p += used + 1;
  }
  size_t rest = len - static_cast<size_t>(p - text);
  if (rest < 8 || std::strncmp(p, "backup\t", 7) != 0 || text[len - 1] != '\n' ||
      rest - 8 >= kPathSize)
    return false;
  std::memcpy(j.backup, p + 7, rest - 8);
  j.backup[rest - 8] = '\0';
  return std::strlen(j.backup) == rest - 8;
}

// 1 with `j` filled, 0 when there is no journal, -1 when it cannot be read
// or is malformed.
int read_journal(const char *save, journal &j) {
  if (root_paths(save, j) != 0) return -1;
  int fd = open(j.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // No staging folder, or a file in its place: no journal.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  // A journal is only ever published as a regular file: anything else
  // there (a FIFO, which would hold the start for ever, or a folder) was
  // not written by a pull, which moves nothing before its journal is in
  // place, so there is nothing to undo.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  char text[kJournalMax];
  size_t len = 0;
  ssize_t n;
  while (len < sizeof text - 1 &&
         ((n = read(fd, text + len, sizeof text - 1 - len)) > 0 || (n < 0 && errno == EINTR)))
    len += n > 0 ? static_cast<size_t>(n) : 0;
  close(fd);
  text[len] = '\0';
  if (!parse_journal(text, len, j) || kept_paths(j) != 0) return fail(EBADMSG);
  return 1;
}

// Renames `from` to `to`, or swaps the two, and forces both folders that
// hold them to stable storage.
int move(const char *from, const char *to, bool swap) {
  if ((swap ? exchange_paths(from, to) : rename(from, to)) != 0) return -1;
  sync_parent(from);
  sync_parent(to);
  return 0;
}

// Puts this device's folder of one root back in place.
int undo(const root_step &r) {
  switch (r.kind) {
    case kSwap:
      if (is_at(r.live, r.live_id)) return 0;
      if (is_at(r.incoming, r.live_id)) return move(r.incoming, r.live, true);
      if (is_at(r.kept, r.live_id)) return move(r.kept, r.live, true);
      return fail(ENOENT);  // this device's folder is not where the journal says
    case kMoveIn:
      return is_at(r.live, r.incoming_id) ? move(r.live, r.incoming, false) : 0;
    case kMoveOut:
      if (is_at(r.live, r.live_id)) return 0;
      return is_at(r.kept, r.live_id) ? move(r.kept, r.live, false) : fail(ENOENT);
    default:
      return 0;
  }
}

// The mark S.sync-tmp/in.played says that a session may have played on the
// cloud's folders of a pull being undone. Once the "cloud" backup that
// keeps them is made, the mark names it (its path and a line feed), so
// that a try cut short leaves the next one to put the other root into the
// same backup. True when the mark is there; `keep` receives the backup it
// names when that is still a "cloud" backup folder of this save.
bool read_mark(const char *save, const char *played, char keep[kPathSize]) {
  struct stat st;
  if (lstat(played, &st) != 0) return false;
  char text[kPathSize + 1], folder[kPathSize];
  int fd = S_ISREG(st.st_mode) ? open(played, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  // A mark cut short while it was written has no line feed at its end.
  if (n < 2 || text[n - 1] != '\n' || !join(folder, save, "-backups/", "")) return true;
  text[n - 1] = '\0';
  size_t len = std::strlen(folder);
  if (std::strlen(text) == static_cast<size_t>(n - 1) && std::strncmp(text, folder, len) == 0 &&
      is_backup(text + len, "cloud") && lstat(text, &st) == 0 && S_ISDIR(st.st_mode))
    std::strcpy(keep, text);
  return true;
}

// Takes the cloud's folder of one root out of the way once this device's
// is back. Without `keep` it goes back into the staging folder (from the
// local backup it is removed). With `keep` it goes into a "cloud" backup,
// made on first need and named in the mark `played`, whose path `keep`
// receives: a session may have played on it since.
int set_aside(const char *save, const root_step &r, char *keep, const char *played) {
  const char *at = is_at(r.kept, r.incoming_id)       ? r.kept
                   : is_at(r.incoming, r.incoming_id) ? r.incoming
                                                      : nullptr;
  if (!at) return 0;
  if (!keep) return at == r.kept ? rm_tree(at) : 0;
  if (!keep[0]) {
    if (new_backup_dir(save, "cloud", keep) != 0) return -1;
    char line[kPathSize + 1];
    std::snprintf(line, sizeof line, "%s\n", keep);
    if (write_text(played, line, std::strlen(line)) != 0) return -1;
  }
  char to[kPathSize];
  if (!join(to, keep, "", std::strrchr(r.incoming, '/'))) return fail(ENAMETOOLONG);
  return move(at, to, false);
}

// Moves the incoming folder into place, and this device's folder aside.
int publish(const root_step &r) {
  switch (r.kind) {
    case kSwap:
      return move(r.incoming, r.live, true);
    case kMoveIn:
      return move(r.incoming, r.live, false);
    case kMoveOut:
      return move(r.live, r.kept, false);
    default:
      return 0;
  }
}

// Moves this device's swapped-out folder into the backup.
int keep(const root_step &r) {
  return r.kind == kSwap && r.held ? move(r.incoming, r.kept, false) : 0;
}

int take_effect(const journal &j) {
  for (const root_step &r : j.roots) {
    if (publish(r) != 0) return -1;
  }
  for (const root_step &r : j.roots) {
    if (keep(r) != 0) return -1;
  }
  if (j.backup[0]) sync_parent(j.backup);
  if (unlink(j.path) != 0) return -1;
  sync_parent(j.path);
  return 0;
}

int unpack(const char *pack, const char *in, ss_info *info) {
  if (rm_tree(in) != 0 || mkdirs(in) != 0 || ss_read(pack, in, info) != 0 || sync_fs(in) != 0)
    return discard(in);
  return 0;
}

// Plans both roots, makes the backup when one is needed and writes the
// journal. On failure nothing of the save has moved and no backup stays.
int prepare(const char *save, journal &j) {
  if (plan_root(j.roots[0], true) != 0 || plan_root(j.roots[1], false) != 0) return -1;
  if (needs_backup(j) && new_backup_dir(save, "local", j.backup) != 0) return -1;
  if (kept_paths(j) == 0 && write_journal(j) == 0) return 0;
  int saved = errno;
  if (j.backup[0]) rmdir(j.backup);
  errno = saved;
  return -1;
}

}  // namespace

bool save_folder(const char *save, char out[kPathSize]) {
  if (!save || !*save || !join(out, save, "", "")) return false;
  size_t len = std::strlen(out);
  while (len > 1 && out[len - 1] == '/') out[--len] = '\0';
  return true;
}

bool staging_path(const char *save, const char *leaf, char out[kPathSize]) {
  return join(out, save, ".sync-tmp", leaf);
}

int pull(const char *save, const char *pack, ss_info *info, char backup[kPathSize]) {
  backup[0] = '\0';
  journal j;
  char in[kPathSize];
  if (!staging_path(save, "/in", in) || root_paths(save, j) != 0) return fail(ENAMETOOLONG);
  if (unpack(pack, in, info) != 0) return -1;
  if (prepare(save, j) != 0) return discard(in);
  if (take_effect(j) != 0) {
    int saved = errno;
    // When even the way back fails, the journal and the staging folder stay
    // for the next start.
    int undone = roll_back(save, nullptr) == 0;
    if (undone) rm_tree(in);
    errno = saved;
    return undone ? -1 : -2;
  }
  rm_tree(in);
  // Only a backup that holds this device's save joins the ones kept, and
  // may push the oldest out.
  if (j.backup[0]) prune_backups(save, "local", j.backup);
  std::strcpy(backup, j.backup);
  return 0;
}

bool pull_unfinished(const char *save) {
  char path[kPathSize];
  struct stat st;
  if (!staging_path(save, "/in.journal", path)) return true;
  return lstat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

int roll_back(const char *save, char *keep) {
  journal j;
  int r = read_journal(save, j);
  if (r <= 0) return r;
  // Only a cloud's folder that was in place may have been played on; one
  // that never got there is a copy of the cloud file, which is still there.
  bool was_in_place = false;
  for (const root_step &step : j.roots)
    was_in_place |= step.kind != kNoStep && is_at(step.live, step.incoming_id);
  // Once undone, the cloud's folder no longer shows that it was in place;
  // should keeping it then fail, a mark tells the next try.
  char played[kPathSize];
  if (!staging_path(save, "/in.played", played)) return fail(ENAMETOOLONG);
  if (keep && read_mark(save, played, keep)) {
    was_in_place = true;
  } else if (keep && was_in_place) {
    if (write_text(played, "", 0) != 0) return -1;
    sync_parent(played);
  }
  int err = 0;
  for (int i = 1; i >= 0; --i) {
    if (undo(j.roots[i]) != 0) err = errno ? errno : EIO;
  }
  for (int i = 0; i < 2 && err == 0; ++i) {
    if (set_aside(save, j.roots[i], was_in_place ? keep : nullptr, played) != 0)
      err = errno ? errno : EIO;
  }
  // Only a "cloud" backup that holds what was played joins the ones kept,
  // and may push the oldest out; one that stayed empty goes again.
  if (keep && keep[0]) {
    if (err == 0)
      prune_backups(save, "cloud", keep);
    else if (rmdir(keep) == 0)
      keep[0] = '\0';
  }
  if (err != 0) return fail(err);
  if (j.backup[0]) rmdir(j.backup);  // only when the pull's backup is empty again
  if (unlink(played) != 0 && errno != ENOENT) return -1;
  if (unlink(j.path) != 0) return -1;
  sync_parent(j.path);
  return 0;
}

int clear_staging(const char *save, char kept[kPathSize]) {
  char staging[kPathSize];
  kept[0] = '\0';
  if (!staging_path(save, "", staging)) return fail(ENAMETOOLONG);
  if (roll_back(save, kept) != 0) return -1;
  return rm_tree(staging);
}

}  // namespace savesync
