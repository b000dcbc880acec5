// Helpers of the tests of the start, the pull and the sender: saves given
// as maps of pack paths to contents, packs made from them, and programs
// run with an environment of their own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "savesync_fixture.h"
#include "tq/host/save_sync.h"

extern char **environ;

// A save: pack path ("save/..." or "save_device/...") to file contents.
using save_files = std::map<std::string, std::string>;

// Makes the save folder S (and S_device) hold exactly `files`, each with
// the modification time `mtime` when it is not 0.
inline void put_save(const std::string &save, const save_files &files, int64_t mtime = 0) {
  fs::remove_all(save);
  fs::remove_all(save + "_device");
  fs::create_directories(save);
  for (const auto &[pack_path, data] : files) {
    bool device = pack_path.rfind("save_device/", 0) == 0;
    std::string file = (device ? save + "_device" : save) + pack_path.substr(pack_path.find('/'));
    write_file(file, data);
    if (mtime != 0) set_mtime(file, mtime);
  }
}

// The files of the save folder S and S_device, by pack path.
inline save_files files_of(const std::string &save) {
  save_files out;
  for (const char *root : {"save", "save_device"}) {
    fs::path dir = std::string(root) == "save" ? save : save + "_device";
    for (const std::string &rel : tree_of(dir)) {
      if (fs::is_regular_file(fs::symlink_status(dir / rel)))
        out[std::string(root) + "/" + rel] = read_file((dir / rel).string());
    }
  }
  return out;
}

inline std::string hash_of(const std::string &save) {
  ss_info info;
  return ss_scan(save.c_str(), &info) == 0 ? info.hash : "(unreadable)";
}

// Writes a pack of `files` for `title` at `pack`, using `scratch` as a
// save folder of its own; returns the pack's hash.
inline std::string make_pack(const std::string &scratch, const save_files &files,
                             const std::string &title, const std::string &pack,
                             int64_t mtime = 1600000000) {
  put_save(scratch, files, mtime);
  fs::create_directories(fs::path(pack).parent_path());
  ss_info info;
  EXPECT_EQ(ss_pack(scratch.c_str(), title.c_str(), pack.c_str(), &info), 0);
  fs::remove_all(scratch);
  fs::remove_all(scratch + "_device");
  return info.hash;
}

// The folders in S-backups whose names end with the kind.
inline std::vector<std::string> backups_of(const std::string &save, const std::string &kind) {
  std::vector<std::string> out;
  for (const std::string &name : tree_of(save + "-backups")) {
    if (name.find('/') == std::string::npos && name.size() > 20 &&
        name.compare(20, kind.size(), kind) == 0)
      out.push_back(save + "-backups/" + name);
  }
  return out;
}

struct proc_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output and standard error
};

// Runs argv with `env` (plus the sanitizers' options of this process),
// standard output and error into one pipe. With `kill_after_us` >= 0 the
// program is killed with SIGKILL that long after it started.
inline proc_result run_env(const std::vector<std::string> &argv,
                           const std::map<std::string, std::string> &env, long kill_after_us = -1) {
  std::vector<std::string> vars;
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH"}) {
    if (const char *v = getenv(name); v && !env.count(name))
      vars.push_back(std::string(name) + "=" + v);
  }
  for (const auto &[k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char *> args, envp;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  for (const auto &v : vars) envp.push_back(const_cast<char *>(v.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int fds[2];
  proc_result r;
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid;
  int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return r;
  }
  if (kill_after_us >= 0) {
    struct timespec t = {kill_after_us / 1000000, (kill_after_us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
    kill(pid, SIGKILL);
  }
  r.out = drain(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return r;
}

inline std::string bin(const std::string &name) {
  return std::string(TQ_BIN_DIR) + "/" + name;
}

inline std::string fault_lib() {
  return std::string(TQ_BIN_DIR) + "/../lib/libtqfault.so";
}

// Runs sync_driver's pull of `pack` into `save` in a process of its own,
// with the fault library failing the `at`th call of `op` (mode "once",
// "always" or "kill").
inline proc_result pull_with_fault(const std::string &save, const std::string &pack,
                                   const std::string &op, int at, const std::string &mode,
                                   const std::string &err = "EIO") {
  return run_env({bin("sync_driver"), "pull", save, pack},
                 {{"LD_PRELOAD", fault_lib()},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
                  {"TQFAULT_OP", op},
                  {"TQFAULT_AT", std::to_string(at)},
                  {"TQFAULT_ERRNO", err},
                  {"TQFAULT_MODE", mode}});
}

// How often `needle` occurs in `text`.
inline int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
