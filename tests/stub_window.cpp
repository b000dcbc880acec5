// A stand-in for the settings window module: it says that it ran and
// answers as a player who quit, so the launcher starts nothing.

#include <cstdio>

extern "C" __attribute__((visibility("default"))) int tq_mac_launcher(void) {
  fputs("stub window: quit\n", stderr);
  return 0;
}
