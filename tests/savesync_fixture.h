// Shared helpers of the save synchroniser's tests: a temporary folder that
// also serves as HOME, small file helpers and a file size limit that makes
// writes fail even for root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

inline constexpr char kGuestAttr[] = "user.org.tallowfen.guest-name";

// A fresh temporary folder per test, with HOME pointing into it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tqsync-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char *home = std::getenv("HOME");
    old_home_ = home ? home : "";
    had_home_ = home != nullptr;
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    if (had_home_)
      setenv("HOME", old_home_.c_str(), 1);
    else
      unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string &rel) const { return (dir_ / rel).string(); }

  // Runs `fn` in a child process as an ordinary user, so that permission
  // bits bind it even when the tests run as root (the temporary folder is
  // then given to that user), and returns what `fn` returned; 99 when the
  // child could not give up root.
  int as_user(const std::function<int()> &fn) {
    constexpr uid_t kUser = 65534;
    if (geteuid() == 0) {
      lchown(dir_.c_str(), kUser, kUser);
      for (const auto &e : fs::recursive_directory_iterator(dir_))
        lchown(e.path().c_str(), kUser, kUser);
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0))
        _exit(99);
      _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path dir_;

 private:
  std::string old_home_;
  bool had_home_ = false;
};

inline void write_file(const std::string &path, const std::string &data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void set_mtime(const std::string &path, int64_t seconds) {
  struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void set_attr(const std::string &path, const std::string &value) {
  ASSERT_EQ(lsetxattr(path.c_str(), kGuestAttr, value.data(), value.size(), 0), 0) << path;
}

inline std::string get_attr(const std::string &path) {
  char buf[2048];
  ssize_t n = lgetxattr(path.c_str(), kGuestAttr, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Every path below `root`, relative, sorted.
inline std::vector<std::string> tree_of(const fs::path &root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// While alive, files of this process cannot grow past `bytes`: writes
// beyond fail with EFBIG, for root as well.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

// Reads `fd` to its end and closes it.
inline std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Captures what is written to standard error through a pipe, which, unlike
// the file behind gtest's capture, no file size limit cuts short. For short
// output only (the pipe's buffer).
class StderrPipe {
 public:
  StderrPipe() {
    fflush(stderr);
    if (pipe(fds_) != 0) return;
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  std::string take() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fds_[1]);
    return drain(fds_[0]);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};
