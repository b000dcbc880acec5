// Opens a game data image in a process of its own, armed for the preloaded
// fault injection library (tests/fault/fault_inject.cpp), and prints the
// result as one line: "open=0 errno=0" or "open=-1 errno=N".
//
//   romfs_open_driver IMAGE PIECE   the table read on a second thread in
//                                   pieces of PIECE bytes while it is checked

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "launcher/romfs_image.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  auto arm = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "tqfault_arm"));
  romfs_read_plan plan{0, static_cast<size_t>(std::strtoul(argv[2], nullptr, 10))};
  if (arm) arm(1);
  errno = 0;
  romfs_image *image = romfs_image_open_planned(argv[1], plan);
  int err = errno;
  if (arm) arm(0);
  std::printf("open=%d errno=%d\n", image != nullptr ? 0 : -1, image != nullptr ? 0 : err);
  romfs_image_close(image);
  return 0;
}
