// What the launcher adds to a game's start: the launcher with
// --no-launcher starting a host that exits at once, against starting that
// host directly. Prints the medians, their difference and their ratio.
//
//   build/bin/launch_overhead_bench [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/bundle_fixture.h"

namespace {

double run_ms(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_program(argv, env);
  auto end = std::chrono::steady_clock::now();
  if (r.status != 0) {
    fprintf(stderr, "launch_overhead_bench: %s failed (%d): %s\n", argv[0].c_str(), r.status,
            r.output.c_str());
    exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 300;
  BundleFixture b;
  std::map<std::string, std::string> env{{"HOME", b.home}, {"PATH", "/usr/bin:/bin"}};
  std::vector<std::string> host{b.contents + "/MacOS/tqhost", b.tq};
  std::vector<std::string> launcher{b.launcher, "--no-launcher"};
  std::vector<double> direct, launched;
  for (int i = 0; i < 20; i++) run_ms(launcher, env), run_ms(host, env);  // warm up
  for (int i = 0; i < runs; i++) {
    launched.push_back(run_ms(launcher, env));
    direct.push_back(run_ms(host, env));
  }
  double l = median(launched), d = median(direct);
  printf(
      "runs %d: launcher %.3f ms, host alone %.3f ms (medians); the launcher adds %.3f ms, ratio "
      "%.2f\n",
      runs, l, d, l - d, l / d);
}
