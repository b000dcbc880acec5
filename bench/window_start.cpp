// The time from the launcher's start to its settings window on screen (its
// first paint), against the smallest Qt Widgets program showing a window of
// the same size. Both run under the same X server; a preloaded helper notes
// the first paint and presses "Quit". Prints the medians and their ratio.
//
//   xvfb-run -a build/bin/window_start_bench [RUNS]

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/bundle_fixture.h"

namespace {

long long now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Milliseconds from the program's start to its window's first paint.
double shown_ms(const std::vector<std::string> &argv, std::map<std::string, std::string> env,
                const std::string &shown) {
  remove(shown.c_str());
  env["TQ_TEST_SHOWN_FILE"] = shown;
  long long start = now_ns();
  RunResult r = run_program(argv, env);
  std::string text = read_file(shown);
  if (r.status != 0 || text.empty()) {
    fprintf(stderr, "window_start_bench: %s showed no window (%d): %s\n", argv[0].c_str(), r.status,
            r.output.c_str());
    exit(1);
  }
  return (atoll(text.c_str()) - start) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 40;
  const char *display = getenv("DISPLAY");
  if (!display) {
    fprintf(stderr, "window_start_bench: no DISPLAY; run it under xvfb-run -a\n");
    return 2;
  }
  BundleFixture b;
  copy_file(std::string(TQ_LIB_DIR) + "/libtqwindow.so", b.contents + "/Frameworks/libtqwindow.so",
            0755);
  copy_file(std::string(TQ_SOURCE_DIR) + "/demo/tq/launcher.json", b.tq + "/launcher.json", 0644);
  std::map<std::string, std::string> env{{"HOME", b.home},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"DISPLAY", display},
                                         {"LD_PRELOAD", TQ_PRESS_PRELOAD},
                                         {"TQ_TEST_PRESS", "Quit"}};
  if (const char *auth = getenv("XAUTHORITY")) env["XAUTHORITY"] = auth;
  std::vector<std::string> launcher{b.launcher};
  std::vector<std::string> reference{std::string(TQ_BIN_DIR) + "/empty_window"};
  std::string shown = b.tmp / "shown";
  std::vector<double> window, empty;
  for (int i = 0; i < 5; i++) shown_ms(launcher, env, shown), shown_ms(reference, env, shown);
  for (int i = 0; i < runs; i++) {
    window.push_back(shown_ms(launcher, env, shown));
    empty.push_back(shown_ms(reference, env, shown));
  }
  double w = median(window), e = median(empty);
  printf(
      "runs %d: launcher to settings window %.1f ms, empty Qt window %.1f ms (medians); "
      "ratio %.2f\n",
      runs, w, e, w / e);
}
