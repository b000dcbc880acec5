/* A tiny host in plain C: packs a save, verifies the pack and decides. */
#include <stdio.h>
#include <tq/host/save_sync.h>

int main(int argc, char **argv) {
  ss_info packed, read_back;
  int both = 0;
  if (argc != 3) return 2;
  if (ss_pack(argv[1], "tiny", argv[2], &packed) != 0) return 1;
  if (ss_read(argv[2], NULL, &read_back) != 0) return 1;
  int outcome = ss_decide(packed.hash, "", read_back.hash, packed.saved, read_back.saved, 0, &both);
  printf("%s %s %d %d\n", read_back.hash, read_back.title, read_back.files, outcome);
  return 0;
}
