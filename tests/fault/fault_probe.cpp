// Makes five armed writes and prints how each went, for the test of the
// fault injection library.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto arm = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "tqfault_arm"));
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (arm) arm(1);
  for (int i = 1; i <= 5; i++) {
    ssize_t n = write(fd, "x", 1);
    printf("%d %s\n", i, n == 1 ? "ok" : strerror(errno));
  }
  fflush(stdout);
  if (arm) arm(0);
  close(fd);
  return 0;
}
