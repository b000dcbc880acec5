// The start of a game: reconciling this device's save with the cloud's.
#include "tq/host/sync_start.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tq/host/backups.h"
#include "tq/host/cloud_file.h"
#include "tq/host/sync_base.h"
#include "tq/host/sync_platform.h"
#include "tq/host/sync_pull.h"

namespace savesync {

std::mutex g_mount_mu;
bool g_mounted = false;

namespace {

constexpr char kPlayingOn[] =
    "[tq] save sync: playing on with this device's save; it is not sent until it has been "
    "compared with the cloud's\n";
constexpr char kReason[] = "changed since the last sync";
constexpr char kConflictReason[] = "is the newer of two that both changed";
constexpr char kConflictSuffix[] = ", the newer of two that both changed";

// The working values of one start.
struct start {
  sync_target *t;
  const char *title;        // the title id as given
  char staging[kPathSize];  // S.sync-tmp
  char fetched[kPathSize];  // S.sync-tmp/in.tqsync
  ss_info local;            // this device's save
  ss_info cloud;            // the cloud's pack
  char base[33];
  choice pick;
  int fetch;  // 1 fetched, 0 no usable cloud save, -1 failed
  int outcome;
  bool conflict;   // the outcome comes from both having changed
  bool by_choice;  // the player's choice decided
};

void play_on(start &s) {
  std::fputs(kPlayingOn, stderr);
  s.t->failed = 1;
  s.fetch = -1;
  s.outcome = SS_NOTHING;
}

bool cloud_has_files(const start &s) {
  return s.fetch == 1 && s.cloud.files > 0;
}

// Clears the staging folder, saying where the cloud's save of a bring-in
// that had to be undone was kept. An undoing cut short is not told as
// done: part of that save may be in the backup, the rest still staged
// until a later start finishes and says so.
int clear_staging_told(const char *save) {
  char kept[kPathSize];
  int r = clear_staging(save, kept);
  int saved = errno;
  if (r == 0 && kept[0])
    std::fprintf(stderr,
                 "[tq] save sync: a bring-in of the cloud's save was undone; the save it had put "
                 "in place is kept in %s\n",
                 kept);
  errno = saved;
  return r;
}

// Makes a relative path one from the current working folder: the sender
// uses the paths recorded at the start later on, when the host may have
// changed its working folder. False when that does not fit.
bool from_working_folder(char path[kPathSize]) {
  if (!path[0] || path[0] == '/') return true;
  char cwd[kPathSize], full[kPathSize];
  if (!getcwd(cwd, sizeof cwd) || !join(full, cwd, "/", path)) return false;
  std::strcpy(path, full);
  return true;
}

// Save sync on, the staging folder fresh, this device's save scanned.
bool begin(start &s, const char *save, const char *title) {
  sync_target *t = s.t;
  if (!title || !save_folder(save, t->save) || !cloud_file(title, t->cloud, t->root) ||
      !from_working_folder(t->save) || !from_working_folder(t->cloud) ||
      !from_working_folder(t->root))
    return false;
  std::fprintf(stderr, "[tq] save sync: on: %s\n", t->cloud);
  bool fits =
      staging_path(t->save, "", s.staging) && staging_path(t->save, "/in.tqsync", s.fetched);
  if (!fits || clear_staging_told(t->save) != 0 || mkdirs(s.staging) != 0) {
    std::fprintf(stderr, "[tq] [RED] save sync: cannot make %s.sync-tmp (errno=%d): off\n", t->save,
                 fits ? errno : ENAMETOOLONG);
    return false;
  }
  if (ss_scan(t->save, &s.local) != 0) {
    std::fprintf(stderr,
                 "[tq] [RED] save sync: this device's save %s cannot be read (errno=%d): off\n",
                 t->save, errno);
    clear_staging_told(t->save);
    return false;
  }
  title_id(title, t->title);
  return true;
}

// Fetches and checks the cloud's pack. False when the game plays on with
// this device's save without comparing.
bool fetch_and_check(start &s) {
  s.fetch = fetch_cloud(s.t->root, s.t->cloud, s.fetched);
  if (s.fetch < 0) {
    play_on(s);
    return false;
  }
  if (s.fetch == 0 || ss_read(s.fetched, nullptr, &s.cloud) == 0) {
    if (s.fetch == 0 || strcasecmp(s.cloud.title, s.t->title) == 0) return true;
    char other[64];
    shown(s.cloud.title, other);
    std::fprintf(stderr, "[tq] [RED] save sync: the cloud's save %s is %s's, not %s's: not used\n",
                 s.t->cloud, other, s.title);
    play_on(s);
    return false;
  }
  if (errno != EBADMSG) {
    // A pack of a newer format, or one that could not be read through, is
    // left as it is.
    if (errno == EPROTONOSUPPORT)
      std::fprintf(stderr,
                   "[tq] [RED] save sync: the cloud's save %s is of a newer format: not used\n",
                   s.t->cloud);
    play_on(s);
    return false;
  }
  std::fprintf(stderr,
               "[tq] [RED] save sync: the cloud's save %s is damaged: playing on with this "
               "device's, which replaces it (the damaged file is kept)\n",
               s.t->cloud);
  s.fetch = 0;
  s.cloud = ss_info{};
  return true;
}

void decide(start &s) {
  choice_kind k = s.pick.kind;
  bool ask = k == choice_kind::ask || k == choice_kind::cloud || k == choice_kind::local;
  int both = 0;
  s.outcome =
      ss_decide(s.local.hash, s.base, s.cloud.hash, s.local.saved, s.cloud.saved, ask, &both);
  s.conflict = both != 0;
}

// The direction that a pending cloud or local choice decides, or the
// outcome of the decision when the choice does not apply.
int apply_choice(start &s) {
  choice_kind k = s.pick.kind;
  if ((k != choice_kind::cloud && k != choice_kind::local) || s.outcome == SS_NOTHING)
    return s.outcome;
  const char *now = cloud_has_files(s) ? s.cloud.hash : "none";
  const char *chosen = s.pick.hash[0] ? s.pick.hash : "none";
  if (std::strcmp(now, chosen) == 0) {
    s.by_choice = true;
    return k == choice_kind::cloud ? SS_BRING_IN : SS_SEND;
  }
  std::fprintf(stderr,
               "[tq] [RED] save sync: the cloud's save changed after the player chose (now %s): "
               "the choice is not used\n",
               now);
  return s.outcome;
}

void bring_in(start &s) {
  char backup[kPathSize];
  ss_info in;
  int pulled = pull(s.t->save, s.fetched, &in, backup);
  if (pulled != 0) {
    if (pulled == -2)
      std::fprintf(stderr,
                   "[tq] [RED] save sync: bringing the cloud's save in failed (errno=%d) and could "
                   "not be undone: the save folders are mixed until the next start puts this "
                   "device's save back and keeps the cloud's, as played, in a backup\n",
                   errno);
    else
      std::fprintf(stderr,
                   "[tq] [RED] save sync: bringing the cloud's save in failed (errno=%d): playing "
                   "on with this device's\n",
                   errno);
    s.t->failed = 1;
    return;
  }
  write_base(s.t->save, s.cloud.hash);
  char saved[32], device[64];
  when(s.cloud.saved, saved);
  shown(s.cloud.device, device);
  const char *suffix = s.by_choice ? ", the player's choice" : s.conflict ? kConflictSuffix : "";
  std::fprintf(stderr, "[tq] save sync: brought in the cloud's save (from %s, saved %s%s)%s%s\n",
               device, saved, suffix, backup[0] ? "; this device's is kept in " : "", backup);
}

// Unpacks the pack into the empty backup folder: in the staging folder
// first and then moved over the backup in one step, so a process that dies
// meanwhile leaves no backup that holds part of a save (the next start
// removes the staging folder). A backups folder on another file system
// (a link to one) is filled in place. 0, or -1 with errno set.
int unpack_into_backup(const char *pack, const char *staged, const char *backup) {
  ss_info unpacked;
  if (mkdirs(staged) == 0 && ss_read(pack, staged, &unpacked) == 0 && sync_fs(staged) == 0 &&
      rename(staged, backup) == 0)
    return 0;
  int err = errno;
  rm_tree(staged);
  errno = err;
  if (err != EXDEV) return -1;
  return ss_read(pack, backup, &unpacked) == 0 && sync_fs(backup) == 0 ? 0 : -1;
}

// Unpacks the cloud's save into a "cloud" backup before this device's save
// replaces it. False when it could not be kept (nothing is sent then).
bool keep_cloud(start &s, char backup[kPathSize]) {
  char staged[kPathSize];
  int err = 0;
  if (!staging_path(s.t->save, "/kept", staged)) {
    err = ENAMETOOLONG;
  } else if (new_backup_dir(s.t->save, "cloud", backup) != 0) {
    err = errno;
  } else if (unpack_into_backup(s.fetched, staged, backup) != 0) {
    err = errno;
    rm_tree(backup);  // a backup that failed to fill is not kept
    backup[0] = '\0';
  } else {
    sync_parent(backup);
    // Only a backup that holds the save joins the ones kept, and may push
    // the oldest out.
    prune_backups(s.t->save, "cloud", backup);
    write_base(s.t->save, s.cloud.hash);
    return true;
  }
  std::fprintf(stderr,
               "[tq] [RED] save sync: cannot keep the cloud's save before replacing it (errno=%d): "
               "not sent\n",
               err);
  s.t->failed = 1;
  return false;
}

void send_out(start &s) {
  char backup[kPathSize] = "";
  if (cloud_has_files(s) && std::strcmp(s.cloud.hash, s.base) != 0 && !keep_cloud(s, backup))
    return;
  bool absent = !cloud_has_files(s);
  const char *reason = absent        ? "is not in the cloud yet"
                       : s.by_choice ? "is the player's choice"
                       : s.conflict  ? kConflictReason
                                     : kReason;
  char saved[32];
  when(s.local.saved, saved);
  std::fprintf(stderr, "[tq] save sync: this device's save (saved %s) %s: it goes to the cloud\n",
               saved, reason);
  if (backup[0]) {
    char cloud_saved[32], device[64];
    when(s.cloud.saved, cloud_saved);
    shown(s.cloud.device, device);
    std::fprintf(stderr,
                 "[tq] save sync: the cloud's save it replaces (from %s, saved %s) is kept in %s\n",
                 device, cloud_saved, backup);
  }
  s.t->want = true;
  // The cloud has no usable save: this one goes even when it equals the base.
  s.t->force = absent;
}

void leave_both(start &s) {
  char cloud_saved[32], local_saved[32], device[64];
  when(s.cloud.saved, cloud_saved);
  when(s.local.saved, local_saved);
  shown(s.cloud.device, device);
  std::fprintf(stderr,
               "[tq] save sync: both changed: the cloud's save (from %s, saved %s) and this "
               "device's (saved %s); playing on with this device's, and neither replaces the other "
               "until the player chooses at the next start\n",
               device, cloud_saved, local_saved);
  s.t->failed = 1;
}

void nothing_to_do(start &s) {
  if (s.fetch == 1 && s.local.files > 0) {
    write_base(s.t->save, s.local.hash);
    std::fputs("[tq] save sync: in step with the cloud\n", stderr);
  } else if (s.fetch == 0) {
    std::fputs("[tq] save sync: no save here or in the cloud yet\n", stderr);
  }
}

void act(start &s) {
  switch (apply_choice(s)) {
    case SS_BRING_IN:
      bring_in(s);
      break;
    case SS_SEND:
      send_out(s);
      break;
    case SS_UNDECIDED:
      leave_both(s);
      break;
    default:
      nothing_to_do(s);
  }
}

}  // namespace

bool reconcile(const char *save, const char *title, sync_target *target) {
  *target = sync_target{};
  start s{};
  s.t = target;
  s.title = title;
  if (!begin(s, save, title)) return false;
  read_base(target->save, s.base);
  s.pick = parse_choice(std::getenv("TQ_SAVE_SYNC_CHOICE"));
  if (s.pick.kind == choice_kind::offline) {
    play_on(s);
    std::fputs(
        "[tq] save sync: the player chose to play with this device's save without the cloud's\n",
        stderr);
  } else if (fetch_and_check(s)) {
    decide(s);
    act(s);
  }
  clear_staging_told(target->save);
  return true;
}

}  // namespace savesync

using namespace savesync;

extern "C" void save_sync_mount(const char *save, const char *title) {
  std::lock_guard<std::mutex> lock(g_mount_mu);
  if (g_mounted) return;
  g_mounted = true;
  sync_target target;
  if (reconcile(save, title, &target)) start_sender(target);
}
