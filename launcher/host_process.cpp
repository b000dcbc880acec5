#include "launcher/host_process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char **environ;

std::atomic<pid_t> g_child{0};

namespace {

// The termination signals that the launcher passes on to the host.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

// Signals that arrived before the host's pid was known, one bit each. The
// launcher's main thread holds them blocked while the host starts, but a
// thread that a library left running (the window's toolkit starts some) may
// take them then; they are passed on by whichever of the handler and
// start_host sees the pid last.
std::atomic<unsigned> g_pending{0};

// Both are used from a signal handler, which needs them free of locks.
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

void send_pending(pid_t child) {
  unsigned pending = g_pending.exchange(0);
  for (int sig : kForwarded)
    if (pending & (1u << sig)) kill(child, sig);
}

}  // namespace

void forward(int sig) {
  pid_t child = g_child;
  if (child > 0) {
    kill(child, sig);
    return;
  }
  g_pending.fetch_or(1u << sig);
  child = g_child;
  if (child > 0) send_pending(child);
}

void install_forwarder() {
  struct sigaction sa = {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : kForwarded) sigaction(sig, &sa, nullptr);
  // The host's status is the launcher's to collect: with SIGCHLD ignored,
  // as a parent may leave it across exec, the system would reap the host
  // and the wait would find no child.
  sa.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &sa, nullptr);
}

// The forwarded signals stay blocked until the host's pid is known, so that
// one arriving while it starts is held and then passed on, not lost; the
// host itself starts with the launcher's own mask.
int start_host(const char *host, const char *tq) {
  char *const argv[] = {const_cast<char *>(host), const_cast<char *>(tq), nullptr};
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &old);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int err = posix_spawn(&pid, host, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err == 0) {
    g_child = pid;
    send_pending(pid);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// Once the host is reaped its pid may be given to another process, which a
// signal arriving later must not reach.
bool wait_host(int *status) {
  for (;;) {
    if (waitpid(g_child, status, 0) >= 0) {
      g_child = 0;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

int host_result(int status) {
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "launcher: the host stopped on signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  fprintf(stderr, "launcher: the host exited with %d\n", WEXITSTATUS(status));
  return WEXITSTATUS(status);
}
