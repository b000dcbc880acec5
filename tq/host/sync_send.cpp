// Sending saves: the sender thread, the flush, the send after the host has
// exited, and one send.
#include "tq/host/sync_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "tq/host/backups.h"
#include "tq/host/cloud_file.h"
#include "tq/host/sync_base.h"
#include "tq/host/sync_pull.h"

namespace savesync {

char g_save[kPathSize];
char g_title[24];
char g_cloud[kPathSize];
char g_root[kPathSize];
std::atomic<int> g_on{0};

// Made at their first use, which may come before this library's own
// initialisers have run (a host that starts its game from a constructor of
// its own), and never destroyed: the detached sender may still wait on them
// while the process exits, and destroying a condition variable with a
// waiter blocks.
std::mutex &g_mu() {
  static std::mutex &mu = *new std::mutex;
  return mu;
}
std::condition_variable &g_cv() {
  static std::condition_variable &cv = *new std::condition_variable;
  return cv;
}
uint64_t g_commits = 0;
uint64_t g_sent = 0;
bool g_busy = false;
int g_failed = 0;
bool g_want = false;
bool g_force = false;
std::atomic<int> told{0};

namespace {

using clock = std::chrono::steady_clock;

// The paths of one send.
struct send_paths {
  const char *save, *title, *cloud, *root;
  char out[kPathSize];      // S.sync-tmp/out
  char clone[kPathSize];    // S.sync-tmp/out/s
  char pack[kPathSize];     // S.sync-tmp/out/save.tqsync
  char fetched[kPathSize];  // S.sync-tmp/out/cloud.tqsync
  ss_info info;             // this device's save, from its pack
  cloud_version seen;       // the cloud file as it was fetched
};

bool make_out(send_paths &s) {
  bool fits = staging_path(s.save, "/out", s.out) && join(s.clone, s.out, "/s", "") &&
              join(s.pack, s.out, "/save.tqsync", "") &&
              join(s.fetched, s.out, "/cloud.tqsync", "");
  if (fits && rm_tree(s.out) == 0 && mkdirs(s.out) == 0) return true;
  std::fprintf(stderr, "[tq] [RED] save sync: cannot make %s (errno=%d)\n", s.out,
               fits ? errno : ENAMETOOLONG);
  return false;
}

// Clones each of the two save folders that holds a save.
bool clone_save(send_paths &s) {
  static const char *const suffix[2] = {"", "_device"};
  for (const char *sfx : suffix) {
    char from[kPathSize], to[kPathSize];
    if (!join(from, s.save, sfx, "") || !join(to, s.clone, sfx, "")) {
      std::fprintf(stderr, "[tq] [RED] save sync: cloning %s%s failed (errno=%d)\n", s.save, sfx,
                   ENAMETOOLONG);
      return false;
    }
    if (!holds_save(from)) continue;
    if (tq_fs_clone_committed(from, to) != 0) {
      std::fprintf(stderr, "[tq] [RED] save sync: cloning %s failed (errno=%d)\n", from, errno);
      return false;
    }
  }
  return true;
}

bool pack_clone(send_paths &s) {
  if (ss_pack(s.clone, s.title, s.pack, &s.info) == 0) return true;
  std::fprintf(stderr, "[tq] [RED] save sync: packing %s failed (errno=%d)\n", s.save, errno);
  return false;
}

int sending_later(const send_paths &s) {
  std::fprintf(stderr, "[tq] save sync: the cloud's save %s cannot be read now; sending later\n",
               s.cloud);
  return 0;
}

// True when the files at `a` and `b` are regular files (not links to
// one) that hold the same bytes. Opening never waits, so a FIFO there
// cannot hold the send.
bool same_bytes(const char *a, const char *b) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fa = open(a, flags), fb = open(b, flags);
  struct stat sa, sb;
  bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
              S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size == sb.st_size;
  static_assert(kTransfer % 2 == 0);
  auto *buf = same ? static_cast<char *>(std::malloc(kTransfer)) : nullptr;
  same = buf != nullptr;
  for (off_t at = 0; same && at < sa.st_size;) {
    ssize_t n = pread(fa, buf, kTransfer / 2, at);
    same = n > 0 && pread(fb, buf + kTransfer / 2, static_cast<size_t>(n), at) == n &&
           std::memcmp(buf, buf + kTransfer / 2, static_cast<size_t>(n)) == 0;
    at += n;
  }
  std::free(buf);
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// A send that kept this very file and ended before its store (the host
// that made it ended) left it in the newest "cloud" backup: that copy is
// the one kept, rather than a second one among the ten.
bool kept_already(const send_paths &s, char backup[kPathSize]) {
  char kept[kPathSize + 16];
  char **names = nullptr;
  size_t count = 0;
  bool found = newest_backup(s.save, "cloud", backup) && names_of(backup, &names, &count) == 0;
  found =
      found && count == 1 && std::strcmp(names[0], "save.tqsync") == 0 &&
      std::snprintf(kept, sizeof kept, "%s/save.tqsync", backup) < static_cast<int>(sizeof kept) &&
      same_bytes(kept, s.fetched) && unlink(s.fetched) == 0;
  if (names) free_names(names, count);
  if (!found) backup[0] = '\0';
  return found;
}

// Moves the fetched damaged copy into a "cloud" backup; `reused` tells
// that an earlier send's backup holds it.
bool keep_damaged(const send_paths &s, char backup[kPathSize], bool *reused) {
  char kept[kPathSize + 16];
  int err = 0;
  *reused = kept_already(s, backup);
  if (*reused) {
    // nothing to move
  } else if (new_backup_dir(s.save, "cloud", backup) != 0) {
    err = errno;
  } else if (std::snprintf(kept, sizeof kept, "%s/save.tqsync", backup) >=
             static_cast<int>(kPathSize + 15)) {
    err = ENAMETOOLONG;
  } else if (rename(s.fetched, kept) != 0) {
    err = errno;
  } else {
    sync_parent(kept);
    sync_parent(backup);
  }
  if (err == 0) {
    std::fprintf(stderr,
                 "[tq] [RED] save sync: the cloud's save %s is damaged; this device's replaces it, "
                 "and the damaged file is kept in %s\n",
                 s.cloud, backup);
    return true;
  }
  if (backup[0]) rmdir(backup);  // a backup that holds nothing is not kept
  std::fprintf(stderr,
               "[tq] [RED] save sync: cannot keep the cloud's damaged save before replacing it "
               "(errno=%d); not sent\n",
               err);
  return false;
}

int refuse(const ss_info &cloud) {
  if (told.exchange(1) == 0) {
    char saved[32], device[64];
    when(cloud.saved, saved);
    shown(cloud.device, device);
    std::fprintf(stderr,
                 "[tq] save sync: not sent: the cloud's save (from %s, saved %s) changed since "
                 "this device's last sync, and so did this one; the next start decides between "
                 "the two\n",
                 device, saved);
  }
  return 0;
}

int store(const send_paths &s) {
  bool dirs = make_cloud_dirs(s.root, s.cloud) == 0;
  // Another device may have stored its save since the fetch: that one is
  // compared at the next send, not replaced unseen.
  cloud_version now;
  if (dirs && (!version_of(s.cloud, &now) || !same_version(now, s.seen))) {
    std::fprintf(stderr,
                 "[tq] save sync: the cloud's save %s changed while this device's was being "
                 "sent; sending later\n",
                 s.cloud);
    return 0;
  }
  if (!dirs || front_save_sync_store(s.pack, s.cloud) != 1) {
    std::fprintf(stderr, "[tq] [RED] save sync: sending to %s failed (errno=%d)\n", s.cloud, errno);
    return 0;
  }
  write_base(s.save, s.info.hash);
  char saved[32];
  when(s.info.saved, saved);
  std::fprintf(stderr, "[tq] save sync: sent: %d files, saved %s, to %s\n",
               static_cast<int>(s.info.files), saved, s.cloud);
  return 1;
}

// After a failed store the damaged cloud file may still be in place, as it
// was fetched: its copy in the backup is then not the only one, and a send
// that fails again and again must not fill the backups with copies of it
// until the real ones are pruned.
bool drop_unused_backup(const send_paths &s, const char *backup) {
  cloud_version now;
  if (!version_of(s.cloud, &now) || !same_version(now, s.seen) || rm_tree(backup) != 0)
    return false;
  std::fprintf(stderr,
               "[tq] save sync: the cloud's damaged save is still in place; its copy in %s is "
               "removed\n",
               backup);
  return true;
}

// Compares the packed save with the base and the cloud's save, then stores
// it when it may replace what the cloud holds.
int compare_and_store(send_paths &s, bool force) {
  char base[33];
  read_base(s.save, base);
  if (s.info.files == 0 || (!force && std::strcmp(s.info.hash, base) == 0)) return 1;
  int fetched = fetch_cloud(s.root, s.cloud, s.fetched, &s.seen);
  if (fetched < 0) return sending_later(s);
  if (fetched == 1) {
    ss_info cloud;
    if (ss_read(s.fetched, nullptr, &cloud) != 0) {
      // Only a pack that is known to be damaged is replaced; one of a newer
      // format, or one that could not be read through, waits.
      if (errno != EBADMSG) return sending_later(s);
      // The backup joins the ones kept, and the oldest may go, only once it
      // is known to stay.
      char backup[kPathSize] = "";
      bool reused = false;
      if (!keep_damaged(s, backup, &reused)) return 0;
      int r = store(s);
      // A backup that this send did not make is never its to remove.
      if (r == 0 && !reused && drop_unused_backup(s, backup)) return 0;
      prune_backups(s.save, "cloud", backup);
      return r;
    } else if (std::strcmp(cloud.hash, s.info.hash) == 0) {
      write_base(s.save, s.info.hash);
      return 1;
    } else if (cloud.files > 0 && std::strcmp(cloud.hash, base) != 0) {
      return refuse(cloud);
    }
  }
  return store(s);
}

void remove_out(const send_paths &s) {
  char staging[kPathSize];
  rm_tree(s.out);
  if (staging_path(s.save, "", staging)) rmdir(staging);  // only when nothing else is in it
}

// Waits until a send is due; returns with g_mu held and the send's commit
// count taken.
uint64_t wait_for_send(std::unique_lock<std::mutex> &lock) {
  g_cv().wait(lock, [] { return g_commits != g_sent || g_want; });
  uint64_t count = g_commits;
  auto deadline = clock::now() + std::chrono::seconds(kDebounceSeconds);
  while (!g_want) {
    if (g_commits != count) {
      count = g_commits;
      deadline = clock::now() + std::chrono::seconds(kDebounceSeconds);
    } else if (g_cv().wait_until(lock, deadline) == std::cv_status::timeout && g_commits == count &&
               !g_want) {
      break;
    }
  }
  return g_commits;
}

}  // namespace

int send_save(const char *save, const char *title, const char *cloud, const char *root,
              bool force) {
  if (pull_unfinished(save)) {
    std::fputs(
        "[tq] [RED] save sync: a bring-in of the cloud's save has not finished: the save folders "
        "are not sent until the next start puts them back\n",
        stderr);
    return 0;
  }
  send_paths s{save, title, cloud, root, {}, {}, {}, {}, {}, {}};
  int r = 0;
  if (make_out(s)) {
    if (clone_save(s) && pack_clone(s)) r = compare_and_store(s, force);
    remove_out(s);
  }
  return r;
}

void sender() {
  std::unique_lock<std::mutex> lock(g_mu());
  for (;;) {
    uint64_t count = wait_for_send(lock);
    bool force = g_force;
    g_want = false;
    g_busy = true;
    lock.unlock();
    int r = send_save(g_save, g_title, g_cloud, g_root, force);
    lock.lock();
    g_busy = false;
    g_sent = count;
    g_failed = r == 1 ? 0 : 1;
    if (r == 1 && force) g_force = false;
    g_cv().notify_all();
  }
}

bool start_sender(const sync_target &t) {
  std::memcpy(g_save, t.save, sizeof g_save);
  std::memcpy(g_title, t.title, sizeof g_title);
  std::memcpy(g_cloud, t.cloud, sizeof g_cloud);
  std::memcpy(g_root, t.root, sizeof g_root);
  g_failed = t.failed;
  g_want = t.want;
  g_force = t.force;
  try {
    std::thread(sender).detach();
  } catch (const std::exception &) {  // refused by the system, or no memory for it
    std::fprintf(stderr,
                 "[tq] [RED] save sync: cannot start the sender: saves are not sent this "
                 "session\n");
    return false;
  }
  g_on.store(1, std::memory_order_release);
  return true;
}

}  // namespace savesync

using namespace savesync;

extern "C" void save_sync_committed(void) {
  if (g_on.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(g_mu());
  ++g_commits;
  g_cv().notify_all();
}

extern "C" int save_sync_flush(int ms) {
  if (g_on.load(std::memory_order_acquire) == 0) return 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  std::unique_lock<std::mutex> lock(g_mu());
  if (g_commits != g_sent || g_failed || g_busy) {
    g_want = true;  // at once, and again after a send that is running now
    g_cv().notify_all();
  }
  while (g_want || g_busy || g_commits != g_sent) {
    // Commits that came in after the last send ended are sent at once too,
    // rather than after the sender's pause.
    if (!g_want && !g_busy) {
      g_want = true;
      g_cv().notify_all();
    }
    if (g_cv().wait_until(lock, deadline) == std::cv_status::timeout &&
        (g_want || g_busy || g_commits != g_sent))
      return 0;
  }
  return g_commits == g_sent && g_failed == 0 ? 1 : 0;
}

extern "C" int save_sync_after_exit(const char *save, const char *title) {
  if (!save || !*save) return 1;
  char folder[kPathSize], cloud[kPathSize], root[kPathSize];
  if (!cloud_file(title, cloud, root)) return 1;
  if (!save_folder(save, folder)) {
    std::fprintf(stderr, "[tq] [RED] save sync: cannot make %s.sync-tmp/out (errno=%d)\n", save,
                 ENAMETOOLONG);
    return 0;
  }
  return send_save(folder, title, cloud, root, false);
}
