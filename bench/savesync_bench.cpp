// Throughput of packing, verifying and cloning a save, beside the machine's
// own references: `openssl dgst -sha256` over the same bytes in one file,
// and `cp -a` of the same tree.
//
// The save (TQ_BENCH_SAVE_MIB, default 512) is made of mixed file sizes in a
// temporary folder, which is removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tq/host/backups.h"
#include "tq/host/save_sync.h"

namespace fs = std::filesystem;

namespace {

struct bench_data {
  fs::path dir;
  std::string save, flat;
  int64_t bytes = 0;
};

bench_data g_data;

void fill(std::vector<char> &buf, uint64_t &state) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&buf[i], &state, 8);
  }
}

// Files of 4 KiB to 16 MiB in turn, 64 to a folder, until the total is
// reached; the same bytes also go into one flat file for the hash reference.
void make_data() {
  const char *mib = std::getenv("TQ_BENCH_SAVE_MIB");
  int64_t total = (mib ? std::atoll(mib) : 512) << 20;
  std::string pattern = (fs::temp_directory_path() / "tqsync-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_data.dir = pattern;
  g_data.save = (g_data.dir / "save").string();
  g_data.flat = (g_data.dir / "flat.bin").string();
  const size_t sizes[] = {4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20};
  std::ofstream flat(g_data.flat, std::ios::binary);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  std::vector<char> buf;
  for (int n = 0; g_data.bytes < total; ++n) {
    size_t size = sizes[n % 7];
    buf.resize(size);
    fill(buf, state);
    fs::path folder = fs::path(g_data.save) / ("slot" + std::to_string(n / 64));
    fs::create_directories(folder);
    std::ofstream(folder / ("file" + std::to_string(n)), std::ios::binary).write(buf.data(), size);
    flat.write(buf.data(), size);
    g_data.bytes += size;
  }
}

void finish(benchmark::State &state) {
  state.SetBytesProcessed(state.iterations() * g_data.bytes);
}

void BM_OpensslDgstSha256(benchmark::State &state) {
  std::string cmd = "openssl dgst -sha256 " + g_data.flat + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
  }
  finish(state);
}

void BM_SsPack(benchmark::State &state) {
  std::string out = (g_data.dir / "out.tqsync").string();
  for (auto _ : state) {
    ss_info info;
    if (ss_pack(g_data.save.c_str(), "BENCH", out.c_str(), &info) != 0)
      state.SkipWithError("ss_pack failed");
  }
  finish(state);
  fs::remove(out);
}

// Packing into a path that holds nothing, as the send does (it clears its
// folder before it clones and packs); the previous pack is removed, and the
// removal written out, outside the timing.
void BM_SsPackNew(benchmark::State &state) {
  std::string out = (g_data.dir / "new.tqsync").string();
  for (auto _ : state) {
    ss_info info;
    if (ss_pack(g_data.save.c_str(), "BENCH", out.c_str(), &info) != 0)
      state.SkipWithError("ss_pack failed");
    state.PauseTiming();
    fs::remove(out);
    sync();
    state.ResumeTiming();
  }
  finish(state);
}

void BM_SsReadVerify(benchmark::State &state) {
  std::string pack = (g_data.dir / "in.tqsync").string();
  ss_info info;
  if (ss_pack(g_data.save.c_str(), "BENCH", pack.c_str(), &info) != 0) std::abort();
  for (auto _ : state) {
    if (ss_read(pack.c_str(), nullptr, &info) != 0) state.SkipWithError("ss_read failed");
  }
  finish(state);
  fs::remove(pack);
}

void BM_CloneCommitted(benchmark::State &state) {
  std::string dst = (g_data.dir / "clone").string();
  for (auto _ : state) {
    if (tq_fs_clone_committed(g_data.save.c_str(), dst.c_str()) != 0)
      state.SkipWithError("clone failed");
    state.PauseTiming();
    savesync::rm_tree(dst.c_str());
    state.ResumeTiming();
  }
  finish(state);
}

void BM_CpA(benchmark::State &state) {
  std::string dst = (g_data.dir / "copy").string();
  std::string cmd = "cp -a " + g_data.save + " " + dst;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    savesync::rm_tree(dst.c_str());
    state.ResumeTiming();
  }
  finish(state);
}

}  // namespace

#define TQ_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)
TQ_BENCH(BM_OpensslDgstSha256);
TQ_BENCH(BM_SsPack);
TQ_BENCH(BM_SsPackNew);
TQ_BENCH(BM_SsReadVerify);
TQ_BENCH(BM_CloneCommitted);
TQ_BENCH(BM_CpA);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  make_data();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_data.dir, ec);
  return 0;
}
