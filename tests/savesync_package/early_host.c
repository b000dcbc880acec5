/* A host in plain C that starts its game before main, from a constructor
 * (as a host loaded as a shared library does from its initialiser): it
 * reconciles, commits and flushes there, and commits and flushes once more
 * in main.
 *
 *   early_host SAVE
 */
#include <stdio.h>
#include <stdlib.h>
#include <tq/host/save_sync.h>

static const char *save_path;
static int early_flush = -1;

__attribute__((constructor)) static void start_game(void) {
  save_path = getenv("EARLY_HOST_SAVE");
  if (!save_path) return;
  save_sync_mount(save_path, "tiny");
  save_sync_committed();
  early_flush = save_sync_flush(20000);
}

int main(void) {
  if (!save_path) return 2;
  save_sync_committed();
  printf("flush before main %d\n", early_flush);
  printf("flush %d\n", save_sync_flush(20000));
  return 0;
}
