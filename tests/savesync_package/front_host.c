/* A host in plain C with a file front of its own: it keeps the cloud file
 * with plain copies, counts what the synchroniser asks of it, and calls the
 * entry points in orders a host may.
 *
 *   front_host play SAVE   the game: commits and a flush around the start
 *   front_host exit SAVE   the launcher's send after the game has ended
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tq/host/save_sync.h>

static int fetches, stores, clones;

static int copy_file(const char *from, const char *to) {
  char buf[4096];
  size_t n;
  int ok;
  FILE *in = fopen(from, "rb"), *out;
  if (!in) return -1;
  out = fopen(to, "wb");
  if (!out) {
    fclose(in);
    return -1;
  }
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) break;
  ok = !ferror(in) && !ferror(out);
  fclose(in);
  if (fclose(out) != 0) ok = 0;
  if (!ok) remove(to);
  return ok ? 0 : -1;
}

int front_save_sync_fetch(const char *cloud, const char *dest) {
  FILE *in = fopen(cloud, "rb");
  ++fetches;
  if (!in) return errno == ENOENT ? 0 : -1;
  fclose(in);
  return copy_file(cloud, dest) == 0 ? 1 : -1;
}

int front_save_sync_store(const char *pack, const char *cloud) {
  char tmp[1100];
  ++stores;
  snprintf(tmp, sizeof tmp, "%s.host", cloud);
  if (copy_file(pack, tmp) != 0) return 0;
  if (rename(tmp, cloud) != 0) {
    remove(tmp);
    return 0;
  }
  return 1;
}

int tq_fs_clone_committed(const char *src, const char *dest) {
  char cmd[2200];
  ++clones;
  snprintf(cmd, sizeof cmd, "cp -a '%s' '%s'", src, dest);
  return system(cmd) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  const char *save;
  if (argc != 3) return 2;
  save = argv[2];
  if (strcmp(argv[1], "play") == 0) {
    printf("flush before the start %d\n", save_sync_flush(0));
    save_sync_committed();
    save_sync_mount(save, "tiny");
    save_sync_mount(save, "tiny");
    save_sync_committed();
    save_sync_committed();
    printf("flush %d\n", save_sync_flush(20000));
  } else if (strcmp(argv[1], "exit") == 0) {
    printf("after exit without a title %d\n", save_sync_after_exit(save, NULL));
    printf("after exit %d\n", save_sync_after_exit(save, "tiny"));
  } else {
    return 2;
  }
  printf("stores %d fetched %d cloned %d\n", stores, fetches > 0, clones > 0);
  return 0;
}
