// Gives a fuzz input a path: the bytes go into one memory file per process,
// which is opened again through /proc/self/fd.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline const char *fuzz_input_path(const uint8_t *data, size_t size) {
  static int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  static char path[64];
  if (fd < 0) std::abort();
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return path;
}
