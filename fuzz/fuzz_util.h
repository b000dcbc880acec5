// Helpers shared by the harnesses that need folders, files, a quiet standard
// error or an environment restored after each input.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern char **environ;

// Removes a tree without following links. Missing is fine.
inline void fuzz_remove_tree(const std::string &path) {
  nftw(
      path.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) { return remove(p) == 0 ? 0 : 0; },
      16, FTW_DEPTH | FTW_PHYS);
}

// A fresh folder in memory-backed storage (/dev/shm, else the temporary
// folder), made once per process and removed when the process exits
// normally.
inline const std::string &fuzz_scratch() {
  static char made[32];
  static const std::string dir = [] {
    std::strcpy(made, "/dev/shm/tq-fuzz-XXXXXX");
    if (mkdtemp(made) == nullptr) {
      std::strcpy(made, "/tmp/tq-fuzz-XXXXXX");
      if (mkdtemp(made) == nullptr) std::abort();
    }
    std::atexit([] { fuzz_remove_tree(made); });
    return std::string(made);
  }();
  return dir;
}

// Writes the bytes to path, replacing it; aborts on failure.
inline void fuzz_write_file(const std::string &path, const void *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) std::abort();
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

// Sends what the code under test writes to the stdio stream stderr to
// /dev/null while it lives. Sanitizer and libFuzzer reports are written to
// the descriptor and still show.
class QuietStderr {
 public:
  QuietStderr() {
    static FILE *null = std::fopen("/dev/null", "we");
    if (null == nullptr) std::abort();
    saved_ = stderr;
    if (std::getenv("TQ_FUZZ_VERBOSE") == nullptr) stderr = null;
  }
  ~QuietStderr() { stderr = saved_; }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  FILE *saved_;
};

// The environment as name -> value.
inline std::map<std::string, std::string> fuzz_environment() {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const char *eq = std::strchr(*e, '=');
    if (eq == nullptr) std::abort();
    env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

// Puts the environment back as it was in `before`.
inline void fuzz_restore_environment(const std::map<std::string, std::string> &before) {
  for (const auto &[name, value] : fuzz_environment()) {
    auto it = before.find(name);
    if (it == before.end()) {
      if (unsetenv(name.c_str()) != 0) std::abort();
    } else if (it->second != value) {
      setenv(name.c_str(), it->second.c_str(), 1);
    }
  }
}
