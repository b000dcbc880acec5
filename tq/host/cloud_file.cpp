// Locating the cloud file and fetching it within a time limit.
#include "tq/host/cloud_file.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "tq/host/save_pack.h"
#include "tq/host/save_sync.h"

namespace savesync {

namespace {

constexpr char kDriveRoot[] = "/Library/Mobile Documents/com~apple~CloudDocs";
constexpr char kDriveFolder[] = "/hollowen Saves";

void trim_slashes(char *path) {
  size_t len = std::strlen(path);
  while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
}

// The iCloud Drive root, or false with the message that says why it is not
// there.
bool drive_root(char root[kPathSize]) {
  const char *home = std::getenv("HOME");
  if (!join(root, home ? home : "", kDriveRoot, "")) return false;
  struct stat st;
  if (home && stat(root, &st) == 0) return true;
  int err = home ? errno : ENOENT;
  if (err == EPERM || err == EACCES) {
    std::fprintf(stderr,
                 "[tq] save sync: off: this app may not open iCloud Drive (System Settings > "
                 "Privacy & Security > Files and Folders)\n");
  } else {
    std::fprintf(stderr, "[tq] save sync: off: iCloud Drive is not on for this Mac (no %s)\n",
                 root);
  }
  return false;
}

bool cloud_folder(const char *value, char folder[kPathSize], char root[kPathSize]) {
  if (std::strcmp(value, "icloud") == 0) {
    return drive_root(root) && join(folder, root, kDriveFolder, "");
  }
  if (!join(folder, value, "", "")) return false;
  trim_slashes(folder);
  std::strcpy(root, folder);
  return true;
}

bool dir_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool version_of(const char *path, cloud_version *v) {
  *v = cloud_version{};
  struct stat st;
  if (stat(path, &st) != 0) return errno == ENOENT;
  v->present = true;
  v->dev = st.st_dev;
  v->ino = st.st_ino;
  v->size = st.st_size;
  v->mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  v->ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return true;
}

bool same_version(const cloud_version &a, const cloud_version &b) {
  return a.present == b.present && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

namespace {

// ---- the timed fetch ----

struct fetch_job {
  std::mutex mu;  // guards done, abandoned, result, err and no_root
  std::condition_variable cv;
  char root[kPathSize] = {};  // "" when no folder has to be there
  char cloud[kPathSize] = {};
  char dest[kPathSize] = {};
  char tmp[kPathSize] = {};  // this fetch's own file beside dest
  bool done = false;
  bool abandoned = false;
  int result = -1;
  int err = 0;
  bool no_root = false;  // the answer was "no file" because the root is not there
  cloud_version seen;    // the version of the cloud file that was fetched
};

std::atomic<unsigned> g_fetch_serial{0};

// The root is looked at here, within the limit, not by the caller: on a
// volume that does not answer even that can take longer than the limit.
void fetch_thread(std::shared_ptr<fetch_job> job) {
  bool no_root = job->root[0] && !dir_exists(job->root);
  cloud_version before, after;
  bool known = !no_root && version_of(job->cloud, &before);
  int r = no_root ? 0 : front_save_sync_fetch(job->cloud, job->tmp);
  int err = errno;
  // A file that changed while it was copied may have been copied torn.
  if (r >= 0 && !no_root &&
      (!known || !version_of(job->cloud, &after) || !same_version(before, after))) {
    if (r == 1) unlink(job->tmp);
    r = -1;
    err = EAGAIN;
  }
  // Looked at again after an answer of "no file": the folder may have gone
  // (renamed, unmounted) while the fetch ran.
  if (r == 0 && !no_root && job->root[0] && !dir_exists(job->root)) no_root = true;
  std::lock_guard<std::mutex> lock(job->mu);
  if (r == 1 && !job->abandoned && rename(job->tmp, job->dest) != 0) {
    err = errno;
    r = -1;
  }
  if (r != 1 || job->abandoned) unlink(job->tmp);  // only ever its own file
  job->done = true;
  job->result = r;
  job->err = err;
  job->no_root = no_root;
  job->seen = before;
  job->cv.notify_all();
}

std::shared_ptr<fetch_job> new_job(const char *root, const char *cloud, const char *dest) {
  std::shared_ptr<fetch_job> job;
  try {
    job = std::make_shared<fetch_job>();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
  char serial[48];
  std::snprintf(serial, sizeof serial, ".%d.%u.fetch", static_cast<int>(getpid()),
                g_fetch_serial.fetch_add(1));
  if (!join(job->root, root ? root : "", "", "") || !join(job->cloud, cloud, "", "") ||
      !join(job->dest, dest, "", "") || !join(job->tmp, dest, serial, "")) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return job;
}

}  // namespace

bool cloud_file(const char *title, char *file, char *root) {
  const char *value = std::getenv("TQ_SAVE_SYNC");
  if (!value || !*value || std::strcmp(value, "0") == 0) return false;
  char folder[kPathSize], top[kPathSize];
  if (!cloud_folder(value, folder, top)) return false;
  char id[24];
  title_id(title ? title : "", id);  // no title names no cloud file
  // A title id that is empty, holds a "/" or is a dot name would lead the
  // path out of the cloud folder.
  if (!*id || std::strchr(id, '/') || std::strcmp(id, ".") == 0 || std::strcmp(id, "..") == 0)
    return false;
  const char *slash = std::strrchr(folder, '/');
  const char *last = slash ? slash + 1 : folder;
  bool ok = strcasecmp(last, id) == 0 ? join(file, folder, "/save.tqsync", "")
                                      : std::snprintf(file, kPathSize, "%s/%s/save.tqsync", folder,
                                                      id) < static_cast<int>(kPathSize);
  if (ok && root) std::strcpy(root, top);
  return ok;
}

int fetch_within(const char *cloud, const char *dest, int64_t ms, const char *root,
                 cloud_version *seen) {
  std::shared_ptr<fetch_job> job = new_job(root, cloud, dest);
  if (!job) return -1;
  int err = 0;
  try {
    std::thread(fetch_thread, job).detach();
  } catch (const std::system_error &e) {
    err = e.code().value();
  } catch (const std::bad_alloc &) {
    err = ENOMEM;  // no memory for the thread's start
  }
  if (err != 0) {
    std::fprintf(stderr, "[tq] [RED] save sync: no thread to fetch the cloud's save (error %d)\n",
                 err);
    errno = err;
    return -1;
  }
  // A steady clock: setting the wall clock neither stretches nor cuts the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(job->mu);
  if (job->cv.wait_until(lock, deadline, [&] { return job->done; })) {
    if (job->no_root) {
      std::fprintf(stderr, "[tq] [RED] save sync: the cloud folder %s is not there\n", job->root);
      errno = ENOENT;
      return -1;
    }
    if (seen) *seen = job->result == 1 ? job->seen : cloud_version{};
    errno = job->err;
    return job->result;
  }
  job->abandoned = true;
  std::fprintf(stderr, "[tq] save sync: the cloud's save did not come within %d s\n",
               static_cast<int>(ms / 1000));
  errno = ETIMEDOUT;
  return -1;
}

int fetch_timed(const char *cloud, const char *dest) {
  return fetch_within(cloud, dest, kFetchSeconds * 1000);
}

int fetch_cloud(const char *root, const char *cloud, const char *dest, cloud_version *seen) {
  return fetch_within(cloud, dest, kFetchSeconds * 1000, root, seen);
}

int make_cloud_dirs(const char *root, const char *cloud) {
  if (!dir_exists(root)) {
    errno = ENOENT;
    return -1;
  }
  char dir[kPathSize];
  if (!join(dir, cloud, "", "")) {
    errno = ENAMETOOLONG;
    return -1;
  }
  size_t root_len = std::strlen(root);
  char *slash = std::strrchr(dir, '/');
  if (!slash || std::strncmp(dir, root, root_len) != 0 ||
      static_cast<size_t>(slash - dir) < root_len) {
    errno = EINVAL;
    return -1;
  }
  *slash = '\0';
  for (char *p = dir + root_len + 1; p < slash; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  // The cloud folder itself is never made again: it may be a volume that is
  // not mounted now.
  if (std::strlen(dir) > root_len && mkdir(dir, 0755) != 0 && errno != EEXIST) return -1;
  return dir_exists(dir) ? 0 : -1;
}

int copy_fd(int in, int out) {
  auto *buf = static_cast<unsigned char *>(std::malloc(kTransfer));
  if (!buf) return -1;
  int r = 0;
  for (;;) {
    ssize_t n = read(in, buf, kTransfer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r = n == 0 ? 0 : -1;
      break;
    }
    if (write_all(out, buf, static_cast<size_t>(n)) != 0) {
      r = -1;
      break;
    }
  }
  int saved = errno;
  std::free(buf);
  errno = saved;
  return r;
}

void when(int64_t t, char out[32]) {
  std::strcpy(out, "unknown");
  if (t == 0) return;
  time_t tt = static_cast<time_t>(t);
  struct tm local;
  char text[32];
  if (localtime_r(&tt, &local) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0)
    std::strcpy(out, text);
}

void shown(const char *text, char out[64]) {
  size_t n = 0;
  for (; n < 63 && text[n]; ++n) {
    auto c = static_cast<unsigned char>(text[n]);
    out[n] = c < 0x20 || c == 0x7f ? '?' : text[n];
  }
  out[n] = '\0';
}

}  // namespace savesync
