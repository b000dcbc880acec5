/* The least a launcher can be: a C program, linked like the launcher
 * (position-independent, libc only), that starts its arguments as a program
 * and passes its exit status on. What it adds to the host's start is what
 * any process between the user and the host costs on this machine. Built a
 * second time as spawn_only_plist, which also loads libplist, as the
 * launcher must to read Info.plist, and makes one empty dictionary. */
#include <spawn.h>
#include <sys/wait.h>
#ifdef WITH_PLIST
#include <plist/plist.h>
#endif

extern char **environ;

int main(int argc, char **argv) {
  pid_t pid;
  int status;
#ifdef WITH_PLIST
  plist_free(plist_new_dict());
#endif
  if (argc < 2 || posix_spawn(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 127;
  if (waitpid(pid, &status, 0) < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
