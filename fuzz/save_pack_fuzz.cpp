// The save pack reader on arbitrary packs, verifying and unpacking.
//
// Each input is read twice: without a destination, then into a fresh folder
// P/dest. The harness aborts when
// - a refusal carries an errno other than a damaged pack's, a newer
//   version's, or (unpacking only) that of a failing write into dest;
// - the two reads disagree: a pack refused when verified but unpacked, or a
//   pack that unpacks with a summary other than the verified one;
// - a refused read leaves a hash or a file count in its summary;
// - anything appears outside dest: P must hold only "dest", nothing under it
//   may be a link, the file next to P must be untouched;
// - a successful unpack holds another number of files than it reported.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_util.h"
#include "tq/host/save_sync.h"

namespace {

constexpr char kSentinelText[] = "a save of many hours\n";

struct Places {
  std::string parent;  // P
  std::string dest;    // P/dest
  std::string sentinel;
};

const Places &places() {
  static Places p = [] {
    Places made;
    made.parent = fuzz_scratch() + "/p";
    made.dest = made.parent + "/dest";
    made.sentinel = fuzz_scratch() + "/sentinel";
    fuzz_write_file(made.sentinel, kSentinelText, sizeof kSentinelText - 1);
    return made;
  }();
  return p;
}

// The names in a folder other than "." and "..".
int count_names(const std::string &dir, const char *only) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  int n = 0;
  while (struct dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (only != nullptr && std::strcmp(e->d_name, only) != 0) std::abort();
    ++n;
  }
  closedir(d);
  return n;
}

// Walks the unpacked tree: no links, nothing but folders and regular files.
// Returns the number of regular files.
int walk(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  int files = 0;
  while (struct dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) std::abort();
    if (S_ISDIR(st.st_mode)) {
      files += walk(path);
    } else if (S_ISREG(st.st_mode)) {
      ++files;
    } else {
      std::abort();  // a link or anything else was made
    }
  }
  closedir(d);
  return files;
}

void check_outside(const Places &p) {
  if (count_names(p.parent, "dest") != 1) std::abort();
  if (count_names(fuzz_scratch(), nullptr) != 2) std::abort();  // p and sentinel
  char buf[64] = {};
  int fd = open(p.sentinel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof kSentinelText - 1) || std::memcmp(buf, kSentinelText, n))
    std::abort();
}

bool same_info(const ss_info &a, const ss_info &b) {
  return std::strcmp(a.hash, b.hash) == 0 && a.saved == b.saved &&
         std::strcmp(a.title, b.title) == 0 && std::strcmp(a.device, b.device) == 0 &&
         a.files == b.files;
}

void check_refusal(const ss_info &info, int err, bool unpacking) {
  if (info.hash[0] != '\0' || info.files != 0) std::abort();
  if (err == EBADMSG || err == EPROTONOSUPPORT) return;
  // Writing into the destination may fail for reasons of the file system:
  // a path that is both a file and a folder, a file given twice, a name too
  // long, an attribute the file system does not keep.
  if (unpacking && (err == EEXIST || err == ENOTDIR || err == EISDIR || err == ENAMETOOLONG ||
                    err == EOPNOTSUPP || err == ENOSPC || err == E2BIG || err == ERANGE))
    return;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *pack = fuzz_input_path(data, size);
  const Places &p = places();

  ss_info verified;
  errno = 0;
  int v = ss_read(pack, nullptr, &verified);
  if (v != 0) check_refusal(verified, errno, false);

  if (mkdir(p.parent.c_str(), 0755) != 0 || mkdir(p.dest.c_str(), 0755) != 0) std::abort();
  ss_info unpacked;
  errno = 0;
  int u = ss_read(pack, p.dest.c_str(), &unpacked);
  int err = errno;
  check_outside(p);
  int files = walk(p.dest);
  if (u != 0) {
    check_refusal(unpacked, err, true);
  } else {
    if (v != 0 || !same_info(verified, unpacked)) std::abort();
    if (files != unpacked.files) std::abort();
  }
  fuzz_remove_tree(p.parent);
  return 0;
}
