#include "platform/alert.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char **environ;

namespace {

// Starts the tool through the search path with the inherited environment and
// waits for it. False when it could not be started.
bool run_dialog(char *const argv[]) {
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

void alert(const char *title, const char *message) {
  fprintf(stderr, "[RED] %s\n", message);
  // The title and the message travel as separate arguments, never as markup
  // or script text.
  char *const zenity[] = {const_cast<char *>("zenity"),      const_cast<char *>("--error"),
                          const_cast<char *>("--no-markup"), const_cast<char *>("--title"),
                          const_cast<char *>(title),         const_cast<char *>("--text"),
                          const_cast<char *>(message),       nullptr};
  if (run_dialog(zenity)) return;
  char *const kdialog[] = {const_cast<char *>("kdialog"), const_cast<char *>("--title"),
                           const_cast<char *>(title),     const_cast<char *>("--error"),
                           const_cast<char *>(message),   nullptr};
  run_dialog(kdialog);
}
