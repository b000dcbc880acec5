/* A host in plain C that names its save folder relative to the folder it
 * starts in and later changes its working folder, as a game that moves
 * between folders while it runs does: it starts save sync, moves, writes
 * its first save, commits and flushes.
 *
 *   moving_host GAME ELSEWHERE   (GAME an absolute path holding "save")
 */
#include <stdio.h>
#include <tq/host/save_sync.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char slot[2048];
  FILE *f;
  if (argc != 3 || chdir(argv[1]) != 0) return 2;
  save_sync_mount("save", "tiny");
  if (chdir(argv[2]) != 0) return 2;
  snprintf(slot, sizeof slot, "%s/save/slot1", argv[1]);
  f = fopen(slot, "wb");
  if (!f || fputs("progress", f) < 0 || fclose(f) != 0) return 2;
  save_sync_committed();
  printf("flush %d\n", save_sync_flush(20000));
  return 0;
}
