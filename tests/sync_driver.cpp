// Runs one save sync operation in a process of its own, so that a test can
// inject faults into it (a preloaded fault library is armed right before
// the operation) or kill it part-way:
//   sync_driver mount SAVE TITLE        the start, then a flush of up to 20 s
//   sync_driver pull SAVE PACK          brings the pack in
//   sync_driver after_exit SAVE TITLE   the send after the host has exited
// Prints one line with the result on standard output.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tq/host/save_sync.h"
#include "tq/host/sync_pull.h"

namespace {

void arm(int on) {
  using arm_fn = void (*)(int);
  if (auto fn = reinterpret_cast<arm_fn>(dlsym(RTLD_DEFAULT, "tqfault_arm"))) fn(on);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sync_driver mount|pull|after_exit|clear SAVE TITLE|PACK|-\n");
    return 2;
  }
  const char *op = argv[1];
  arm(1);
  if (std::strcmp(op, "mount") == 0) {
    save_sync_mount(argv[2], argv[3]);
    int r = save_sync_flush(20000);
    arm(0);
    std::printf("flush=%d\n", r);
  } else if (std::strcmp(op, "pull") == 0) {
    ss_info info;
    char backup[1024];
    int r = savesync::pull(argv[2], argv[3], &info, backup);
    int err = errno;
    arm(0);
    std::printf("pull=%d errno=%d backup=%s\n", r, r == 0 ? 0 : err, backup);
  } else if (std::strcmp(op, "clear") == 0) {
    char kept[1024];
    int r = savesync::clear_staging(argv[2], kept);
    arm(0);
    std::printf("clear=%d kept=%s\n", r, kept);
  } else if (std::strcmp(op, "after_exit") == 0) {
    int r = save_sync_after_exit(argv[2], argv[3]);
    arm(0);
    std::printf("after_exit=%d\n", r);
  } else {
    return 2;
  }
  return 0;
}
