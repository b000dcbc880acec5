#include "launcher/settings_window.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/bundle_check.h"

namespace {

bool set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

}  // namespace

// The module, and with it the window toolkit, is loaded only here, so a
// launch without the window never maps any of it.
int settings_window_run(const char *contents) {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    fputs("launcher: no settings window (no display: DISPLAY and WAYLAND_DISPLAY are unset)\n",
          stderr);
    return 2;
  }
  char path[kPathMax];
  if (!make_path(path, sizeof path, "%s/Frameworks/libtqwindow.so", contents)) {
    fputs("launcher: no settings window (the window module's path is too long)\n", stderr);
    return 2;
  }
  // The loader reads "$ORIGIN", "$LIB" and "$PLATFORM" in a path as words
  // of its own, so a bundle in a folder whose name holds "$" is reached
  // through a descriptor of its Frameworks folder instead. The descriptor
  // stays open: the module finds its own libraries beside it through it.
  char load[kPathMax];
  snprintf(load, sizeof load, "%s", path);
  int dir = -1;
  if (strchr(path, '$')) {
    char frameworks[kPathMax];
    make_path(frameworks, sizeof frameworks, "%s/Frameworks", contents);
    dir = open(frameworks, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) snprintf(load, sizeof load, "/proc/self/fd/%d/libtqwindow.so", dir);
  }
  void *module = dlopen(load, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "launcher: no settings window (%s)\n", dlerror());
    if (dir >= 0) close(dir);
    return 2;
  }
  auto entry = reinterpret_cast<int (*)(void)>(dlsym(module, "tq_mac_launcher"));
  if (!entry) {
    fprintf(stderr, "launcher: no settings window (%s has no tq_mac_launcher)\n", path);
    return 2;
  }
  // The module stays loaded: the toolkit keeps handlers for the process's end.
  return entry();
}
