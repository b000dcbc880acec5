// Writing a new file front to back from a second thread, so that the thread
// making its bytes (reading and hashing a save) does not wait for the write
// system calls. The bytes pass through a ring of a few fixed buffers; the
// file's pages are sent to the disk as it grows, so that a final fsync has
// little left to wait for. When no thread can be started, the same calls
// write in the caller's thread.
#pragma once

#include <cstddef>

namespace savesync {

struct pack_writer;

// A writer for the open file `fd`, writing from its current offset on.
// nullptr with errno ENOMEM.
pack_writer *writer_start(int fd);

// Room for the next bytes in the buffer being filled: at least one byte.
unsigned char *writer_space(pack_writer *w, size_t *room);

// Counts n bytes written into the space as filled, handing a full buffer
// to the writing thread. 0, or -1 with the errno of a write that failed.
int writer_commit(pack_writer *w, size_t n);

// Copies bytes in through writer_space and writer_commit.
int writer_put(pack_writer *w, const void *p, size_t n);

// Writes what is left (nothing when write_rest is false), waits for the
// writing thread and frees the writer. 0, or -1 with the errno of the first
// write that failed.
int writer_finish(pack_writer *w, bool write_rest);

}  // namespace savesync
