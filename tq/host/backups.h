// Save backups: dated folders beside the save folder S, in S-backups.
//
// A backup is named "<YYYY-MM-DD HH.MM.SS> <kind>", with " <n>" (n from 2)
// added when that name is taken in the same second. The kind is "cloud" (a
// save that came from the cloud) or "local" (this device's save). After a
// backup is made, the 10 newest of its kind stay; anything else in the
// folder is left alone.
#pragma once

#include <cstddef>

namespace savesync {

constexpr int kBackupsKept = 10;

// Makes a new, empty backup folder of the kind and puts its path in `out`
// (1024 bytes), then prunes the older backups of that kind. 0, or -1 with
// errno set when the folder could not be made.
int backup_dir(const char *save, const char *kind, char out[1024]);

// backup_dir in two steps, for a backup that may yet be given up: the new
// folder alone, and later the pruning that keeps it among the newest.
int new_backup_dir(const char *save, const char *kind, char out[1024]);
void prune_backups(const char *save, const char *kind, const char *made);

// Puts the path of the newest backup of the kind in `out` (1024 bytes):
// true, or false when there is none.
bool newest_backup(const char *save, const char *kind, char out[1024]);

// True when `name` counts as a backup of the kind.
bool is_backup(const char *name, const char *kind);

// Removes whatever is at `path`, never following a link; folders of the
// caller's own that it may not write are made writable on the way. 0 when
// nothing is left there (also when nothing was), -1 when anything could not
// be removed (the rest is removed all the same).
int rm_tree(const char *path);

}  // namespace savesync
