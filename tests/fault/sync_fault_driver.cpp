// Runs one save sync operation in a process of its own, armed for the
// preloaded fault injection library (tests/fault/fault_inject.cpp), and
// prints its result as one line on standard output:
//
//   sync_fault_driver pack SAVE TITLE PACK   ss_pack
//   sync_fault_driver store PACK CLOUD       front_save_sync_store
//   sync_fault_driver base SAVE HASH         write_base
//   sync_fault_driver backup SAVE KIND       backup_dir (with its pruning)
//   sync_fault_driver bringin SAVE TITLE     the start of a game
//   sync_fault_driver send SAVE TITLE        the send after the host exited
//   sync_fault_driver start SAVE TITLE       the start, unarmed (the next
//                                            start after a fault)
//
// The line is "<op>=<result> errno=<errno>", with " path=<backup>" for a
// backup and " hash=<hash>" for a pack. Exit status 3: no such operation.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tq/host/backups.h"
#include "tq/host/cloud_file.h"
#include "tq/host/save_sync.h"
#include "tq/host/sync_base.h"

namespace {

void arm(int on) {
  using arm_fn = void (*)(int);
  static auto fn = reinterpret_cast<arm_fn>(dlsym(RTLD_DEFAULT, "tqfault_arm"));
  if (fn) fn(on);
}

// Runs `op` armed and prints its result with the errno it left.
template <typename Op>
int report(const char *name, Op op, const char *extra = "") {
  arm(1);
  int r = op();
  int err = errno;
  arm(0);
  std::printf("%s=%d errno=%d%s\n", name, r, err, extra);
  std::fflush(stdout);
  return 0;
}

int run(const char *op, const char *a, const char *b, const char *c) {
  if (std::strcmp(op, "pack") == 0 && c) {
    ss_info info;
    char extra[64] = "";
    arm(1);
    int r = ss_pack(a, b, c, &info);
    int err = errno;
    arm(0);
    if (r == 0) std::snprintf(extra, sizeof extra, " hash=%s", info.hash);
    std::printf("pack=%d errno=%d%s\n", r, err, extra);
    return 0;
  }
  if (std::strcmp(op, "store") == 0) return report(op, [&] { return front_save_sync_store(a, b); });
  if (std::strcmp(op, "base") == 0) return report(op, [&] { return savesync::write_base(a, b); });
  if (std::strcmp(op, "backup") == 0) {
    char path[1024] = "";
    arm(1);
    int r = savesync::backup_dir(a, b, path);
    int err = errno;
    arm(0);
    std::printf("backup=%d errno=%d path=%s\n", r, err, path);
    return 0;
  }
  if (std::strcmp(op, "bringin") == 0) {
    return report(op, [&] {
      save_sync_mount(a, b);
      return 0;
    });
  }
  if (std::strcmp(op, "send") == 0) return report(op, [&] { return save_sync_after_exit(a, b); });
  if (std::strcmp(op, "start") == 0) {
    save_sync_mount(a, b);
    std::printf("start=0 errno=0\n");
    return 0;
  }
  return 3;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: sync_fault_driver OP ARG ARG [ARG]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run(argv[1], argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
}
