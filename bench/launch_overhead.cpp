// What the launcher adds to a game's start: the launcher with
// --no-launcher starting a host that exits at once, against starting that
// host directly. Prints the medians of the wall time and of the CPU time
// (user + system, the process and what it waited for), their differences
// and ratios. The CPU figures hold steady on a busy machine; the wall times
// do not. Beside them, what the smallest possible launchers add: spawn_only,
// a C program that only starts the host and waits for it, and
// spawn_only_plist, the same loading libplist.
//
//   build/bin/launch_overhead_bench [RUNS]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/bundle_fixture.h"

namespace {

struct Sample {
  double wall_ms, cpu_ms;
};

double ms(const timeval &t) {
  return t.tv_sec * 1e3 + t.tv_usec / 1e3;
}

Sample run_once(const std::vector<std::string> &argv, char *const envp[]) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp) != 0) exit(1);
  int status;
  rusage ru;
  wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "launch_overhead_bench: %s failed\n", args[0]);
    exit(1);
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          ms(ru.ru_utime) + ms(ru.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 300;
  BundleFixture b;
  std::string home = "HOME=" + b.home;
  // TQHOST_EXIT makes the host exit at once, without the demo game.
  char *envp[] = {home.data(), const_cast<char *>("PATH=/usr/bin:/bin"),
                  const_cast<char *>("TQHOST_EXIT=0"), nullptr};
  std::vector<std::string> host{b.contents + "/MacOS/tqhost", b.tq};
  std::vector<std::string> launcher{b.launcher, "--no-launcher"};
  std::vector<std::string> least{std::string(TQ_BIN_DIR) + "/spawn_only", host[0], host[1]};
  std::vector<std::string> least_plist = least;
  least_plist[0] += "_plist";
  for (int i = 0; i < 20; i++)  // warm up
    run_once(launcher, envp), run_once(host, envp), run_once(least, envp),
        run_once(least_plist, envp);
  std::vector<double> lw, lc, hw, hc, sw, sc, pw, pc;
  for (int i = 0; i < runs; i++) {
    Sample l = run_once(launcher, envp), h = run_once(host, envp), s = run_once(least, envp),
           p = run_once(least_plist, envp);
    lw.push_back(l.wall_ms), lc.push_back(l.cpu_ms), hw.push_back(h.wall_ms),
        hc.push_back(h.cpu_ms), sw.push_back(s.wall_ms), sc.push_back(s.cpu_ms),
        pw.push_back(p.wall_ms), pc.push_back(p.cpu_ms);
  }
  printf("runs %d (medians)\n", runs);
  printf(
      "wall: launcher and host %.3f ms, host alone %.3f ms: the launcher adds %.3f ms, ratio "
      "%.2f\n",
      median(lw), median(hw), median(lw) - median(hw), median(lw) / median(hw));
  printf(
      "CPU:  launcher and host %.3f ms, host alone %.3f ms: the launcher adds %.3f ms, ratio "
      "%.2f\n",
      median(lc), median(hc), median(lc) - median(hc), median(lc) / median(hc));
  printf("the least launcher (spawn_only) adds %.3f ms wall, %.3f ms CPU\n",
         median(sw) - median(hw), median(sc) - median(hc));
  printf("the least launcher with libplist (spawn_only_plist) adds %.3f ms wall, %.3f ms CPU\n",
         median(pw) - median(hw), median(pc) - median(hc));
}
