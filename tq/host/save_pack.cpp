// Packing, verifying and unpacking save packs (layout in save_pack.h).
#include "tq/host/save_pack.h"

// The plain SHA-256 functions (the 1.1.1 interface): a digest in the
// caller's memory, none of the library's provider machinery linked into
// every program that packs, and no library state shared across threads or
// torn down at exit.
#define OPENSSL_API_COMPAT 10101

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tq/host/pack_writer.h"
#include "tq/host/sync_platform.h"

namespace savesync {

namespace {

constexpr char kDsStore[] = ".DS_Store";

struct root {
  const char *suffix;  // appended to the save folder path
  const char *name;    // the root's pack path
};
constexpr root kRoots[] = {{"", "save"}, {"_device", "save_device"}};

void put16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Copies at most `max` bytes of a zero-padded field into a terminated text.
void field_text(const unsigned char *field, size_t max, char *out) {
  size_t n = 0;
  while (n < max && field[n] != 0) ++n;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Repeats an I/O call until `len` bytes are done: `io(done)` moves the
// bytes from offset `done` on. An interrupted call is repeated; a call that
// moves nothing sets `stalled` as errno. 0 or -1.
template <typename Io>
int io_all(size_t len, int stalled, Io io) {
  for (size_t done = 0; done < len;) {
    ssize_t n = io(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = stalled;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads exactly `len` bytes; a pack that ends before them is damaged.
int read_full(int fd, void *buf, size_t len) {
  auto *p = static_cast<unsigned char *>(buf);
  return io_all(len, EBADMSG, [&](size_t done) { return read(fd, p + done, len - done); });
}

void finish_hash(SHA256_CTX *sha, ss_info *info) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, sha);
  hex(digest, info->hash);
  if (info->files == 0) info->hash[0] = '\0';
}

// ---- packing ----

struct pack_ctx {
  SHA256_CTX sha;
  pack_writer *out;  // writes the pack, or nullptr when only hashing
  ss_info *info;
  uint32_t entries;
  unsigned char buf[kTransfer];  // when only hashing
};

pack_ctx *new_ctx(ss_info *info) {
  auto *ctx = static_cast<pack_ctx *>(std::calloc(1, sizeof(pack_ctx)));
  if (!ctx) return nullptr;
  SHA256_Init(&ctx->sha);
  ctx->info = info;
  return ctx;
}

void free_ctx(pack_ctx *ctx) {
  std::free(ctx);
}

// Takes exactly `size` bytes of the open file into the hash and, when
// writing, into the pack: read straight into the writer's buffer.
int pack_data(pack_ctx *ctx, int fd, uint64_t size) {
  while (size > 0) {
    size_t room = kTransfer;
    unsigned char *to = ctx->out ? writer_space(ctx->out, &room) : ctx->buf;
    size_t want = size < room ? static_cast<size_t>(size) : room;
    ssize_t n = read(fd, to, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENODATA;  // the file is shorter than its status said
      return -1;
    }
    SHA256_Update(&ctx->sha, to, static_cast<size_t>(n));
    if (ctx->out && writer_commit(ctx->out, static_cast<size_t>(n)) != 0) return -1;
    size -= static_cast<uint64_t>(n);
  }
  return 0;
}

int pack_file_data(pack_ctx *ctx, const char *path, uint64_t size) {
  // Not following a link and not blocking on a pipe that took the file's
  // place since its status was taken.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int r = fstat(fd, &st) != 0 ? -1 : 0;
  if (r == 0 && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    r = -1;
  }
  if (r == 0) r = pack_data(ctx, fd, size);
  int saved = errno;
  close(fd);
  errno = saved;
  return r;
}

int pack_entry(pack_ctx *ctx, const char *full, const char *pack_path, const struct stat &st) {
  unsigned char head[kRecordSize + kMaxName + kMaxAttr] = {};
  size_t n = std::strlen(pack_path);
  if (n > kMaxName) {
    errno = ENAMETOOLONG;
    return -1;
  }
  ssize_t a = guest_name_get(full, head + kRecordSize + n, kMaxAttr);
  if (a < 0) return -1;
  bool folder = S_ISDIR(st.st_mode);
  uint64_t size = folder ? 0 : static_cast<uint64_t>(st.st_size);
  head[0] = folder ? kKindFolder : kKindFile;
  put16(head + kOffNameLen, static_cast<uint16_t>(n));
  put16(head + kOffAttrLen, static_cast<uint16_t>(a));
  put64(head + kOffSize, size);
  put64(head + kOffMtime, static_cast<uint64_t>(st.st_mtim.tv_sec));
  std::memcpy(head + kRecordSize, pack_path, n);
  // The modification time is written but not hashed.
  SHA256_Update(&ctx->sha, head, kHashedRecordBytes);
  SHA256_Update(&ctx->sha, head + kRecordSize, n + static_cast<size_t>(a));
  if (ctx->out && writer_put(ctx->out, head, kRecordSize + n + static_cast<size_t>(a)) != 0)
    return -1;
  ctx->entries++;
  if (folder) return 0;
  if (pack_file_data(ctx, full, size) != 0) return -1;
  ctx->info->files++;
  if (st.st_mtim.tv_sec > ctx->info->saved) ctx->info->saved = st.st_mtim.tv_sec;
  return 0;
}

int walk(const char *dir, const char *pack_dir, pack_ctx *ctx);

int walk_one(const char *dir, const char *pack_dir, const char *name, pack_ctx *ctx) {
  char full[kPathSize], pack_path[kPathSize];
  if (!join(full, dir, "/", name) || !join(pack_path, pack_dir, "/", name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (lstat(full, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode))
    return pack_entry(ctx, full, pack_path, st) == 0 ? walk(full, pack_path, ctx) : -1;
  if (S_ISREG(st.st_mode)) return pack_entry(ctx, full, pack_path, st);
  return 0;  // links, sockets, pipes and devices stay out of the pack
}

int walk(const char *dir, const char *pack_dir, pack_ctx *ctx) {
  char **names = nullptr;
  size_t count = 0;
  if (names_of(dir, &names, &count) != 0) return -1;
  int r = 0;
  for (size_t i = 0; i < count && r == 0; ++i) {
    if (std::strcmp(names[i], kDsStore) != 0) r = walk_one(dir, pack_dir, names[i], ctx);
  }
  int saved = errno;
  free_names(names, count);
  errno = saved;
  return r;
}

// Whether a root of the save tree holds a save: 1 yes; 0 no (absent, not a
// folder, or only ".DS_Store"); -1 when it is there but cannot be listed,
// which must not pass for an empty root: the save would lose that part.
int root_held(const char *dir) {
  char **names = nullptr;
  size_t count = 0;
  if (names_of(dir, &names, &count) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  bool any = false;
  for (size_t i = 0; i < count && !any; ++i) any = std::strcmp(names[i], kDsStore) != 0;
  free_names(names, count);
  return any ? 1 : 0;
}

int pack_save(const char *save, pack_ctx *ctx) {
  for (const root &r : kRoots) {
    char dir[kPathSize];
    if (!join(dir, save, r.suffix, "")) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int held = root_held(dir);
    if (held < 0 || (held > 0 && walk(dir, r.name, ctx) != 0)) return -1;
  }
  finish_hash(&ctx->sha, ctx->info);
  return 0;
}

void start_info(ss_info *info) {
  std::memset(info, 0, sizeof *info);
}

void fill_header(unsigned char *h, const pack_ctx *ctx) {
  const ss_info *info = ctx->info;
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kPackMagic, 8);
  put32(h + kOffVersion, kPackVersion);
  put32(h + kOffCount, ctx->entries);
  std::memcpy(h + kOffHash, info->hash, std::strlen(info->hash));
  put64(h + kOffSaved, static_cast<uint64_t>(info->saved));
  std::memcpy(h + kOffTitle, info->title, std::strlen(info->title));
  std::memcpy(h + kOffDevice, info->device, std::strlen(info->device));
}

int pwrite_all(int fd, const unsigned char *p, size_t len, off_t at) {
  return io_all(len, EIO, [&](size_t done) {
    return pwrite(fd, p + done, len - done, at + static_cast<off_t>(done));
  });
}

// Writes the whole pack into the open file: the entries from a second
// thread while they are read and hashed, then the header, which holds the
// hash, in its place at the start.
int write_pack(const char *save, int fd, pack_ctx *ctx) {
  unsigned char header[kHeaderSize] = {};
  if ((ctx->out = writer_start(fd)) == nullptr) return -1;
  bool whole = writer_put(ctx->out, header, kHeaderSize) == 0 && pack_save(save, ctx) == 0 &&
               writer_put(ctx->out, kPackEnd, 8) == 0;
  int saved = errno;
  int written = writer_finish(ctx->out, whole);
  ctx->out = nullptr;
  if (!whole) {
    errno = saved;
    return -1;
  }
  if (written != 0) return -1;
  fill_header(header, ctx);
  if (pwrite_all(fd, header, kHeaderSize, 0) != 0) return -1;
  return fsync(fd);
}

// ---- reading ----

struct reader {
  int fd = -1;
  int dest = -1;  // the destination folder, or -1 when only verifying
  size_t dest_len = 0;
  SHA256_CTX sha;
  unsigned char *buf = nullptr;
  ss_info *info = nullptr;
};

int damaged() {
  errno = EBADMSG;
  return -1;
}

bool record_ok(const unsigned char *rec) {
  uint8_t kind = rec[0];
  uint16_t n = get16(rec + kOffNameLen), a = get16(rec + kOffAttrLen);
  if (kind != kKindFolder && kind != kKindFile) return false;
  if (n < 1 || n > kMaxName || a > kMaxAttr) return false;
  return kind == kKindFile || get64(rec + kOffSize) == 0;
}

int open_dir_at(int at, const char *name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// Opens the folder that holds the last part of `name` below `root`, making
// the missing folders on the way. No link is followed on the way, so nothing
// is ever made outside the destination. Leaves `*last` at the last part.
int open_parent(int root, char *name, char **last) {
  int cur = root;
  char *part = name;
  for (char *slash; (slash = std::strchr(part, '/')) != nullptr; part = slash + 1) {
    *slash = '\0';
    int next = mkdirat(cur, part, 0755) == 0 || errno == EEXIST ? open_dir_at(cur, part) : -1;
    *slash = '/';
    int saved = errno;
    if (cur != root) close(cur);
    errno = saved;
    if (next < 0) return -1;
    cur = next;
  }
  *last = part;
  return cur;
}

// Makes the entry's file or folder in the destination and returns it open
// for writing its data (a file) or its attribute (a folder).
int make_target(reader &rd, char *name, uint8_t kind) {
  char *last = nullptr;
  int parent = open_parent(rd.dest, name, &last);
  if (parent < 0) return -1;
  int fd;
  if (kind == kKindFolder) {
    fd = mkdirat(parent, last, 0755) == 0 || errno == EEXIST ? open_dir_at(parent, last) : -1;
  } else {
    fd = openat(parent, last, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  int saved = errno;
  if (parent != rd.dest) close(parent);
  errno = saved;
  return fd;
}

int read_data(reader &rd, uint64_t size, int target) {
  while (size > 0) {
    size_t want = size < kTransfer ? static_cast<size_t>(size) : kTransfer;
    if (read_full(rd.fd, rd.buf, want) != 0) return -1;
    SHA256_Update(&rd.sha, rd.buf, want);
    if (target >= 0 && write_all(target, rd.buf, want) != 0) return -1;
    size -= want;
  }
  return 0;
}

// Finishes an unpacked entry: the file's times, then closing it.
int close_target(int target, uint8_t kind, int64_t mtime) {
  if (target < 0) return 0;
  int r = 0;
  if (kind == kKindFile) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    r = futimens(target, times);
  }
  int saved = errno;
  if (close(target) != 0 && r == 0) return -1;
  errno = saved;
  return r;
}

int read_entry(reader &rd) {
  unsigned char rec[kRecordSize];
  char name[kMaxName + 1];
  unsigned char attr[kMaxAttr];
  if (read_full(rd.fd, rec, kRecordSize) != 0) return -1;
  if (!record_ok(rec)) return damaged();
  uint16_t n = get16(rec + kOffNameLen), a = get16(rec + kOffAttrLen);
  uint8_t kind = rec[0];
  if (read_full(rd.fd, name, n) != 0 || read_full(rd.fd, attr, a) != 0) return -1;
  name[n] = '\0';
  if (std::memchr(name, '\0', n) || !path_ok(name)) return damaged();
  SHA256_Update(&rd.sha, rec, kHashedRecordBytes);
  SHA256_Update(&rd.sha, name, n);
  SHA256_Update(&rd.sha, attr, a);
  int target = -1;
  if (rd.dest >= 0) {
    if (rd.dest_len + 1 + n >= kPathSize) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if ((target = make_target(rd, name, kind)) < 0) return -1;
    if (a > 0 && guest_name_set(target, attr, a) != 0) {
      int saved = errno;
      close(target);
      errno = saved;
      return -1;
    }
  }
  int r = read_data(rd, get64(rec + kOffSize), target);
  int saved = errno;
  if (r != 0) {
    if (target >= 0) close(target);
    errno = saved;
    return -1;
  }
  if (close_target(target, kind, static_cast<int64_t>(get64(rec + kOffMtime))) != 0) return -1;
  if (kind == kKindFile) rd.info->files++;
  return 0;
}

int read_header(reader &rd, char expected[33], uint32_t *count) {
  unsigned char h[kHeaderSize];
  // A read error is not damage: only a short pack or another magic is.
  if (read_full(rd.fd, h, kHeaderSize) != 0) return -1;
  if (std::memcmp(h, kPackMagic, 8) != 0) return damaged();
  if (get32(h + kOffVersion) != kPackVersion) {
    errno = EPROTONOSUPPORT;  // written by a newer build: cannot be read now
    return -1;
  }
  *count = get32(h + kOffCount);
  field_text(h + kOffHash, 32, expected);
  rd.info->saved = static_cast<int64_t>(get64(h + kOffSaved));
  field_text(h + kOffTitle, 23, rd.info->title);
  field_text(h + kOffDevice, 63, rd.info->device);
  return 0;
}

int read_end(reader &rd) {
  char end[8], more;
  if (read_full(rd.fd, end, 8) != 0) return -1;
  if (std::memcmp(end, kPackEnd, 8) != 0) return damaged();
  ssize_t n;
  while ((n = read(rd.fd, &more, 1)) < 0 && errno == EINTR) {
  }
  if (n < 0) return -1;
  return n == 0 ? 0 : damaged();
}

int read_pack(reader &rd) {
  char expected[33];
  uint32_t count = 0;
  if (read_header(rd, expected, &count) != 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (read_entry(rd) != 0) return -1;
  }
  if (read_end(rd) != 0) return -1;
  finish_hash(&rd.sha, rd.info);
  return std::strcmp(rd.info->hash, expected) == 0 ? 0 : damaged();
}

}  // namespace

// ---- shared helpers ----

int sync_parent(const char *path) {
  char dir[kPathSize];
  const char *slash = std::strrchr(path, '/');
  if (!slash) {
    std::strcpy(dir, ".");
  } else {
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = fsync(fd);
  close(fd);
  return r;
}

bool join(char out[kPathSize], const char *a, const char *sep, const char *b) {
  int n = std::snprintf(out, kPathSize, "%s%s%s", a, sep, b);
  return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

int by_name(const char *a, const char *b) {
  return std::strcmp(a, b);
}

void free_names(char **names, size_t count) {
  for (size_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

int names_at(int dirfd, char ***names_out, size_t *count_out) {
  *names_out = nullptr;
  *count_out = 0;
  int listing = dup(dirfd);
  DIR *d = listing < 0 ? nullptr : fdopendir(listing);
  if (!d) {
    int saved = errno;
    if (listing >= 0) close(listing);
    errno = saved;
    return -1;
  }
  rewinddir(d);
  size_t cap = 16, count = 0;
  char **names = static_cast<char **>(std::malloc(cap * sizeof(char *)));
  int r = names ? 0 : -1;
  errno = 0;
  while (struct dirent *ent = r == 0 ? readdir(d) : nullptr) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if (count == cap) {
      auto *grown = static_cast<char **>(std::realloc(names, 2 * cap * sizeof(char *)));
      if (!grown) {
        r = -1;
        break;
      }
      names = grown;
      cap *= 2;
    }
    if (!(names[count] = strdup(ent->d_name))) {
      r = -1;
      break;
    }
    count++;
  }
  if (r == 0 && errno != 0) r = -1;
  int saved = errno;
  closedir(d);
  if (r != 0) {
    free_names(names, count);
    errno = saved ? saved : ENOMEM;
    return -1;
  }
  std::qsort(names, count, sizeof(char *), [](const void *a, const void *b) {
    return by_name(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
  });
  *names_out = names;
  *count_out = count;
  return 0;
}

int names_of(const char *dir, char ***names_out, size_t *count_out) {
  *names_out = nullptr;
  *count_out = 0;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = names_at(fd, names_out, count_out);
  int saved = errno;
  close(fd);
  errno = saved;
  return r;
}

bool holds_save(const char *dir) {
  return root_held(dir) != 0;
}

bool path_ok(const char *p) {
  const char *rest;
  if (std::strncmp(p, "save/", 5) == 0) {
    rest = p + 5;
  } else if (std::strncmp(p, "save_device/", 12) == 0) {
    rest = p + 12;
  } else {
    return false;
  }
  for (;;) {
    const char *slash = std::strchr(rest, '/');
    size_t len = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
    if (len == 0) return false;
    if ((len == 1 && rest[0] == '.') || (len == 2 && rest[0] == '.' && rest[1] == '.'))
      return false;
    if (!slash) return true;
    rest = slash + 1;
  }
}

int mkdirs(const char *path) {
  size_t len = std::strlen(path);
  if (len >= kPathSize) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char buf[kPathSize];
  std::memcpy(buf, path, len + 1);
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    mkdir(buf, 0755);
    buf[i] = '/';
  }
  if (mkdir(buf, 0755) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  errno = EEXIST;
  return -1;
}

int write_all(int fd, const void *buf, size_t len) {
  auto *p = static_cast<const unsigned char *>(buf);
  return io_all(len, EIO, [&](size_t done) { return write(fd, p + done, len - done); });
}

void hex(const unsigned char *digest, char out[33]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[32] = '\0';
}

void title_id(const char *title, char out[24]) {
  size_t i = 0;
  for (; i < 23 && title[i]; ++i) {
    char c = title[i];
    out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[i] = '\0';
}

}  // namespace savesync

using namespace savesync;

extern "C" int ss_scan(const char *save, ss_info *info) {
  start_info(info);
  pack_ctx *ctx = new_ctx(info);
  if (!ctx) return -1;
  int r = pack_save(save, ctx);
  int saved = errno;
  free_ctx(ctx);
  errno = saved;
  return r;
}

extern "C" int ss_pack(const char *save, const char *title, const char *pack, ss_info *info) {
  start_info(info);
  title_id(title, info->title);
  device_model(info->device);
  // The pack is written beside its path and moved over it only when whole,
  // so the path holds either what it held before or the complete pack.
  char tmp[kPathSize];
  if (!join(tmp, pack, ".", "XXXXXX")) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return -1;
  pack_ctx *ctx = new_ctx(info);
  int r = ctx && fchmod(fd, 0644) == 0 && write_pack(save, fd, ctx) == 0 ? 0 : -1;
  int saved = errno;
  free_ctx(ctx);
  if (close(fd) != 0 && r == 0) {
    saved = errno;
    r = -1;
  }
  if (r == 0 && rename(tmp, pack) != 0) {
    saved = errno;
    r = -1;
  }
  if (r != 0) {
    unlink(tmp);
    errno = saved;
    return -1;
  }
  sync_parent(pack);
  return 0;
}

extern "C" int ss_read(const char *pack, const char *dest, ss_info *info) {
  start_info(info);
  reader rd;
  rd.info = info;
  if ((rd.fd = open(pack, O_RDONLY | O_CLOEXEC)) < 0) return -1;
  rd.buf = static_cast<unsigned char *>(std::malloc(kTransfer));
  SHA256_Init(&rd.sha);
  int r = -1;
  if (!rd.buf) {
    errno = ENOMEM;
  } else if (dest && (rd.dest = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    // errno from the open
  } else {
    rd.dest_len = dest ? std::strlen(dest) : 0;
    r = read_pack(rd);
  }
  int saved = errno;
  if (rd.dest >= 0) close(rd.dest);
  close(rd.fd);
  std::free(rd.buf);
  if (r != 0) {
    info->hash[0] = '\0';
    info->files = 0;
    errno = saved;
  }
  return r;
}
