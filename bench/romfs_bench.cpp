// Validating a game data image of one million entries (romfs_image_open)
// against reading the same table bytes alone; beside it, the same open with
// one thread, which reads the whole table first and then checks it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "launcher/romfs_image.h"

namespace {

constexpr uint64_t folders = 1000;
constexpr uint64_t files_per_folder = 999;  // 1 + 1000 + 999000 = 1000001 entries

void put_entry(std::string *table, const romfs_entry &e) {
  unsigned char raw[romfs_entry_size];
  romfs_entry_encode(&e, raw);
  table->append(reinterpret_cast<const char *>(raw), sizeof raw);
}

// Root -> folders "d0000".."d0999", each holding files "f000".."f998" of
// 16 bytes, all sharing one data block; names are laid out in entry order.
std::string make_image() {
  constexpr uint64_t data_end = romfs_header_size + 16;
  std::string table, names;
  put_entry(&table, {1, folders, 0, 0, 0, 0});
  char name[16];
  for (uint64_t d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "d%04u", static_cast<unsigned>(d));
    uint64_t start = 1 + folders + d * files_per_folder;
    put_entry(&table, {start, files_per_folder, static_cast<uint32_t>(names.size()), 5, 0, 0});
    names += name;
  }
  for (uint64_t d = 0; d < folders; ++d)
    for (uint64_t f = 0; f < files_per_folder; ++f) {
      std::snprintf(name, sizeof name, "f%03u", static_cast<unsigned>(f));
      put_entry(&table, {romfs_header_size, 16, static_cast<uint32_t>(names.size()), 4, 1, 0});
      names += name;
    }
  table += names;
  romfs_header h;
  std::memcpy(h.magic, romfs_magic, sizeof h.magic);
  h.table_offset = data_end;
  h.table_size = table.size();
  h.entry_count = 1 + folders + folders * files_per_folder;
  std::string out(romfs_header_size, '\0');
  romfs_header_encode(&h, reinterpret_cast<unsigned char *>(out.data()));
  return out + std::string(16, 'd') + table;
}

// The image file, written once per process and removed at exit.
struct bench_image {
  std::string path;
  uint64_t table_offset = 0, table_size = 0;
  bench_image() {
    char tmpl[] = "/tmp/romfs_bench.XXXXXX";
    int fd = mkstemp(tmpl);
    std::string bytes = make_image();
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    close(fd);
    path = tmpl;
    romfs_header h;
    romfs_header_decode(reinterpret_cast<const unsigned char *>(bytes.data()), &h);
    table_offset = h.table_offset;
    table_size = h.table_size;
  }
  ~bench_image() { unlink(path.c_str()); }
};

const bench_image &image() {
  static bench_image img;
  return img;
}

void open_with(benchmark::State &state, const romfs_read_plan &plan) {
  const bench_image &img = image();
  for (auto _ : state) {
    romfs_image *h = romfs_image_open_planned(img.path.c_str(), plan);
    if (h == nullptr) state.SkipWithError("image refused");
    romfs_image_close(h);
  }
  state.SetBytesProcessed(state.iterations() * img.table_size);
}

// As the launcher opens it: the records checked while a second thread reads
// them.
void BM_RomfsOpen(benchmark::State &state) {
  open_with(state, romfs_default_plan);
}

// The table read whole by one thread, then checked.
void BM_RomfsOpenOneThread(benchmark::State &state) {
  open_with(state, {UINT64_MAX, 1});
}

// The same with the entries checked one by one, no batches.
void BM_RomfsOpenOneByOne(benchmark::State &state) {
  open_with(state, {UINT64_MAX, 1, 1});
}

// The reference: the same table bytes read into a freshly allocated buffer,
// as the open must do.
void BM_RomfsReadTableOnly(benchmark::State &state) {
  const bench_image &img = image();
  int fd = open(img.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    void *buf = std::malloc(img.table_size);
    if (!romfs_image_read(fd, buf, img.table_size, img.table_offset))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * img.table_size);
}

}  // namespace

// Wall-clock times; the CPU column counts every thread of the process.
BENCHMARK(BM_RomfsOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RomfsOpenOneThread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_RomfsOpenOneByOne)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_RomfsReadTableOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK_MAIN();
