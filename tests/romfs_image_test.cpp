/*
 * Tests the romfs image opener against images built byte by byte by a writer of the tests' own, so
 * that each header, root, name, entry, tree-shape and sibling-order rule can be broken alone. Each
 * image is written to a temporary file and opened through verdict, which requires every read plan
 * to agree on the errno and on the count of flagged files. Long runs of files place each fault at
 * several positions so that batched checks meet it at every slot. Further tests cover the table
 * kept by the handle, errno passthrough, FIFOs, descriptor release, the low-level read, record
 * codecs and the committed seed corpus.
 */
#include "launcher/romfs_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A small image writer of the tests' own, with its own little-endian
// encoding, so that any field can be set to a damaged value.
struct raw_entry {
  // Field widths match the 24-byte record that bytes() writes: 8 + 8 + 4 + 2 + 1 + 1.
  uint64_t start = 0;
  uint64_t length = 0;
  uint32_t name_offset = 0;
  uint16_t name_length = 0;
  uint8_t is_file = 0;
  uint8_t file_flag = 0;
};

// Writes the low `bytes` bytes of v, least significant first, and drops any higher bits, so v =
// 0x1234 with bytes = 1 writes only 0x34.
void put_le(std::string *out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out->push_back(static_cast<char>(v >> (8 * k)));
}

struct raw_image {
  // The header is 32 bytes: these 8 magic bytes followed by table_offset, table_size and
  // entry_count, each 8 bytes.
  std::string magic = "TQROMFS1";
  uint64_t data_size = 64;  // file data bytes between header and table
  std::vector<raw_entry> entries;
  std::string names;
  // When unset, bytes() writes the true value; setting one forges that header field while the body
  // stays as built.
  std::optional<uint64_t> table_offset, table_size, entry_count;
  size_t cut = 0;  // bytes dropped from the end of the file

  // Appends an entry whose name is added to the name table.
  raw_entry &add(const std::string &name, uint8_t is_file, uint64_t start, uint64_t length) {
    raw_entry e;
    e.start = start;
    e.length = length;
    // Each name is appended right after the previous one with no separator, so its offset is the
    // current size of the name table.
    e.name_offset = static_cast<uint32_t>(names.size());
    e.name_length = static_cast<uint16_t>(name.size());
    e.is_file = is_file;
    names += name;
    entries.push_back(e);
    return entries.back();
  }
  raw_entry &folder(const std::string &name, uint64_t start, uint64_t length) {
    return add(name, 0, start, length);
  }
  raw_entry &file(const std::string &name, uint64_t start, uint64_t length) {
    return add(name, 1, start, length);
  }

  // The table follows the 32-byte header and the data, so the default data_size of 64 puts it at
  // 96.
  uint64_t real_table_offset() const { return 32 + data_size; }

  std::string bytes() const {
    std::string out = magic;
    // The true table size: 24 bytes per record plus the name bytes, e.g. 7 × 24 + 6 = 174 for
    // sample().
    uint64_t table = entries.size() * 24 + names.size();
    put_le(&out, table_offset.value_or(real_table_offset()), 8);
    put_le(&out, table_size.value_or(table), 8);
    put_le(&out, entry_count.value_or(entries.size()), 8);
    out.append(data_size, 'd');
    for (const raw_entry &e : entries) {
      put_le(&out, e.start, 8);
      put_le(&out, e.length, 8);
      put_le(&out, e.name_offset, 4);
      put_le(&out, e.name_length, 2);
      put_le(&out, e.is_file, 1);
      put_le(&out, e.file_flag, 1);
    }
    out += names;
    // Cutting happens after the whole layout is written, so it only shortens the tail of the
    // table.
    out.resize(out.size() - cut);
    return out;
  }
};

// A valid image of two levels:
//   0 root -> 1..3;  1 "a"/ -> 4..5;  2 "b" file;  3 "c"/ -> 6;
//   4 "x" file;  5 "y" file;  6 "z" file.
raw_image sample() {
  raw_image img;
  // A folder's start and length give the index of its first child entry and the number of
  // children; the root's children are entries 1 to 3.
  img.folder("", 1, 3);
  img.folder("a", 4, 2);
  // A file's start is an absolute byte offset into the image; b occupies bytes 32 to 42 of the
  // data region, which runs from 32 to 96.
  img.file("b", 32, 10);
  img.folder("c", 6, 1);
  img.file("x", 42, 0);
  img.file("y", 42, 20);
  img.file("z", 62, 34);  // ends exactly at table_offset 96
  return img;
}

// The root alone.
raw_image root_only() {
  raw_image img;
  img.folder("", 1, 0);
  return img;
}

// The root with children of the given names, all empty files.
raw_image siblings(const std::vector<std::string> &names) {
  raw_image img;
  // All children are empty files at offset 32, so only their names can matter.
  img.folder("", 1, names.size());
  for (const std::string &n : names) img.file(n, 32, 0);
  return img;
}

class RomfsImageTest : public ::testing::Test {
 public:
  // ASSERT in SetUp stops the test before any path is used when no folder can be made.
  void SetUp() override {
    char tmpl[] = "/tmp/romfs_image_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/romfs.img";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  void write_file(const std::string &bytes) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The whole image must go out in one write call; a short write fails the test.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  // Opens the image and returns 0 when valid, else the errno of the refusal.
  // The table is read whole and then checked, and once more with its
  // records read on a second thread in small pieces (some splitting
  // records) while they are checked; both must agree.
  // The verdict of an open that reads the table whole and checks it as the
  // processor allows; reading in pieces, and checking in narrower batches
  // or one by one, must agree with it.
  int verdict(const raw_image &img, uint64_t *flagged = nullptr) {
    write_file(img.bytes());
    uint64_t whole_flagged = 0;
    // The whole-table open is the reference; every other plan below is compared with both its
    // errno and its flagged count.
    int whole = open_with({UINT64_MAX, 1}, &whole_flagged);
    // Pieces of 5 bytes split records, pieces of one record size align with records, and 4096 is
    // larger than any table built in these tests.
    for (size_t piece : {size_t{5}, romfs_entry_size, size_t{4096}}) {
      uint64_t pieces_flagged = 0;
      EXPECT_EQ(open_with({0, piece}, &pieces_flagged), whole) << "in pieces of " << piece;
      EXPECT_EQ(pieces_flagged, whole_flagged) << "in pieces of " << piece;
    }
    // A cap of 1 forces every record to be checked one by one.
    for (unsigned widest : {4u, 1u}) {
      uint64_t narrow_flagged = 0;
      EXPECT_EQ(open_with({UINT64_MAX, 1, widest}, &narrow_flagged), whole)
          << "in batches of at most " << widest;
      EXPECT_EQ(narrow_flagged, whole_flagged) << "in batches of at most " << widest;
    }
    // The flagged count is reported only from the reference open.
    if (flagged != nullptr) *flagged = whole_flagged;
    return whole;
  }

  int open_with(const romfs_read_plan &plan, uint64_t *flagged) {
    // errno is cleared first so that a refusal which sets no errno comes back as -1, distinct from
    // both success and any errno.
    errno = 0;
    romfs_image *image = romfs_image_open_planned(path_.c_str(), plan);
    if (image == nullptr) return errno != 0 ? errno : -1;
    *flagged = image->flagged_files;
    romfs_image_close(image);
    return 0;
  }

  std::string dir_, path_;
};

struct image_case {
  const char *what;
  std::function<raw_image()> make;
  int expected;  // 0 valid, else errno
};

std::vector<image_case> header_cases() {
  return {
      {"sample is valid", sample, 0},
      {"root only", root_only, 0},
      {"magic off by one byte",
       [] {
         auto i = sample();
         i.magic[7] = '2';
         return i;
       },
       EINVAL},
      {"file shorter than a header",
       [] {
         // With no data and no names, the image is 32 + 24 = 56 bytes; cutting 25 leaves 31, one
         // byte short of a header.
         auto i = root_only();
         i.data_size = 0;
         i.cut = 25;
         return i;
       },
       EINVAL},
      {"entry_count 0",
       [] {
         auto i = sample();
         i.entry_count = 0;
         return i;
       },
       EINVAL},
      {"entry_count over 32 bits, low bits right",
       [] {
         auto i = sample();
         // The low 32 bits equal the real count of 7, yet the image is refused.
         i.entry_count = (1ull << 32) + 7;
         return i;
       },
       EINVAL},
      {"entry_count one more than the table holds",
       [] {
         auto i = sample();
         // Eight records would need 192 bytes, more than the 174-byte table.
         i.entry_count = 8;
         return i;
       },
       EINVAL},
      {"table_offset 31",
       [] {
         auto i = root_only();
         i.data_size = 0;
         // Offset 31 plus size 25 still ends exactly at the end of the file, so the only fault is
         // that the table overlaps the header.
         i.table_offset = 31;
         i.table_size = 25;
         return i;
       },
       EINVAL},
      {"table_offset 32 with no data",
       [] {
         auto i = root_only();
         // With no data the table starts right at 32, and that is allowed.
         i.data_size = 0;
         return i;
       },
       0},
      {"table_offset past the end",
       [] {
         auto i = sample();
         i.table_offset = 1000;
         return i;
       },
       EINVAL},
      {"table_size one short",
       [] {
         auto i = sample();
         // The size must be exact: 7 × 24 + 6 = 174, so both 173 and 175 are refused.
         i.table_size = 7 * 24 + i.names.size() - 1;
         return i;
       },
       EINVAL},
      {"table_size one long",
       [] {
         auto i = sample();
         i.table_size = 7 * 24 + i.names.size() + 1;
         return i;
       },
       EINVAL},
      {"file cut short by one byte",
       [] {
         auto i = sample();
         // One byte missing leaves the declared table running past the end of the file.
         i.cut = 1;
         return i;
       },
       EINVAL},
  };
}

std::vector<image_case> root_cases() {
  return {
      {"root start 0",
       [] {
         auto i = root_only();
         // The root's children must start at entry 1, even when the root has none.
         i.entries[0].start = 0;
         return i;
       },
       EINVAL},
      {"root start 2",
       [] {
         auto i = root_only();
         i.entries[0].start = 2;
         return i;
       },
       EINVAL},
      {"root is a file",
       [] {
         auto i = sample();
         i.entries[0].is_file = 1;
         return i;
       },
       EINVAL},
      {"root has a name",
       [] {
         auto i = sample();
         i.entries[0].name_length = 1;
         return i;
       },
       EINVAL},
      {"root flagged",
       [] {
         auto i = sample();
         i.entries[0].file_flag = 1;
         return i;
       },
       EINVAL},
      {"root name_offset at N",
       [] {
         auto i = sample();
         // With a zero-length name, an offset equal to the name table size N, here 6, is accepted;
         // 7 is refused.
         i.entries[0].name_offset = 6;
         return i;
       },
       0},
      {"root name_offset past N",
       [] {
         auto i = sample();
         i.entries[0].name_offset = 7;
         return i;
       },
       EINVAL},
      {"root length past the entries",
       [] {
         auto i = sample();
         // Children from 1 through 7 would run past the last index, which is 6.
         i.entries[0].length = 7;
         return i;
       },
       EINVAL},
  };
}

raw_image named(const std::string &name) {
  return siblings({name});
}

std::vector<image_case> name_cases() {
  return {
      {"name \".\"", [] { return named("."); }, EINVAL},
      {"name \"..\"", [] { return named(".."); }, EINVAL},
      {"name \"...\"", [] { return named("..."); }, 0},
      {"name \".a\"", [] { return named(".a"); }, 0},
      {"empty name", [] { return named(""); }, EINVAL},
      {"name with \"/\"", [] { return named("a/b"); }, EINVAL},
      {"name with NUL", [] { return named(std::string("a\0b", 3)); }, EINVAL},
      {"name of 768 bytes", [] { return named(std::string(768, 'n')); }, 0},
      {"name of 769 bytes", [] { return named(std::string(769, 'n')); }, EINVAL},
      {"name one byte past N",
       [] {
         // z sits at name offset 5, so a length of 2 reaches byte 7 of a 6-byte name table.
         auto i = sample();
         i.entries[6].name_length = 2;
         return i;
       },
       EINVAL},
      {"name offset far past N",
       [] {
         auto i = sample();
         // The largest 32-bit offset, far past the 6-byte name table.
         i.entries[6].name_offset = 0xffffffff;
         return i;
       },
       EINVAL},
  };
}

std::vector<image_case> entry_cases() {
  return {
      {"is_file 2",
       [] {
         auto i = sample();
         i.entries[2].is_file = 2;
         return i;
       },
       EINVAL},
      {"flag on a folder",
       [] {
         auto i = sample();
         i.entries[1].file_flag = 1;
         return i;
       },
       EINVAL},
      {"flag 2 on a file",
       [] {
         auto i = sample();
         i.entries[2].file_flag = 2;
         return i;
       },
       EINVAL},
      {"file data at 31",
       [] {
         auto i = sample();
         // Offset 31 lies inside the header; 32 is the first byte of data.
         i.entries[2].start = 31;
         return i;
       },
       EINVAL},
      {"file data at 32",
       [] {
         auto i = sample();
         i.entries[2].start = 32;
         return i;
       },
       0},
      {"file ends one past table_offset",
       [] {
         auto i = sample();
         // z starts at 62, so a length of 35 ends at 97, one past table_offset 96.
         i.entries[6].length = 35;
         return i;
       },
       EINVAL},
      {"empty file at table_offset",
       [] {
         auto i = sample();
         // A zero-length file may sit exactly at table_offset 96, but not at 97.
         i.entries[4].start = 96;
         return i;
       },
       0},
      {"empty file past table_offset",
       [] {
         auto i = sample();
         i.entries[4].start = 97;
         return i;
       },
       EINVAL},
      {"file size wraps around",
       [] {
         auto i = sample();
         // 32 plus this length wraps past 2^64 to 11, which lies below the table, yet the image is
         // refused.
         i.entries[2].length = ~0ull - 20;
         return i;
       },
       EINVAL},
  };
}

std::vector<image_case> shape_cases() {
  return {
      {"second folder's block before the first's",
       [] {
         auto i = sample();
         // Child blocks must follow the order of their folders: a, entry 1, may not own a later
         // block than c, entry 3.
         i.entries[1].start = 5;
         i.entries[3].start = 4;
         return i;
       },
       EINVAL},
      {"folder block past entry_count",
       [] {
         auto i = sample();
         // c's block would cover entries 6 and 7, and entry 7 does not exist.
         i.entries[3].length = 2;
         return i;
       },
       EINVAL},
      {"folder start past entry_count",
       [] {
         auto i = sample();
         // Even with no children, a folder may start at most at the entry count, 7; the case at
         // 659 is accepted with start 3 for 3 entries.
         i.entries[3].start = 8;
         i.entries[3].length = 0;
         return i;
       },
       EINVAL},
      {"orphan entry at the end",
       [] {
         auto i = sample();
         // With c owning nothing, entry 6, z, belongs to no folder.
         i.entries[3].length = 0;
         return i;
       },
       EINVAL},
      {"root's children end before the last entry",
       [] {
         // The root claims only a, which leaves b without a parent.
         auto i = siblings({"a", "b"});
         i.entries[0].length = 1;
         return i;
       },
       EINVAL},
      {"empty orphan folder owning itself",
       [] {
         // The root owns only a, so b at index 2 is an orphan, and its empty block starts at its
         // own index.
         raw_image i;
         i.folder("", 1, 1);
         i.file("a", 32, 0);
         i.folder("b", 2, 0);
         return i;
       },
       EINVAL},
      {"folder whose block starts at itself",
       [] {
         // a's block starts at index 1, its own index, so a would be its own child.
         raw_image i;
         i.folder("", 1, 1);
         i.folder("a", 1, 1);
         return i;
       },
       EINVAL},
      {"folder that is its own only child",
       [] {
         raw_image i;
         i.folder("", 1, 0);
         i.folder("a", 1, 1);
         return i;
       },
       EINVAL},
      {"empty folders last",
       [] {
         // An empty folder's start may equal the entry count, 3 here.
         raw_image i;
         i.folder("", 1, 2);
         i.folder("a", 3, 0);
         i.folder("b", 3, 0);
         return i;
       },
       0},
  };
}

std::vector<image_case> order_cases() {
  return {
      {"a then ab",
       [] {
         // Names compare bytewise, so a prefix sorts before any longer name that extends it.
         return siblings({"a", "ab"});
       },
       0},
      {"ab then a",
       [] {
         return siblings({"ab", "a"});
       },
       EINVAL},
      {"b then a",
       [] {
         return siblings({"b", "a"});
       },
       EINVAL},
      {"a twice",
       [] {
         // Equal sibling names are refused, not only descending ones.
         return siblings({"a", "a"});
       },
       EINVAL},
      {"bytes compare unsigned: 7f then 80",
       [] {
         return siblings({"\x7f", "\x80"});
       },
       0},
      {"bytes compare unsigned: 80 then 7f",
       [] {
         return siblings({"\x80", "\x7f"});
       },
       EINVAL},
      {"three in order",
       [] {
         return siblings({"a", "b", "c"});
       },
       0},
      {"last pair out of order",
       [] {
         return siblings({"a", "c", "b"});
       },
       EINVAL},
      {"same name in two folders",
       [] {
         // The root holds a and b; a holds a second b. Order and uniqueness are checked only among
         // siblings.
         raw_image i;
         i.folder("", 1, 2);
         i.folder("a", 3, 1);
         i.file("b", 32, 0);
         i.file("b", 32, 0);
         return i;
       },
       0},
      {"disorder inside a subfolder",
       [] {
         auto i = sample();
         // Swapping the offsets makes folder a list y before x.
         std::swap(i.entries[4].name_offset, i.entries[5].name_offset);
         return i;
       },
       EINVAL},
  };
}

// A folder of many files is checked in batches where the processor allows,
// and one by one around whatever a batch cannot settle. These images are the
// root holding 41 empty files with names in order; each rule is broken at
// several places in the run, so that every place in a batch is tried.
constexpr int run_files = 41;
// Entry indexes; entry 1 opens the run. Every place in a batch of four is
// among them, and most of the places in one of eight.
const int run_places[] = {2, 5, 9, 15, 20, 30, 41};

// Zero-padding to two digits keeps the names' byte order the same as their numeric order for every
// j up to 99.
std::string numbered(const std::string &prefix, int j) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", j);
  return prefix + digits;
}

// Child j (entry j + 1) is named by name_of(j).
raw_image file_run(const std::function<std::string(int)> &name_of) {
  std::vector<std::string> names;
  for (int j = 0; j < run_files; ++j) names.push_back(name_of(j));
  return siblings(names);
}

raw_image plain_run() {
  return file_run([](int j) { return numbered("n", j); });
}

// Names around entry at sort below "." before it and above ".." after it.
raw_image run_with_name_at(int at, const std::string &name) {
  // '-' sorts just below '.' and '0' just above it, so only the name placed at `at` can break a
  // rule.
  return file_run([&](int j) { return j + 1 == at ? name : numbered(j + 1 < at ? "-" : "0", j); });
}

struct run_case {
  const char *what;
  std::function<raw_image(int at)> make;
  int expected;
};

std::vector<run_case> run_cases() {
  // Builds a fresh plain run for each place and changes only entry `at`.
  auto edit = [](std::function<void(raw_entry &)> change) {
    return [change](int at) {
      raw_image img = plain_run();
      change(img.entries[at]);
      return img;
    };
  };
  auto renamed = [](std::function<std::string(int j, int at)> name_of) {
    // Children are named by name_of(j, at), so the name at `at` can depend on its neighbour's
    // number.
    return [name_of](int at) { return file_run([&](int j) { return name_of(j, at); }); };
  };
  // As in sample(), data runs from 32 to table_offset 96, so start 90 with length 7 ends at 97. At
  // entry 2, j − 2 is −1, and "n-1" still sorts below "n00".
  return {
      {"the run as made", [](int) { return plain_run(); }, 0},
      {"empty name", edit([](raw_entry &e) { e.name_length = 0; }), EINVAL},
      {"name of 768 bytes", renamed([](int j, int at) {
         // "n" plus two digits is 3 bytes, so 765 extra bytes make 768 and 766 make 769.
         return numbered("n", j) + std::string(j + 1 == at ? 765 : 0, 'x');
       }),
       0},
      {"name of 769 bytes", renamed([](int j, int at) {
         return numbered("n", j) + std::string(j + 1 == at ? 766 : 0, 'x');
       }),
       EINVAL},
      {"is_file 2", edit([](raw_entry &e) { e.is_file = 2; }), EINVAL},
      {"flag 2 on a file", edit([](raw_entry &e) { e.file_flag = 2; }), EINVAL},
      {"flagged file", edit([](raw_entry &e) { e.file_flag = 1; }), 0},
      {"empty folder among the files",
       [](int at) {
         raw_image img = plain_run();
         img.entries[at].is_file = 0;
         // The start equals the entry count, 42, and the length stays 0, so this is an empty
         // folder with no children.
         img.entries[at].start = img.entries.size();
         return img;
       },
       0},
      {"file data at 31", edit([](raw_entry &e) { e.start = 31; }), EINVAL},
      {"empty file at table_offset", edit([](raw_entry &e) { e.start = 96; }), 0},
      {"file ends one past table_offset", edit([](raw_entry &e) { e.start = 90, e.length = 7; }),
       EINVAL},
      {"file data past table_offset", edit([](raw_entry &e) { e.start = 97; }), EINVAL},
      {"file size wraps around", edit([](raw_entry &e) { e.start = 33, e.length = UINT64_MAX; }),
       EINVAL},
      {"name \".\"", [](int at) { return run_with_name_at(at, "."); }, EINVAL},
      {"name \"..\"", [](int at) { return run_with_name_at(at, ".."); }, EINVAL},
      {"name \"...\"", [](int at) { return run_with_name_at(at, "..."); }, 0},
      {"name with \"/\"",
       renamed([](int j, int at) { return numbered(j + 1 == at ? "n/" : "n", j); }), EINVAL},
      {"name before the one ahead of it",
       renamed([](int j, int at) { return numbered("n", j + 1 == at ? j - 2 : j); }), EINVAL},
      {"name equal to the one ahead of it",
       renamed([](int j, int at) { return numbered("n", j + 1 == at ? j - 1 : j); }), EINVAL},
      {"names alike for eight bytes, in order",
       renamed([](int j, int) { return numbered("same eight", j); }), 0},
      {"names alike for eight bytes, out of order",
       renamed([](int j, int at) { return numbered("same eight", j + 1 == at ? j - 2 : j); }),
       EINVAL},
  };
}

void run_cases(RomfsImageTest *t, const std::vector<image_case> &cases) {
  // Each case builds its image anew, so no case sees another's edits.
  for (const image_case &c : cases) EXPECT_EQ(t->verdict(c.make()), c.expected) << c.what;
}

}  // namespace

TEST_F(RomfsImageTest, HeaderRules) {
  run_cases(this, header_cases());
}
TEST_F(RomfsImageTest, RootRules) {
  run_cases(this, root_cases());
}
TEST_F(RomfsImageTest, NameRules) {
  run_cases(this, name_cases());
}
TEST_F(RomfsImageTest, EntryRules) {
  run_cases(this, entry_cases());
}
TEST_F(RomfsImageTest, TreeShape) {
  run_cases(this, shape_cases());
}
TEST_F(RomfsImageTest, SiblingOrder) {
  run_cases(this, order_cases());
}

TEST_F(RomfsImageTest, RulesHoldInsideLongRunsOfFiles) {
  for (const run_case &c : run_cases())
    for (int at : run_places)
      EXPECT_EQ(verdict(c.make(at)), c.expected) << c.what << " at entry " << at;
  // A name reaching one byte past the name table: the last entry's name is
  // the last in the table.
  raw_image img = plain_run();
  // The last entry's name ends the name table, so one more byte of length reaches past it.
  img.entries.back().name_length += 1;
  EXPECT_EQ(verdict(img), EINVAL);
}

TEST_F(RomfsImageTest, FlaggedFilesInLongRunsAreCounted) {
  raw_image img = plain_run();
  // Every place in run_places is a file entry, so all seven are flagged.
  for (int at : run_places) img.entries[at].file_flag = 1;
  uint64_t flagged = 0;
  ASSERT_EQ(verdict(img, &flagged), 0);
  EXPECT_EQ(flagged, std::size(run_places));
}

TEST_F(RomfsImageTest, FlaggedFilesAreCounted) {
  raw_image img = sample();
  img.entries[2].file_flag = 1;
  img.entries[6].file_flag = 1;
  uint64_t flagged = 0;
  ASSERT_EQ(verdict(img, &flagged), 0);
  EXPECT_EQ(flagged, 2u);
}

TEST_F(RomfsImageTest, HandleHoldsTheTable) {
  raw_image img = sample();
  const std::string bytes = img.bytes();
  write_file(bytes);
  // The table is the last 174 bytes of the image: 7 records of 24 bytes and then 6 name bytes.
  const std::string table = bytes.substr(bytes.size() - (7 * 24 + img.names.size()));
  for (const romfs_read_plan &plan : {romfs_default_plan, romfs_read_plan{0, 5}}) {
    romfs_image *image = romfs_image_open_planned(path_.c_str(), plan);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->entries, 7u);
    EXPECT_EQ(image->flagged_files, 0u);
    ASSERT_EQ(image->table_size, table.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image->table), table.size()), table);
    // Names start right after the records, 168 bytes into the table.
    EXPECT_EQ(image->names, image->table + 7 * 24);
    romfs_entry z = romfs_image_entry(image, 6);
    EXPECT_EQ(z.start, 62u);
    EXPECT_EQ(z.length, 34u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image->names) + z.name_offset, 1), "z");
    romfs_image_close(image);
  }
}

TEST_F(RomfsImageTest, SystemErrorsKeepTheirNumber) {
  errno = 0;
  // System failures keep their own errno, ENOENT or EISDIR, rather than becoming EINVAL.
  EXPECT_EQ(romfs_image_open((dir_ + "/missing.img").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(romfs_image_open(dir_.c_str()), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

// A FIFO in place of the image must not hang the launch waiting for a writer.
TEST_F(RomfsImageTest, FifoIsRefusedWithoutBlocking) {
  // With no writer, a plain blocking open of a FIFO for reading would wait forever.
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  EXPECT_EQ(romfs_image_open(path_.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

int open_descriptors() {
  int n = 0;
  // The count includes "." and ".." and the descriptor opendir itself holds, but these extras are
  // the same on every call, so the before and after counts compare fairly.
  DIR *d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

TEST_F(RomfsImageTest, RefusalReleasesTheDescriptor) {
  // Opens are refused at the header, refused at the table, and accepted and then closed;
  // afterwards no descriptor may remain open.
  int before = open_descriptors();
  raw_image bad_header = sample();
  bad_header.magic = "TQROMFS0";
  raw_image bad_table = siblings({"b", "a"});
  EXPECT_EQ(verdict(bad_header), EINVAL);
  EXPECT_EQ(verdict(bad_table), EINVAL);
  EXPECT_EQ(verdict(sample()), 0);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(RomfsImageTest, ReadFailsAtEndOfFileAndOnBadDescriptor) {
  write_file("0123456789");
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[16];
  // The arguments are descriptor, buffer, length and offset: 4 bytes from offset 6 of a 10-byte
  // file yield "6789".
  EXPECT_TRUE(romfs_image_read(fd, buf, 4, 6));
  EXPECT_EQ(std::string(buf, 4), "6789");
  errno = 0;
  // Five bytes from offset 6 would pass the end of the file; a short read counts as a failure,
  // with EINVAL.
  EXPECT_FALSE(romfs_image_read(fd, buf, 5, 6));
  EXPECT_EQ(errno, EINVAL);
  close(fd);
  // A zero-length read succeeds even on a bad descriptor; a one-byte read reports EBADF.
  EXPECT_TRUE(romfs_image_read(-1, buf, 0, 0));
  EXPECT_FALSE(romfs_image_read(-1, buf, 1, 0));
  EXPECT_EQ(errno, EBADF);
}

TEST(RomfsCodecTest, RecordsRoundTripLittleEndian) {
  romfs_entry e{0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u, 0x3132, 1, 1};
  unsigned char raw[24];
  romfs_entry_encode(&e, raw);
  // start's low byte 0x08 comes first at byte 0 and its high byte at byte 7; name_offset begins at
  // byte 16 and name_length at byte 20.
  EXPECT_EQ(raw[0], 0x08);
  EXPECT_EQ(raw[7], 0x01);
  EXPECT_EQ(raw[16], 0x24);
  EXPECT_EQ(raw[20], 0x32);
  romfs_entry back;
  romfs_entry_decode(raw, &back);
  EXPECT_EQ(back.start, e.start);
  EXPECT_EQ(back.length, e.length);
  EXPECT_EQ(back.name_offset, e.name_offset);
  EXPECT_EQ(back.name_length, e.name_length);
  romfs_header h{{'T', 'Q', 'R', 'O', 'M', 'F', 'S', '1'}, 0xa0, 0xb0, 0xc0};
  unsigned char hraw[32];
  romfs_header_encode(&h, hraw);
  // table_offset is stored from byte 8 and entry_count from byte 24, both little-endian.
  EXPECT_EQ(hraw[8], 0xa0);
  EXPECT_EQ(hraw[24], 0xc0);
  romfs_header hback;
  romfs_header_decode(hraw, &hback);
  EXPECT_EQ(hback.table_size, 0xb0u);
}

// The committed seed images: "valid-" ones are accepted, "invalid-" refused.
TEST(RomfsCorpusTest, SeedImagesGetTheirVerdicts) {
  // TQ_SOURCE_DIR comes from the build and points at the source tree that holds the seed images.
  std::string dir = std::string(TQ_SOURCE_DIR) + "/fuzz/corpus/romfs";
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int seen = 0;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.') continue;
    romfs_image *image = romfs_image_open((dir + "/" + name).c_str());
    // Only names that begin with "valid-" must open; "invalid-" does not begin with that prefix.
    EXPECT_EQ(image != nullptr, name.rfind("valid-", 0) == 0) << name;
    romfs_image_close(image);
    ++seen;
  }
  closedir(d);
  // Requires at least one seed, so an empty or wrong folder does not pass without checking
  // anything.
  EXPECT_GT(seen, 0);
}
