// Runs one change of the preference store in a process of its own, armed for
// the preloaded fault injection library (tests/fault/fault_inject.cpp), and
// prints its result as one line "<op>=<result> errno=<errno>":
//
//   pref_fault_driver set DOMAIN KEY VALUE   preference_set_string
//   pref_fault_driver remove DOMAIN KEY      preference_remove
//
// The store is the one under HOME. Exit status 3: no such operation.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/preferences.h"

namespace {

void arm(int on) {
  using arm_fn = void (*)(int);
  static auto fn = reinterpret_cast<arm_fn>(dlsym(RTLD_DEFAULT, "tqfault_arm"));
  if (fn) fn(on);
}

}  // namespace

int main(int argc, char **argv) {
  bool set = argc == 5 && std::strcmp(argv[1], "set") == 0;
  bool remove = argc == 4 && std::strcmp(argv[1], "remove") == 0;
  if (!set && !remove) return 3;
  arm(1);
  bool ok =
      set ? preference_set_string(argv[2], argv[3], argv[4]) : preference_remove(argv[2], argv[3]);
  int err = errno;
  arm(0);
  std::printf("%s=%d errno=%d\n", argv[1], ok ? 1 : 0, ok ? 0 : err);
  return 0;
}
