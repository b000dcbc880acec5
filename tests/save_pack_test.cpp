// Save packs: interop with an independent reading of the byte layout,
// damaged packs, and unpacking that never writes outside its destination.
#include "tq/host/save_pack.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "savesync_fixture.h"
#include "tq/host/save_sync.h"

// While not 0, reading an extended attribute fails with this errno: the
// definition here takes the place of the C library's for the library under
// test.
std::atomic<int> g_getxattr_errno{0};

// While g_getxattr_errno holds a nonzero code, this fails at once with that errno and does not
// touch the file. At 0 it forwards to the next lgetxattr in symbol lookup order, so the library
// sees real attributes.
extern "C" ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
  if (int err = g_getxattr_errno.load()) {
    errno = err;
    return -1;
  }
  using real_fn = ssize_t (*)(const char *, const char *, void *, size_t);
  // The lookup runs once, on the first call that passes through, and the pointer is kept in the
  // static for every later call.
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "lgetxattr"));
  return real(path, name, value, size);
}

// While not empty, creating a folder of this name fails with EIO.
std::string g_mkdirat_fails;

// Fails only when the path argument equals g_mkdirat_fails as a whole string. A relative name such
// as "save_device" matches only a call that passes that bare name, not an absolute path ending in
// it. The empty check keeps an empty path argument from matching while the switch is off.
extern "C" int mkdirat(int dir, const char *path, mode_t mode) {
  if (!g_mkdirat_fails.empty() && g_mkdirat_fails == path) {
    errno = EIO;
    return -1;
  }
  using real_fn = int (*)(int, const char *, mode_t);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "mkdirat"));
  return real(dir, path, mode);
}

namespace {

// While alive, no new file descriptor can be opened (EMFILE).
class NoMoreDescriptors {
 public:
  // dup(0) returns the lowest free descriptor, so every descriptor below it is in use. Closing it
  // and setting the soft limit to that number leaves no free slot under the limit. For example,
  // with 0 to 4 open, dup gives 5, the limit becomes 5, and the next open fails with EMFILE. The
  // hard limit is kept so the destructor may raise the soft limit again.
  NoMoreDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    int lowest = dup(0);
    close(lowest);
    struct rlimit lim = {static_cast<rlim_t>(lowest), old_.rlim_max};
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Puts back both limits read in the constructor, so later tests can open files again.
  ~NoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ {};
};

// ---- an independent writer and reader of the pack layout ----

struct Entry {
  uint8_t kind;  // 1 folder, 2 file
  std::string name;
  std::string data = {};
  std::string attr = {};
  // A fixed default time, so entries built without a time still pack to known bytes.
  int64_t mtime = 1700000000;
};

// Little-endian encoding, lowest byte first. For example, le(0x0102, 2) gives the bytes 0x02 then
// 0x01.
std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// Inverse of le: walks from the highest byte down, shifting each one in. Callers keep at + bytes
// within s.
uint64_t from_le(const std::string &s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Builds the 24-byte entry record. Byte 0 is the kind and byte 1 is zero; bytes 2–3 hold the name
// length, bytes 4–5 the attribute length, and bytes 6–7 are zero. Bytes 8–15 hold the data size
// and bytes 16–23 the modification time.
std::string record(const Entry &e, uint64_t size) {
  return std::string(1, static_cast<char>(e.kind)) + std::string(1, '\0') + le(e.name.size(), 2) +
         le(e.attr.size(), 2) + std::string(2, '\0') + le(size, 8) +
         le(static_cast<uint64_t>(e.mtime), 8);
}

// The record is followed by the name, the attribute and the data, with no padding or separators.
std::string entry_bytes(const Entry &e) {
  return record(e, e.data.size()) + e.name + e.attr + e.data;
}

// SHA-256 over every entry's bytes in pack order, skipping only the time. The header is not
// hashed. The result is the first 16 digest bytes as 32 lowercase hex digits, or "" when no entry
// is a file.
std::string ref_hash(const std::vector<Entry> &entries) {
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  bool any_file = false;
  for (const Entry &e : entries) {
    std::string b = entry_bytes(e);
    // Everything but the modification time (record bytes 16 to 23).
    EVP_DigestUpdate(c, b.data(), 16);
    // Each entry is at least the 24-byte record, so the remainder after the time is never
    // negative.
    EVP_DigestUpdate(c, b.data() + 24, b.size() - 24);
    any_file |= e.kind == 2;
  }
  unsigned char d[32];
  EVP_DigestFinal_ex(c, d, nullptr);
  EVP_MD_CTX_free(c);
  // A save of folders alone, or of nothing at all, has the empty hash even though the digest was
  // computed.
  if (!any_file) return "";
  // 32 hex digits plus the terminating NUL that the last snprintf writes.
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// Cuts or NUL-pads to exactly n bytes. For example, "T" with n = 24 becomes 'T' followed by 23
// NULs.
std::string padded(const std::string &s, size_t n) {
  std::string out = s.substr(0, n);
  out.resize(n, '\0');
  return out;
}

// The defaults describe a sound pack. The sentinels for count and hash are resolved in ref_pack,
// so damaged packs can override either one.
struct RefHeader {
  uint32_t version = 1;
  int64_t count = -1;      // -1: the number of entries
  std::string hash = "*";  // "*": the reference hash
  int64_t saved = 0;
  std::string title = "TITLE";
  std::string device = "unknown";
};

// The header is 8 bytes of magic, 4 of version, 4 of count, 32 of hash, 8 of save time, 24 of
// title and 64 of device: 144 bytes in all. The entries follow, then an 8-byte end marker, so a
// pack with no entries is 152 bytes.
std::string ref_pack(const std::vector<Entry> &entries, RefHeader h = {}) {
  std::string hash = h.hash == "*" ? ref_hash(entries) : h.hash;
  // The count is cut to 4 bytes, and a negative count means the real number of entries.
  std::string out = "TQSYNC1\n" + le(h.version, 4) +
                    le(h.count < 0 ? entries.size() : static_cast<uint64_t>(h.count), 4) +
                    padded(hash, 32) + le(static_cast<uint64_t>(h.saved), 8) + padded(h.title, 24) +
                    padded(h.device, 64);
  for (const Entry &e : entries) out += entry_bytes(e);
  return out + "TQSYNCE\n";
}

// ok is true only when the whole input was consumed exactly. The entries read before a failure are
// still kept.
struct Parsed {
  bool ok = false;
  uint32_t version = 0, count = 0;
  std::string hash, title, device;
  int64_t saved = 0;
  std::vector<Entry> entries;
};

// Returns the text up to the first NUL inside the n-byte field; substr clamps the field when s is
// shorter.
std::string field(const std::string &s, size_t at, size_t n) {
  std::string f = s.substr(at, n);
  return f.substr(0, f.find('\0'));
}

Parsed ref_read(const std::string &s) {
  Parsed p;
  // 152 bytes is the smallest pack: the header and the end marker with no entries.
  if (s.size() < 152 || s.compare(0, 8, "TQSYNC1\n") != 0) return p;
  p.version = static_cast<uint32_t>(from_le(s, 8, 4));
  p.count = static_cast<uint32_t>(from_le(s, 12, 4));
  p.hash = field(s, 16, 32);
  p.saved = static_cast<int64_t>(from_le(s, 48, 8));
  p.title = field(s, 56, 24);
  p.device = field(s, 80, 64);
  size_t at = 144;
  for (uint32_t i = 0; i < p.count; ++i) {
    // A whole 24-byte record must remain before its fields are read.
    if (at + 24 > s.size()) return p;
    Entry e;
    e.kind = static_cast<uint8_t>(s[at]);
    size_t n = from_le(s, at + 2, 2), a = from_le(s, at + 4, 2);
    uint64_t size = from_le(s, at + 8, 8);
    e.mtime = static_cast<int64_t>(from_le(s, at + 16, 8));
    // The reserved bytes 1, 6 and 7 of a record must be zero, or the pack is refused.
    if (s[at + 1] != 0 || s[at + 6] != 0 || s[at + 7] != 0) return p;
    at += 24;
    // The name, attribute and data must all fit inside the input.
    if (at + n + a + size > s.size()) return p;
    e.name = s.substr(at, n);
    e.attr = s.substr(at + n, a);
    e.data = s.substr(at + n + a, size);
    at += n + a + size;
    p.entries.push_back(e);
  }
  // Exactly the end marker must follow the last entry, so even one trailing byte leaves ok false.
  p.ok = s.size() == at + 8 && s.compare(at, 8, "TQSYNCE\n") == 0;
  return p;
}

// ---- the save tree on disk ----

class SavePackTest : public TempDirTest {
 protected:
  // The save root is "s". Its device root is the sibling folder named with the suffix "_device".
  std::string save() const { return path("s"); }
  // Maps pack names onto the two roots. 12 is the length of "save_device/" and 5 is the length of
  // "save/". For example, "save/a/x" maps to s/a/x and "save_device/state" maps to s_device/state.
  std::string on_disk(const std::string &name) const {
    if (name.rfind("save_device/", 0) == 0) return save() + "_device/" + name.substr(12);
    return save() + "/" + name.substr(5);
  }
  // Makes the tree of the entries; their times last, innermost first.
  void make_tree(const std::vector<Entry> &entries) {
    // First pass: create every folder and file and attach attributes, without caring about times
    // yet.
    for (const Entry &e : entries) {
      if (e.kind == 1)
        fs::create_directories(on_disk(e.name));
      else
        write_file(on_disk(e.name), e.data);
      if (!e.attr.empty()) set_attr(on_disk(e.name), e.attr);
    }
    // Writing inside a folder changes that folder's modification time. Since a folder comes before
    // its contents, walking backwards sets each folder's time after all of its children's.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      set_mtime(on_disk(it->name), it->mtime);
  }
  // The pack always goes to in.tqsync, so a later call overwrites an earlier one.
  std::string write_pack(const std::vector<Entry> &entries, RefHeader h = {}) {
    std::string p = path("in.tqsync");
    write_file(p, ref_pack(entries, h));
    return p;
  }
};

// Entries as the library must order them: byte-wise names within a folder,
// a folder before its contents, "save/" before "save_device/".
const std::vector<Entry> kTree = {
    {2, "save/B.txt", "upper first", "", 1700000100},
    {1, "save/a", "", "folder-attr", 1700000000},
    {1, "save/a/.config", "", "", 1700000000},
    {2, "save/a/.config/z", "dotted", "", 1700000050},
    {2, "save/a/x", std::string("bin\0ary", 7), "guest \xff name", 1700000200},
    {2, "save/a-b", "", "", 1700000010},
    {2, "save/b", std::string(200000, 'q'), "", 1700000020},
    {1, "save_device/d", "", "", 1700000000},
    {2, "save_device/state", "device state", "", 1700000300},
};

// kTree's files are B.txt, z, x, a-b, b and state, which gives 6. The save time is the newest
// modification time, 1700000300, from save_device/state.
TEST_F(SavePackTest, PackMatchesTheLayoutByteForByte) {
  make_tree(kTree);
  ss_info info;
  // A title longer than 23 characters shows how the library shapes it into the header.
  ASSERT_EQ(ss_pack(save().c_str(), "title-of-more-than-23-characters", path("out.tqsync").c_str(),
                    &info),
            0);
  std::string bytes = read_file(path("out.tqsync"));
  RefHeader h;
  // The device string is not fixed, so the header takes whatever the library reported.
  h.saved = 1700000300;
  h.title = "TITLE-OF-MORE-THAN-23-C";
  h.device = info.device;
  EXPECT_EQ(bytes, ref_pack(kTree, h));

  Parsed p = ref_read(bytes);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.version, 1u);
  EXPECT_EQ(p.count, kTree.size());
  EXPECT_EQ(p.hash, ref_hash(kTree));
  EXPECT_EQ(p.title, "TITLE-OF-MORE-THAN-23-C");
  EXPECT_EQ(p.saved, 1700000300);
  EXPECT_EQ(info.hash, ref_hash(kTree));
  EXPECT_EQ(info.files, 6);
  EXPECT_EQ(info.saved, 1700000300);
  EXPECT_STREQ(info.title, "TITLE-OF-MORE-THAN-23-C");
  EXPECT_GT(std::strlen(info.device), 0u);
  for (size_t i = 0; i < kTree.size() && i < p.entries.size(); ++i) {
    EXPECT_EQ(p.entries[i].name, kTree[i].name);
    EXPECT_EQ(p.entries[i].attr, kTree[i].attr) << kTree[i].name;
    EXPECT_EQ(p.entries[i].mtime, kTree[i].mtime) << kTree[i].name;
  }

  // A scan computes the same hash, file count and save time as packing. Title and device stay
  // empty because none is given.
  ss_info scanned;
  ASSERT_EQ(ss_scan(save().c_str(), &scanned), 0);
  EXPECT_STREQ(scanned.hash, info.hash);
  EXPECT_EQ(scanned.files, 6);
  EXPECT_EQ(scanned.saved, 1700000300);
  EXPECT_STREQ(scanned.title, "");
  EXPECT_STREQ(scanned.device, "");
}

// The pack is written through a few buffers of a fixed size from a second
// thread: bytes that pass through many of them, with records falling across
// their edges, must still land in order.
TEST_F(SavePackTest, LargePackMatchesTheLayoutByteForByte) {
  // bytes_of is a fixed-seed linear congruential generator that keeps bits 24–31 of each step. The
  // contents are therefore repeatable and not one repeated byte.
  std::vector<Entry> tree;
  uint32_t state = 12345;
  auto bytes_of = [&state](size_t n) {
    std::string out(n, '\0');
    for (char &c : out) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    return out;
  };
  // A mix of sizes, including zero and one byte, so records and data start at varied offsets
  // through the written stream.
  const size_t sizes[] = {3 << 20, 1, 262139, 700001, 0, 262144, 1 << 20};
  for (size_t i = 0; i < std::size(sizes); ++i)
    tree.push_back({2, "save/f" + std::to_string(i), bytes_of(sizes[i]), i % 2 ? "attr" : "",
                    1700000000 + static_cast<int64_t>(i)});
  tree.push_back({2, "save_device/state", bytes_of(5000), "", 1700000000});
  make_tree(tree);
  ss_info info;
  ASSERT_EQ(ss_pack(save().c_str(), "t", path("out.tqsync").c_str(), &info), 0);
  RefHeader h;
  // The file times are 1700000000 plus i for i = 0 to 6, and the device state is 1700000000, so
  // the newest is 1700000006.
  h.saved = 1700000006;
  h.title = "T";
  h.device = info.device;
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of pack bytes.
  EXPECT_TRUE(read_file(path("out.tqsync")) == ref_pack(tree, h));
  EXPECT_EQ(info.hash, ref_hash(tree));
}

// With a null destination, ss_read only verifies and fills info. With a destination, it recreates
// save/ and save_device/ under it.
TEST_F(SavePackTest, ReadsAndUnpacksAnIndependentlyWrittenPack) {
  RefHeader h;
  h.title = "ABC";
  h.device = "Phone14,2";
  h.saved = 1700000300;
  std::string pack = write_pack(kTree, h);
  ss_info info;
  ASSERT_EQ(ss_read(pack.c_str(), nullptr, &info), 0);
  EXPECT_STREQ(info.hash, ref_hash(kTree).c_str());
  EXPECT_EQ(info.files, 6);
  EXPECT_STREQ(info.title, "ABC");
  EXPECT_STREQ(info.device, "Phone14,2");
  EXPECT_EQ(info.saved, 1700000300);

  fs::create_directory(path("dest"));
  ASSERT_EQ(ss_read(pack.c_str(), path("dest").c_str(), &info), 0);
  for (const Entry &e : kTree) {
    std::string p = path("dest/" + e.name);
    // ASSERT stops at a kind mismatch, before the file checks below read a path of the wrong type.
    ASSERT_EQ(fs::is_directory(p), e.kind == 1) << e.name;
    EXPECT_EQ(get_attr(p), e.attr) << e.name;
    if (e.kind == 2) {
      EXPECT_EQ(read_file(p), e.data) << e.name;
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      // Unpacked files take the packed time exactly, with zero nanoseconds, and mode 0644.
      EXPECT_EQ(st.st_mtim.tv_sec, e.mtime);
      EXPECT_EQ(st.st_mtim.tv_nsec, 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

TEST_F(SavePackTest, EmptySaveIsTheBareHeaderAndEndMarker) {
  // Absent roots, an empty root, and roots that hold only ".DS_Store".
  for (int variant = 0; variant < 3; ++variant) {
    // Both roots are removed on each pass, so each variant starts from nothing.
    fs::remove_all(save());
    fs::remove_all(save() + "_device");
    if (variant >= 1) fs::create_directories(save());
    if (variant == 2) {
      write_file(save() + "/.DS_Store", "x");
      write_file(save() + "_device/.DS_Store", "y");
    }
    ss_info info;
    ASSERT_EQ(ss_pack(save().c_str(), "t", path("e.tqsync").c_str(), &info), 0);
    std::string bytes = read_file(path("e.tqsync"));
    RefHeader h;
    h.title = "T";
    h.device = info.device;
    // 152 bytes is the bare header plus the end marker, with a count of 0.
    EXPECT_EQ(bytes.size(), 152u);
    EXPECT_EQ(bytes, ref_pack({}, h)) << variant;
    EXPECT_STREQ(info.hash, "");
    EXPECT_EQ(info.saved, 0);
    ASSERT_EQ(ss_read(path("e.tqsync").c_str(), nullptr, &info), 0);
    EXPECT_STREQ(info.hash, "");
  }
}

// The folders s/a and s/a/b give 2 entries but 0 files, so the hash is empty just as for no
// entries at all.
TEST_F(SavePackTest, FoldersWithoutFilesHaveTheEmptyHash) {
  fs::create_directories(save() + "/a/b");
  ss_info info;
  ASSERT_EQ(ss_pack(save().c_str(), "t", path("f.tqsync").c_str(), &info), 0);
  EXPECT_STREQ(info.hash, "");
  EXPECT_EQ(info.files, 0);
  Parsed p = ref_read(read_file(path("f.tqsync")));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.count, 2u);
  EXPECT_EQ(p.hash, "");
  ASSERT_EQ(ss_read(path("f.tqsync").c_str(), nullptr, &info), 0);
}

// .DS_Store is left out whether it is a file or a folder with contents, and so are links to a
// folder or a file. Only keep, sub and sub/deeper remain, in byte order.
TEST_F(SavePackTest, LeavesOutDsStoreAndLinksAtEveryDepth) {
  write_file(save() + "/keep", "k");
  write_file(save() + "/sub/.DS_Store", "x");
  fs::create_directories(save() + "/sub/deeper/.DS_Store");
  write_file(save() + "/sub/deeper/.DS_Store/inside", "never packed");
  write_file(path("outside/secret"), "s");
  fs::create_directory_symlink(path("outside"), save() + "/link");
  fs::create_symlink(path("outside/secret"), save() + "/sub/file-link");
  ss_info info;
  ASSERT_EQ(ss_pack(save().c_str(), "t", path("p.tqsync").c_str(), &info), 0);
  Parsed p = ref_read(read_file(path("p.tqsync")));
  ASSERT_TRUE(p.ok);
  std::vector<std::string> names;
  for (const Entry &e : p.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"save/keep", "save/sub", "save/sub/deeper"}));
}

// Which changes of a save change its hash.
TEST_F(SavePackTest, HashCoversContentNamesAndAttributesButNotTimes) {
  // Each case names one change, applies it to the save root, and says whether the hash must move.
  struct Case {
    const char *what;
    void (*change)(const std::string &save);
    bool changes_hash;
  };
  const Case cases[] = {
      {"modification time", [](const std::string &s) { set_mtime(s + "/f", 12345); }, false},
      {"data", [](const std::string &s) { write_file(s + "/f", "other"); }, true},
      {"name", [](const std::string &s) { fs::rename(s + "/f", s + "/g"); }, true},
      {"attribute", [](const std::string &s) { set_attr(s + "/f", "guest"); }, true},
      {"empty folder", [](const std::string &s) { fs::create_directory(s + "/empty"); }, true},
      {"device file", [](const std::string &s) { write_file(s + "_device/f", "data"); }, true},
  };
  // Every case starts from a fresh save holding only f with "data", so no change carries over into
  // the next case.
  for (const Case &c : cases) {
    fs::remove_all(save());
    fs::remove_all(save() + "_device");
    write_file(save() + "/f", "data");
    ss_info before, after;
    ASSERT_EQ(ss_scan(save().c_str(), &before), 0);
    c.change(save());
    ASSERT_EQ(ss_scan(save().c_str(), &after), 0);
    EXPECT_EQ(std::strcmp(before.hash, after.hash) != 0, c.changes_hash) << c.what;
  }
}

// The file size limit makes the 1 MiB pack fail partway with EFBIG. The previous pack must
// survive, and no leftover file may stay in out/.
TEST_F(SavePackTest, FailedPackKeepsThePreviousFileAndLeavesNoTemporary) {
  write_file(save() + "/big", std::string(1 << 20, 'b'));
  write_file(path("out/p.tqsync"), "previous pack");
  ss_info info;
  {
    // 64 KiB is far below the 1 MiB of data, so writing fails before the pack is complete.
    FileSizeLimit limit(64 * 1024);
    EXPECT_EQ(ss_pack(save().c_str(), "t", path("out/p.tqsync").c_str(), &info), -1);
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(read_file(path("out/p.tqsync")), "previous pack");
  EXPECT_EQ(tree_of(path("out")), std::vector<std::string>{"p.tqsync"});
  // A destination whose parent folder is absent fails, and the parent is not created.
  EXPECT_EQ(ss_pack(save().c_str(), "t", path("missing/p.tqsync").c_str(), &info), -1);
  EXPECT_FALSE(fs::exists(path("missing")));
}

// A read error is never taken for an absent attribute or an empty root:
// the save would pass for a smaller one, be packed as that, and replace the
// whole one elsewhere.
TEST_F(SavePackTest, ReadErrorsFailInsteadOfShrinkingTheSave) {
  write_file(save() + "/f", "data");
  set_attr(save() + "/f", "guest");
  ss_info info;
  ASSERT_EQ(ss_scan(save().c_str(), &info), 0);
  const std::string whole = info.hash;
  // Any other attribute read error fails both scan and pack with that errno.
  g_getxattr_errno = EIO;
  EXPECT_EQ(ss_scan(save().c_str(), &info), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(ss_pack(save().c_str(), "t", path("p.tqsync").c_str(), &info), -1);
  EXPECT_EQ(errno, EIO);
  // ENOTSUP counts as no attributes, so "guest" drops out and the hash differs from the whole
  // save's.
  g_getxattr_errno = ENOTSUP;  // a file system without attributes: none to pack
  EXPECT_EQ(ss_scan(save().c_str(), &info), 0);
  EXPECT_NE(info.hash, whole);
  g_getxattr_errno = 0;
  // The failed pack above left no output file behind.
  EXPECT_FALSE(fs::exists(path("p.tqsync")));
  {
    NoMoreDescriptors none;
    // No descriptor can be opened, and the scan reports EMFILE instead of treating the root as
    // empty.
    EXPECT_EQ(ss_scan(save().c_str(), &info), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  // An absent root still adds nothing.
  ASSERT_EQ(ss_scan(save().c_str(), &info), 0);
  // The device root s_device was never created, and with errors gone the hash is the whole one
  // again.
  EXPECT_EQ(info.hash, whole);
}

// A folder on the way to an unpacked file that cannot be made fails the
// unpack; the file is never written in the folder's place.
TEST_F(SavePackTest, UnpackFailsWhenAFolderOnTheWayCannotBeMade) {
  write_file(save() + "/f", "data");
  write_file(save() + "_device/state", "state");
  ss_info info;
  ASSERT_EQ(ss_pack(save().c_str(), "t", path("p.tqsync").c_str(), &info), 0);
  fs::create_directories(path("dest"));
  // Matches only a mkdirat call that passes the bare name "save_device", relative to a descriptor.
  g_mkdirat_fails = "save_device";
  EXPECT_EQ(ss_read(path("p.tqsync").c_str(), path("dest").c_str(), &info), -1);
  EXPECT_EQ(errno, EIO);
  g_mkdirat_fails.clear();
  // Neither a folder nor the file "state" may stand where save_device would go.
  EXPECT_FALSE(fs::exists(path("dest/save_device")));
}

// A pack that cannot be read is not damaged: callers replace only a pack
// known to be damaged, so a read error must keep its own errno.
TEST_F(SavePackTest, AReadErrorIsNotDamage) {
  // A folder opened as a pack fails with EISDIR. A file holding only the 8-byte magic is shorter
  // than 152 bytes, so it is damage: EBADMSG.
  fs::create_directories(path("folder.tqsync"));
  ss_info info;
  EXPECT_EQ(ss_read(path("folder.tqsync").c_str(), nullptr, &info), -1);
  EXPECT_EQ(errno, EISDIR);
  write_file(path("short.tqsync"), "TQSYNC1\n");
  EXPECT_EQ(ss_read(path("short.tqsync").c_str(), nullptr, &info), -1);
  EXPECT_EQ(errno, EBADMSG);
}

// A known magic with a higher version gives EPROTONOSUPPORT. An unknown magic is damage, and an
// absent file keeps ENOENT.
TEST_F(SavePackTest, NewerFormatVersionIsRefusedWithItsOwnError) {
  RefHeader h;
  h.version = 2;
  std::string pack = write_pack({{2, "save/f", "x"}}, h);
  ss_info info;
  EXPECT_EQ(ss_read(pack.c_str(), nullptr, &info), -1);
  EXPECT_EQ(errno, EPROTONOSUPPORT);
  // Replaces only the 8-byte magic and keeps the rest of the pack.
  write_file(pack, "TQSYNC2\n" + read_file(pack).substr(8));
  EXPECT_EQ(ss_read(pack.c_str(), nullptr, &info), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(ss_read(path("absent.tqsync").c_str(), nullptr, &info), -1);
  EXPECT_EQ(errno, ENOENT);
}

// ---- damaged packs ----

std::vector<Entry> with_name(const std::string &name) {
  // A folder save/d comes first, so names beneath it have a packed parent and are refused for the
  // name alone.
  return {{1, "save/d", ""}, {2, name, "data"}};
}

struct Damage {
  const char *what;
  std::string pack;
};

// Each pack keeps a correct hash unless the hash is the damage itself, so every refusal comes from
// the one flaw named.
std::vector<Damage> damaged_packs() {
  const std::vector<Entry> good = {{1, "save/d", ""}, {2, "save/d/f", "data"}};
  std::string sound = ref_pack(good);
  std::string flipped = sound;
  // The end marker is the last 8 bytes, so size - 9 is the last byte of "data".
  flipped[flipped.size() - 9] ^= 1;  // the last data byte
  RefHeader more;
  // A count of 3 with 2 entries makes the reader run out of records.
  more.count = 3;
  RefHeader wrong_hash;
  wrong_hash.hash = std::string(32, 'a');
  // Folder data "abcd" gives a folder record a size of 4.
  Entry sized_folder = {1, "save/e", "abcd"};
  Entry no_name = {2, "", "x"};
  Entry bad_kind = {3, "save/k", "x"};
  // 1025 bytes is one past the 1024-byte limit the test expects.
  Entry long_attr = {2, "save/l", "x", std::string(1025, 'a')};
  std::vector<Damage> d = {
      {"a byte after the end marker", sound + "x"},
      {"a count larger than the entries", ref_pack(good, more)},
      {"a flipped data byte", flipped},
      {"a hash that is not the content's", ref_pack(good, wrong_hash)},
      {"truncated", sound.substr(0, sound.size() - 3)},
      {"a folder with a size", ref_pack({sized_folder})},
      {"an empty name", ref_pack({no_name})},
      {"an unknown kind", ref_pack({bad_kind})},
      {"an attribute over 1024 bytes", ref_pack({long_attr})},
  };
  // These names cover dot and empty segments, a trailing slash, other roots, bare roots, absolute
  // paths, a look-alike prefix, and a name ending in "..".
  for (const char *name :
       {"save/../x", "save/d/../../x", "save/./x", "save//x", "save/x/", "other/x", "save",
        "save_device", "save/", "/save/x", "../x", "save_devicex/y", "save/d/.."}) {
    d.push_back({name, ref_pack(with_name(name))});
  }
  // The length 8 keeps the embedded NUL inside the name.
  d.push_back({"a zero byte in a name", ref_pack(with_name(std::string("save/a\0b", 8)))});
  return d;
}

// Every damaged pack must fail verification with EBADMSG, an empty hash and 0 files. Unpacking
// must also fail, and may write only inside w/dest.
TEST_F(SavePackTest, DamagedPacksAreRefusedAndWriteNothingOutside) {
  for (const Damage &d : damaged_packs()) {
    fs::remove_all(path("w"));
    fs::create_directories(path("w/dest"));
    write_file(path("w/bad.tqsync"), d.pack);
    ss_info info;
    EXPECT_EQ(ss_read(path("w/bad.tqsync").c_str(), nullptr, &info), -1) << d.what;
    EXPECT_EQ(errno, EBADMSG) << d.what;
    EXPECT_STREQ(info.hash, "") << d.what;
    EXPECT_EQ(info.files, 0) << d.what;
    EXPECT_EQ(ss_read(path("w/bad.tqsync").c_str(), path("w/dest").c_str(), &info), -1) << d.what;
    for (const std::string &p : tree_of(path("w")))
      EXPECT_TRUE(p == "bad.tqsync" || p.rfind("dest", 0) == 0) << d.what << ": " << p;
    std::vector<std::string> top;
    // The top of the test folder must hold only the fixture's "home" and "w".
    for (const auto &e : fs::directory_iterator(dir_)) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"home", "w"})) << d.what;
  }
}

// Verification accepts a repeated path. Unpacking stops with EEXIST at the second copy and keeps
// the first copy's bytes.
TEST_F(SavePackTest, DuplicatePathsVerifyButDoNotUnpack) {
  std::string pack = write_pack({{2, "save/f", "one"}, {2, "save/f", "two"}});
  ss_info info;
  EXPECT_EQ(ss_read(pack.c_str(), nullptr, &info), 0);
  fs::create_directory(path("dest"));
  EXPECT_EQ(ss_read(pack.c_str(), path("dest").c_str(), &info), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(path("dest/save/f")), "one");
}

// Links that already stand in the destination are never followed.
TEST_F(SavePackTest, UnpackDoesNotFollowLinksInTheDestination) {
  struct Case {
    const char *link;    // below dest
    const char *target;  // below the test folder
    bool folder;
  };
  const Case cases[] = {
      {"save", "outside", true},
      {"save/sub", "outside", true},
      {"save/sub/f", "outside/f", false},
  };
  for (const Case &c : cases) {
    fs::remove_all(path("dest"));
    fs::remove_all(path("outside"));
    fs::create_directories(path("outside"));
    write_file(path("outside/f"), "outside");
    // Creates the real parent of the link, so the link stands at the exact depth the case names.
    fs::create_directories(fs::path(path("dest/") + c.link).parent_path());
    if (c.folder)
      fs::create_directory_symlink(path(c.target), path("dest/") + c.link);
    else
      fs::create_symlink(path(c.target), path("dest/") + c.link);
    std::string pack =
        write_pack({{1, "save/sub", ""}, {2, "save/sub/f", "packed"}, {2, "save/sub/g", "new"}});
    ss_info info;
    EXPECT_EQ(ss_read(pack.c_str(), path("dest").c_str(), &info), -1) << c.link;
    // The unpack must fail, and outside/ must still hold only f with its old text.
    EXPECT_EQ(tree_of(path("outside")), std::vector<std::string>{"f"}) << c.link;
    EXPECT_EQ(read_file(path("outside/f")), "outside") << c.link;
  }
}

// Times are not hashed, and pack names always start with save/ or save_device/ whatever the root
// is called. So renaming the unpacked folders to the s and s_device pair lets ss_scan rebuild the
// same hash.
TEST_F(SavePackTest, RoundTripThroughUnpackGivesTheSameHash) {
  make_tree(kTree);
  ss_info packed, unpacked, rescanned;
  ASSERT_EQ(ss_pack(save().c_str(), "t", path("p.tqsync").c_str(), &packed), 0);
  fs::create_directory(path("u"));
  ASSERT_EQ(ss_read(path("p.tqsync").c_str(), path("u").c_str(), &unpacked), 0);
  fs::rename(path("u/save"), path("u/s"));
  fs::rename(path("u/save_device"), path("u/s_device"));
  ASSERT_EQ(ss_scan(path("u/s").c_str(), &rescanned), 0);
  EXPECT_STREQ(rescanned.hash, packed.hash);
  EXPECT_STREQ(unpacked.hash, packed.hash);
}

TEST(SavePackPaths, PathRules) {
  using savesync::path_ok;
  EXPECT_TRUE(path_ok("save/a"));
  EXPECT_TRUE(path_ok("save_device/.config/x"));
  // Segments that merely begin with dots are ordinary names; only "." and ".." as whole segments
  // are refused.
  EXPECT_TRUE(path_ok("save/..x/...y"));
  EXPECT_FALSE(path_ok("save/a/../b"));
  EXPECT_FALSE(path_ok("save_device"));
}

}  // namespace
