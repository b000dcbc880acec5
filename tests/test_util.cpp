/*
 * Helpers for the tests: a self-removing temporary folder, file helpers that create parent folders
 * and set exact modes, and run_program, which uses posix_spawn to collect a child's standard
 * output and standard error through one pipe. waited_on_fifo runs a callback while a watchdog
 * thread stands by, and fault_counts parses what read_file returns.
 */
#include "tests/test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tqtest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors are collected in an error_code, so the destructor never throws.
  remove_tree(path_);
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  // Make everything writable first so read-only folders can be emptied.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  fs::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &text, int mode) {
  make_dirs(fs::path(path).parent_path().string());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // chmod afterwards gives the exact mode, whatever the umask applied when the file was created.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat rather than stat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

void copy_file(const std::string &from, const std::string &to, int mode) {
  make_dirs(fs::path(to).parent_path().string());
  // The throwing overload of std::filesystem::copy_file is used, so a failed copy raises
  // filesystem_error.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  chmod(to.c_str(), static_cast<mode_t>(mode));
}

RunResult run_program(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &env,
                      void (*started)(int pid, void *ctx), void *ctx) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> pairs;
  for (const auto &[k, v] : env) pairs.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);

  int out[2];
  // With O_CLOEXEC, the child keeps only the copies that dup2 installs as descriptors 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid;
  // posix_spawn, unlike posix_spawnp, takes args[0] as a path and does not search PATH.
  int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or read below would never see end of file.
  close(out[1]);
  RunResult r;
  if (err != 0) {
    close(out[0]);
    r.output = std::string("spawn failed: ") + strerror(err);
    return r;
  }
  if (started) started(pid, ctx);
  char buf[4096];
  ssize_t n;
  // Reading stops at 0, which comes only once every holder of the write end has closed it.
  while ((n = read(out[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, a child killed by SIGKILL (9) reports 128 + 9 = 137.
  r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return r;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

std::string bin_path(const std::string &name) {
  return std::string(TQ_BIN_DIR) + "/" + name;
}

bool waited_on_fifo(const std::string &fifo, const std::function<void()> &run) {
  std::atomic<bool> done{false}, released{false};
  std::thread watchdog([&] {
    // 1500 polls of 10 ms make up the 15 s limit.
    for (int i = 0; i < 1500 && !done; i++) usleep(10000);
    if (done) return;
    released = true;
    // On Linux, opening a FIFO O_RDWR does not block and supplies both ends, releasing a program
    // blocked opening it either way; the end is held for 100 ms.
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    usleep(100000);
    if (fd >= 0) close(fd);
  });
  run();
  done = true;
  watchdog.join();
  return released;
}

std::map<std::string, long> fault_counts(const std::string &path) {
  std::map<std::string, long> calls;
  std::istringstream in(read_file(path));
  std::string op;
  long n;
  while (in >> op >> n) calls[op] = n;
  return calls;
}
