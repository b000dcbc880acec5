#!/usr/bin/env bash
# Peak memory (maximum resident set) of `tqsync pack` and `tqsync verify` on
# a save of mixed file sizes, against the same tool's baseline (a command
# that touches no save).
#
#   bench/savesync_memory.sh build/bin/tqsync        # 1024 MiB save
#   TQ_BENCH_SAVE_MIB=256 bench/savesync_memory.sh build/bin/tqsync
#
# The save is made in a temporary folder, removed at the end.
set -euo pipefail
tool=${1:?usage: savesync_memory.sh PATH/TO/tqsync}
mib=${TQ_BENCH_SAVE_MIB:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/tqsync-mem-XXXXXX")
trap 'rm -rf "$work"' EXIT

sizes=(4 16 64 256 1024 4096 16384)  # KiB, in turn, 64 files to a folder
total=0
n=0
while ((total < mib * 1024)); do
  size=${sizes[n % 7]}
  dir=$work/save/slot$((n / 64))
  mkdir -p "$dir"
  head -c $((size * 1024)) /dev/urandom >"$dir/file$n"
  total=$((total + size))
  n=$((n + 1))
done

# Maximum resident set of a command, in KiB.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

base=$(peak "$tool" base "$work/none")
pack=$(peak "$tool" pack "$work/save" BENCH "$work/out.tqsync")
verify=$(peak "$tool" verify "$work/out.tqsync")
echo "save: $n files, $((total / 1024)) MiB"
echo "baseline: $base KiB"
echo "pack:     $pack KiB (+$((pack - base)) KiB)"
echo "verify:   $verify KiB (+$((verify - base)) KiB)"
