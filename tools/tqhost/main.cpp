// tqhost: a stand-in for the game host, for the demo and the tests.
//
// It takes the launcher's two arguments (its own path and the side-file
// folder) and runs in the folder it was started in. Variables of its own
// make it act for a test:
//   TQHOST_RECORD=FILE   write its arguments, working folder and environment
//   TQHOST_PARENT_MAPS=FILE  copy the launcher's memory map (the libraries
//                        it has loaded) to FILE
//   TQHOST_WAIT=SECONDS  wait until a signal arrives or the time passes; a
//                        received SIGTERM, SIGINT or SIGHUP is appended to
//                        TQHOST_SIGNALS=FILE and then ends the host by that
//                        same signal
//   TQHOST_SIGNAL=N      end by signal N
//   TQHOST_EXIT=N        exit with status N
//   TQHOST_COMMITS=N     commit the save N times: each commit rewrites the
//                        file slot.dat in TQ_SAVE and then calls
//                        save_sync_committed; each is logged as
//                        "tqhost: commit <n> at <seconds.milliseconds>"
//   TQHOST_COMMIT_MS=MS  pause MS milliseconds before every commit but the
//                        first (default 0)
//   TQHOST_SAVE_TEXT=T   what each commit writes, followed by its number
//                        (default "played at" and the time, so that every
//                        run's save differs)
//   TQHOST_FLUSH_MS=MS   the limit given to save_sync_flush before the host
//                        exits (default 15000); the flush runs when commits
//                        were asked for or this is set, and its result is
//                        logged as "tqhost: flush <result>"
// Save sync: before anything touches the save, the host calls
// save_sync_mount with TQ_SAVE and its title id, the last part of TQ_ROOT.
// The commits come after TQHOST_RECORD and TQHOST_PARENT_MAPS and before
// TQHOST_WAIT; the flush comes after the wait, unless a signal ended it.
// With no TQHOST_ variable at all it acts as the demo game: it prints what
// it was given, commits the save once and flushes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tq/host/save_sync.h"

extern char **environ;

namespace {

volatile sig_atomic_t g_signal = 0;
int g_signals_fd = -1;

void on_signal(int sig) {
  if (g_signal == 0) g_signal = sig;
  if (g_signals_fd >= 0) {
    char line[16];
    int n = 0;
    // Async-signal-safe formatting of the signal number.
    char digits[8];
    int d = 0;
    for (int v = sig; v > 0 && d < 8; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    ssize_t w = write(g_signals_fd, line, static_cast<size_t>(n));
    (void)w;
  }
}

const char *env(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

bool record(const char *path, int argc, char **argv) {
  FILE *f = fopen(path, "we");
  if (!f) return false;
  fprintf(f, "argc=%d\n", argc);
  for (int i = 0; i < argc; i++) fprintf(f, "arg%d=%s\n", i, argv[i]);
  char cwd[4096];
  fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (char **e = environ; *e; e++) fprintf(f, "env %s\n", *e);
  return fclose(f) == 0;
}

bool copy_parent_maps(const char *path) {
  char maps[64];
  snprintf(maps, sizeof maps, "/proc/%d/maps", static_cast<int>(getppid()));
  FILE *in = fopen(maps, "re");
  if (!in) return false;
  FILE *out = fopen(path, "we");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
  fclose(in);
  return fclose(out) == 0;
}

// Records SIGTERM, SIGINT and SIGHUP from now on.
void catch_signals() {
  if (const char *path = env("TQHOST_SIGNALS"))
    g_signals_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// Waits until a caught signal arrives or the time passes; a signal then
// ends the host.
void wait_for_signal(double seconds) {
  struct timespec left = {static_cast<time_t>(seconds),
                          static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  while (g_signal == 0 && nanosleep(&left, &left) != 0) {
  }
  if (g_signal == 0) return;
  // Give a duplicate delivery the chance to be recorded, then end by the
  // signal that arrived.
  struct timespec grace = {0, 200 * 1000 * 1000};
  while (nanosleep(&grace, &grace) != 0) {
  }
  signal(g_signal, SIG_DFL);
  raise(g_signal);
}

bool any_host_variable() {
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "TQHOST_", 7) == 0) return true;
  return false;
}

int number(const char *name, int fallback) {
  const char *v = env(name);
  return v ? atoi(v) : fallback;
}

// The title id: the last part of TQ_ROOT.
std::string title_id() {
  std::string root = env("TQ_ROOT") ? env("TQ_ROOT") : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  size_t slash = root.rfind('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

void sleep_ms(int ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

// One save commit, as a game makes it: the new slot file replaces the old
// one whole, then the synchroniser is told.
void commit(const char *save, const char *text, int n) {
  std::string slot = std::string(save) + "/slot.dat", tmp = slot + ".tmp";
  mkdir(save, 0755);
  FILE *f = fopen(tmp.c_str(), "we");
  bool ok = f && fprintf(f, "%s %d\n", text, n) > 0;
  if (f && fclose(f) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), slot.c_str()) != 0) {
    fprintf(stderr, "tqhost: cannot write %s\n", slot.c_str());
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(stderr, "tqhost: commit %d at %lld.%03ld\n", n, static_cast<long long>(now.tv_sec),
          now.tv_nsec / 1000000);
  save_sync_committed();
}

void commit_saves(int count) {
  const char *save = env("TQ_SAVE");
  if (!save) return;
  std::string text = env("TQHOST_SAVE_TEXT") ? env("TQHOST_SAVE_TEXT")
                                             : "played at " + std::to_string(time(nullptr));
  for (int n = 1; n <= count; n++) {
    if (n > 1) sleep_ms(number("TQHOST_COMMIT_MS", 0));
    commit(save, text.c_str(), n);
  }
}

void flush_saves() {
  fprintf(stderr, "tqhost: flush %d\n", save_sync_flush(number("TQHOST_FLUSH_MS", 15000)));
}

void demo_game(int argc, char **argv) {
  const char *romfs = getenv("TQ_ROMFS");
  size_t n = romfs ? strlen(romfs) : 0;
  bool image = n >= 4 && strcmp(romfs + n - 4, ".img") == 0;
  char cwd[4096];
  printf("tqhost: started as %s with side files %s\n", argv[0], argc > 1 ? argv[1] : "(none)");
  printf("tqhost: game data %s (%s)\n", romfs ? romfs : "(none)", image ? "image" : "folder");
  printf("tqhost: title folder %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  printf("tqhost: language %s\n", getenv("TQ_LANG") ? getenv("TQ_LANG") : "(default)");
  std::vector<std::string> vars;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "TQ_", 3) == 0) vars.emplace_back(*e);
  std::sort(vars.begin(), vars.end());
  for (const auto &v : vars) printf("tqhost:   %s\n", v.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  bool demo = !any_host_variable();
  // Signals are caught before anything shows that the host runs.
  const char *wait = env("TQHOST_WAIT");
  if (wait) catch_signals();
  if (const char *path = env("TQHOST_RECORD")) {
    if (!record(path, argc, argv)) fprintf(stderr, "tqhost: cannot write %s\n", path);
  }
  if (const char *path = env("TQHOST_PARENT_MAPS")) {
    if (!copy_parent_maps(path)) fprintf(stderr, "tqhost: cannot write %s\n", path);
  }
  if (const char *save = env("TQ_SAVE")) save_sync_mount(save, title_id().c_str());
  int commits = demo ? 1 : number("TQHOST_COMMITS", 0);
  if (demo) demo_game(argc, argv);
  commit_saves(commits);
  if (wait) wait_for_signal(atof(wait));
  if (commits > 0 || env("TQHOST_FLUSH_MS")) flush_saves();
  if (const char *sig = env("TQHOST_SIGNAL")) {
    signal(atoi(sig), SIG_DFL);
    raise(atoi(sig));
  }
  if (const char *status = env("TQHOST_EXIT")) return atoi(status);
  if (demo) printf("tqhost: the game ends\n");
  return 0;
}
