// Where the cloud file lies, fetching it within a time limit, and the text
// form of save times.
//
// TQ_SAVE_SYNC: unset, empty or "0" is off; "icloud" is the folder
// "hollowen Saves" in the user's iCloud Drive; any other value is the cloud
// folder's path. The cloud file is "save.tqsync" in the title's folder: the
// cloud folder itself when its last part is the title id, else its
// subfolder named by the upper-case title id.
#pragma once

#include <cstdint>

namespace savesync {

constexpr int kFetchSeconds = 10;

// What tells one version of the cloud file from another: looked at before
// the file is replaced, so that a pack that another device stored after it
// was fetched is not overwritten unseen (short of one stored in the moment
// between the last look and the rename).
struct cloud_version {
  bool present = false;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
};

// The version of the file at `path` (not present when nothing is there).
// False when it cannot be told.
bool version_of(const char *path, cloud_version *v);
bool same_version(const cloud_version &a, const cloud_version &b);

// Builds the cloud file path for the title into `file` (1024 bytes). When
// `root` is not NULL it receives the folder that must already exist for the
// cloud to be readable: the folder named by TQ_SAVE_SYNC, or the iCloud
// Drive root. False when save sync is off (the iCloud messages are printed
// here) or the title (NULL included) names no cloud file.
bool cloud_file(const char *title, char *file, char *root = nullptr);

// Copies the cloud file to `dest` through front_save_sync_fetch, giving up
// after `kFetchSeconds`: 1 copied, 0 no cloud file, -1 failure or no
// answer in time. The worker copies into a private file beside `dest` and
// moves it into place only while its caller still waits, so an abandoned
// fetch never touches `dest`.
int fetch_timed(const char *cloud, const char *dest);

// fetch_timed for a cloud whose folder `root` must exist: a missing root is
// a cloud that cannot be read now (-1, errno ENOENT, with a message), never
// "no cloud file". The root is looked at within the time limit as well.
// A cloud file that changed while it was copied is one that cannot be read
// now (-1, errno EAGAIN). `seen`, when not NULL, receives the version that
// was fetched (not present after 0).
int fetch_cloud(const char *root, const char *cloud, const char *dest,
                cloud_version *seen = nullptr);

// The same with a limit of `ms` milliseconds; `root` and `seen` may be NULL.
int fetch_within(const char *cloud, const char *dest, int64_t ms, const char *root = nullptr,
                 cloud_version *seen = nullptr);

// Creates the folders between `root` and the cloud file, never `root`
// itself: 0, or -1 (errno ENOENT when `root` is not there).
int make_cloud_dirs(const char *root, const char *cloud);

// Copies everything from `in` to `out` until the end of `in`: 0 or -1.
int copy_fd(int in, int out);

// `t` as local time "%Y-%m-%d %H:%M:%S", or "unknown" for 0 or a time that
// cannot be converted. `out` holds 32 bytes.
void when(int64_t t, char out[32]);

// A text from a pack's header (its title or device model, at most 63
// characters) as the messages show it: control bytes become "?", so that it
// stays on its line. `out` holds 64 bytes.
void shown(const char *text, char out[64]);

}  // namespace savesync
