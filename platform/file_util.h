// Small file helpers shared by the launcher process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file opened later takes one of their numbers (the log is moved onto 1
// and 2, and the host inherits all three).
void keep_standard_descriptors();

// Creates the folder and every missing ancestor with mode 0755. The path is
// copied into a 1024-byte buffer (a longer one is cut); each prefix that ends
// just before a "/" is created, then the whole path; a path that exists
// already is left at once. Failures are ignored: an existing folder is the
// usual case.
void mkdirs(const char *path);

// Opens a regular file for reading as a stream; NULL (errno EINVAL) for
// anything else, a FIFO included, which is never waited on.
FILE *open_regular_file(const char *path);

// Opens a regular file for writing as a stream, created with mode 0644 (less
// the umask) when absent; NULL when it cannot be opened at once (a FIFO
// without a reader gives ENXIO rather than a wait) or is no regular file
// (EINVAL). The stream writes over the old content from its start;
// close_created_file cuts what is left of that content and closes the stream:
// 0, or EOF when a write, the cut or the close failed.
FILE *create_file(const char *path);
int close_created_file(FILE *f);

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
