// Operating-system services of the save synchroniser: the guest-name
// attribute that travels with every packed file and folder, the device
// model written into packs, the whole-tree copy behind the default clone,
// the atomic exchange of two folders and forcing a whole file system to
// stable storage. The rest of the synchroniser includes only this header.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

namespace savesync {

// Largest guest-name attribute value that is packed.
constexpr size_t kMaxAttr = 1024;

// Reads the guest-name attribute of `path` itself (a link is not followed).
// Returns its length, or -1 when it is absent, longer than `cap` or cannot
// be read.
ssize_t guest_name_get(const char *path, void *buf, size_t cap);

// Sets the guest-name attribute on an open file or folder: 0 or -1.
int guest_name_set(int fd, const void *value, size_t len);

// Starts writing the given range of a file to the disk without waiting
// for it; a hint that may do nothing.
void start_writeback(int fd, uint64_t offset, uint64_t len);

// The model of this machine, at most 63 characters; "unknown" when the
// platform does not report one.
void device_model(char out[64]);

// Copies the tree at `src` to the new folder `dest`: folders recreated,
// regular files copied with their mode, modification time and guest-name
// attribute, links copied as links, anything else left out. When a file
// changes while it is copied the whole copy is made again; after a few
// tries the result is -1 with errno EAGAIN. 0, or -1 with errno set and
// nothing left at `dest` (an existing `dest` is refused with EEXIST and
// left as it is).
int copy_tree(const char *src, const char *dest);

// Swaps the two paths (both must exist, on one file system) in one step, so
// neither path is ever missing. 0, or -1 with errno set; where the file
// system cannot swap (EINVAL, ENOSYS, EOPNOTSUPP) nothing is changed: there
// is deliberately no fallback to two renames.
int exchange_paths(const char *a, const char *b);

// Forces everything written on the file system that holds `path` to stable
// storage (used after unpacking a whole tree, rather than syncing each
// file). 0 or -1.
int sync_fs(const char *path);

}  // namespace savesync
