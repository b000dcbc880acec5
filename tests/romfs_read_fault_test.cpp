// A failed read anywhere in an image's table, whether the opening thread or
// the second thread that reads the records meets it, refuses the image with
// the read's errno; the open neither hangs nor reports success. A second
// thread that cannot start changes nothing but the way the table is read.
#include <gtest/gtest.h>

#include <string>

#include "launcher/romfs_image.h"
#include "tests/test_util.h"

namespace {

// A root with 40 files, valid, so that only a failed read can refuse it.
std::string valid_image() {
  std::string records, names;
  auto put = [&records](uint64_t start, uint64_t length, uint32_t name_offset, uint16_t name_length,
                        uint8_t is_file) {
    romfs_entry e{start, length, name_offset, name_length, is_file, 0};
    unsigned char raw[romfs_entry_size];
    romfs_entry_encode(&e, raw);
    records.append(reinterpret_cast<const char *>(raw), sizeof raw);
  };
  const int files = 40;
  put(1, files, 0, 0, 0);
  for (int i = 0; i < files; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    put(romfs_header_size, 0, static_cast<uint32_t>(names.size()), 3, 1);
    names += name;
  }
  romfs_header h{};
  std::copy(romfs_magic, romfs_magic + sizeof h.magic, h.magic);
  h.table_offset = romfs_header_size;
  h.table_size = records.size() + names.size();
  h.entry_count = files + 1;
  std::string out(romfs_header_size, '\0');
  romfs_header_encode(&h, reinterpret_cast<unsigned char *>(out.data()));
  return out + records + names;
}

std::string open_once(const std::string &image, const std::string &piece,
                      const std::map<std::string, std::string> &fault, const std::string &counts) {
  std::map<std::string, std::string> env = {
      {"LD_PRELOAD", bin_path("../lib/libtqfault.so")},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
      {"UBSAN_OPTIONS", "halt_on_error=1"}};
  env.insert(fault.begin(), fault.end());
  if (!counts.empty()) env["TQFAULT_COUNTS"] = counts;
  RunResult r = run_program({bin_path("romfs_open_driver"), image, piece}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> lines = lines_with(r.output, "open=");
  return lines.empty() ? r.output : "open=" + lines.back();
}

TEST(RomfsReadFaultTest, EveryFailedReadRefusesTheImage) {
  TempDir dir;
  const std::string image = dir / "romfs.img", counts = dir / "counts";
  write_file(image, valid_image());
  for (const char *piece : {"48", "200"}) {
    ASSERT_EQ(open_once(image, piece, {}, counts), "open=0 errno=0") << "in pieces of " << piece;
    long reads = 0;
    for (const std::string &line : lines_with(read_file(counts), "read "))
      reads = std::atol(line.c_str());
    ASSERT_GT(reads, 3) << "in pieces of " << piece;  // header, names, records in pieces
    for (long at = 1; at <= reads; ++at)
      for (const char *mode : {"once", "always"}) {
        std::map<std::string, std::string> fault = {{"TQFAULT_OP", "read"},
                                                    {"TQFAULT_AT", std::to_string(at)},
                                                    {"TQFAULT_ERRNO", "EIO"},
                                                    {"TQFAULT_MODE", mode}};
        EXPECT_EQ(open_once(image, piece, fault, ""), "open=-1 errno=5")
            << "read #" << at << " " << mode << ", pieces of " << piece;
      }
  }
}

// No second thread to be had: the table is read whole and checked, and the
// image opens as it would have.
TEST(RomfsReadFaultTest, WithoutASecondThreadTheTableIsReadWhole) {
  TempDir dir;
  const std::string image = dir / "romfs.img";
  write_file(image, valid_image());
  std::map<std::string, std::string> fault = {
      {"TQFAULT_OP", "thread"}, {"TQFAULT_AT", "1"}, {"TQFAULT_ERRNO", "11"}};
  EXPECT_EQ(open_once(image, "48", fault, ""), "open=0 errno=0");
}

}  // namespace
