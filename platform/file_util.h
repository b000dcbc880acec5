// Small file helpers shared by the launcher process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Creates the folder and every missing ancestor with mode 0755. The path is
// copied into a 1024-byte buffer (a longer one is cut); each prefix that ends
// just before a "/" is created, then the whole path. Failures are ignored: an
// existing folder is the usual case.
void mkdirs(const char *path);

// Reads a regular file of at most max_size bytes into *out. Returns 0, or an
// error number (ENOENT when it does not exist, EFBIG when it is larger).
int read_small_file(const char *path, off_t max_size, std::string *out);

// Replaces the file at path with the given bytes: a temporary file in the
// same folder, written and synced, renamed over the path, then the folder
// synced. Returns 0, or -1 with errno set; on failure the old file stays and
// the temporary file is removed.
int replace_file(const char *path, const void *data, size_t size);

// Writes all bytes, retrying short writes and interrupted calls. Returns 0, or
// -1 with errno set.
int write_fully(int fd, const void *data, size_t size);

// Syncs the folder that holds path. Returns 0, or -1 with errno set.
int sync_parent(const char *path);
