#include "launcher/romfs_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

const char romfs_magic[8] = {'T', 'Q', 'R', 'O', 'M', 'F', 'S', '1'};

namespace {

// Little-endian loads. On a little-endian machine the bytes are the value;
// elsewhere they are assembled one by one.
template <typename T>
T load_le(const unsigned char *p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (size_t k = sizeof v; k-- > 0;) v = static_cast<T>(v << 8 | p[k]);
  }
  return v;
}

// Names are checked and compared eight bytes at a time. A load may run up to
// seven bytes past the end of the name table, into the table buffer's
// padding; the bytes past a name are masked off.
constexpr size_t table_padding = 8;
constexpr uint64_t ones = 0x0101010101010101u;

void store_le(unsigned char *p, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

// The table as the checks see it.
struct table_view {
  const unsigned char *records;
  const unsigned char *names;
  uint64_t count;         // entry_count
  uint64_t names_size;    // N
  uint64_t table_offset;  // where file data must end
};

romfs_entry decode_entry(const unsigned char *in) {
  return {load_le<uint64_t>(in),
          load_le<uint64_t>(in + 8),
          load_le<uint32_t>(in + 16),
          load_le<uint16_t>(in + 20),
          in[22],
          in[23]};
}

romfs_entry entry_at(const table_view &t, uint64_t i) {
  return decode_entry(t.records + i * romfs_entry_size);
}

// Releases what an open acquired and returns no handle, keeping errno (EINVAL
// when nothing set one).
romfs_image *fail_open(romfs_image *image, int fd) {
  int err = errno != 0 ? errno : EINVAL;
  romfs_image_close(image);
  if (image == nullptr && fd >= 0) close(fd);
  errno = err;
  return nullptr;
}

bool refuse() {
  errno = EINVAL;
  return false;
}

// Opens without blocking (a FIFO would otherwise wait for a writer) and
// accepts only a regular file; reports its size.
int open_regular(const char *path, uint64_t *size) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool header_valid(const romfs_header &h, uint64_t file_size) {
  if (std::memcmp(h.magic, romfs_magic, sizeof romfs_magic) != 0) return refuse();
  if (file_size < romfs_header_size) return refuse();
  if (h.entry_count < 1 || h.entry_count > romfs_entry_count_max) return refuse();
  if (h.table_offset < romfs_header_size || h.table_offset > file_size) return refuse();
  if (h.table_size != file_size - h.table_offset) return refuse();
  if (h.entry_count > h.table_size / romfs_entry_size) return refuse();
  return true;
}

bool read_header(int fd, uint64_t file_size, romfs_header *h) {
  unsigned char raw[romfs_header_size];
  if (!romfs_image_read(fd, raw, sizeof raw, 0)) return false;
  romfs_header_decode(raw, h);
  return header_valid(*h, file_size);
}

// The handle with its table buffer; the descriptor passes to it.
romfs_image *new_image(int fd, const romfs_header &h) {
  if (h.table_size > SIZE_MAX - table_padding) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *image = static_cast<romfs_image *>(std::calloc(1, sizeof(romfs_image)));
  auto *table = static_cast<unsigned char *>(std::malloc(h.table_size + table_padding));
  if (image == nullptr || table == nullptr) {
    std::free(image);
    std::free(table);
    errno = ENOMEM;
    return nullptr;
  }
  std::memset(table + h.table_size, 0, table_padding);
  image->fd = fd;
  image->entries = h.entry_count;
  image->table = table;
  image->table_size = h.table_size;
  image->names = table + h.entry_count * romfs_entry_size;
  return image;
}

// The low n bytes of a word, for n from 1 on (all of it from 8 on).
uint64_t low_bytes(size_t n) {
  return ~uint64_t{0} >> (8 * (8 - (n < 8 ? n : 8)));
}

bool has_zero_byte(uint64_t v) {
  return ((v - ones) & ~v & (ones << 7)) != 0;
}

bool name_valid(const unsigned char *name, size_t length) {
  if (length == 0 || length > romfs_name_max) return false;
  if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
  for (size_t k = 0; k < length; k += 8) {
    uint64_t keep = low_bytes(length - k);
    uint64_t v = (load_le<uint64_t>(name + k) & keep) | (ones & ~keep);  // 1 past the name
    if (has_zero_byte(v) || has_zero_byte(v ^ (ones * '/'))) return false;
  }
  return true;
}

bool root_valid(const table_view &t, uint64_t *next_free) {
  romfs_entry root = entry_at(t, 0);
  if (root.is_file != 0 || root.name_length != 0 || root.name_offset > t.names_size ||
      root.file_flag != 0 || root.start != 1 || root.length > t.count - 1)
    return false;
  *next_free = root.length + 1;
  return true;
}

bool file_valid(const romfs_entry &e, const table_view &t) {
  return e.start >= romfs_header_size && e.start <= t.table_offset &&
         e.length <= t.table_offset - e.start;
}

bool folder_valid(const romfs_entry &e, uint64_t i, const table_view &t, uint64_t *next_free) {
  if (e.start > t.count || e.start != *next_free || e.start <= i || e.length > t.count - *next_free)
    return false;
  *next_free += e.length;
  return true;
}

bool entry_valid(const romfs_entry &e, uint64_t i, const table_view &t, uint64_t *next_free) {
  if (uint64_t{e.name_offset} + e.name_length > t.names_size) return false;
  if (e.is_file > 1 || e.file_flag > e.is_file) return false;
  if (!name_valid(t.names + e.name_offset, e.name_length)) return false;
  return e.is_file ? file_valid(e, t) : folder_valid(e, i, t, next_free);
}

// Eight name bytes from k on, the first in the most significant place, so
// that words compare as the bytes do; bytes past n are cleared.
uint64_t name_word(const unsigned char *name, size_t k, size_t n) {
  return __builtin_bswap64(load_le<uint64_t>(name + k) & low_bytes(n - k));
}

// True when name a sorts strictly before name b: bytewise over the shorter
// length, the shorter first when that ties.
bool name_before(const unsigned char *a, size_t a_length, const unsigned char *b, size_t b_length) {
  size_t n = a_length < b_length ? a_length : b_length;
  for (size_t k = 0; k < n; k += 8) {
    uint64_t x = name_word(a, k, n), y = name_word(b, k, n);
    if (x != y) return x < y;
  }
  return a_length < b_length;
}

// The children block that holds the entry being checked. Blocks are
// consecutive and follow their folders in index order, so the owner of the
// next block is found by moving a second cursor forward over entries that
// have already been checked.
struct block_cursor {
  uint64_t owner;  // the folder whose block this is
  uint64_t end;    // one past the block's last entry
};

// Moves to the block that begins at entry i. False when no folder before i
// has children left to place: i then belongs to no folder.
bool next_block(const table_view &t, uint64_t i, block_cursor *block) {
  for (uint64_t f = block->owner + 1; f < i; ++f) {
    romfs_entry e = entry_at(t, f);
    if (e.is_file == 0 && e.length > 0) {
      *block = {f, e.start + e.length};
      return true;
    }
  }
  return false;
}

// One pass over every entry: bounds, names, the shape of the tree, and each
// name against the sibling before it.
bool entries_valid(const table_view &t, uint64_t *flagged) {
  uint64_t next_free;
  if (!root_valid(t, &next_free)) return false;
  block_cursor block{0, next_free};
  const unsigned char *prev_name = nullptr;
  size_t prev_length = 0;
  uint64_t flags = 0;
  for (uint64_t i = 1; i < t.count; ++i) {
    romfs_entry e = entry_at(t, i);
    if (!entry_valid(e, i, t, &next_free)) return false;
    const unsigned char *name = t.names + e.name_offset;
    if (i == block.end) {
      if (!next_block(t, i, &block)) return false;
    } else if (i > 1 && !name_before(prev_name, prev_length, name, e.name_length)) {
      return false;
    }
    prev_name = name;
    prev_length = e.name_length;
    flags += e.file_flag;
  }
  *flagged = flags;
  return next_free == t.count;
}

bool table_valid(romfs_image *image, uint64_t table_offset) {
  table_view t{image->table, image->names, image->entries,
               image->table_size - image->entries * romfs_entry_size, table_offset};
  if (!entries_valid(t, &image->flagged_files)) return refuse();
  return true;
}

}  // namespace

void romfs_header_decode(const unsigned char *in, romfs_header *out) {
  std::memcpy(out->magic, in, sizeof out->magic);
  out->table_offset = load_le<uint64_t>(in + 8);
  out->table_size = load_le<uint64_t>(in + 16);
  out->entry_count = load_le<uint64_t>(in + 24);
}

void romfs_header_encode(const romfs_header *in, unsigned char *out) {
  std::memcpy(out, in->magic, sizeof in->magic);
  store_le(out + 8, in->table_offset, 8);
  store_le(out + 16, in->table_size, 8);
  store_le(out + 24, in->entry_count, 8);
}

void romfs_entry_decode(const unsigned char *in, romfs_entry *out) {
  *out = decode_entry(in);
}

void romfs_entry_encode(const romfs_entry *in, unsigned char *out) {
  store_le(out, in->start, 8);
  store_le(out + 8, in->length, 8);
  store_le(out + 16, in->name_offset, 4);
  store_le(out + 20, in->name_length, 2);
  out[22] = in->is_file;
  out[23] = in->file_flag;
}

bool romfs_image_read(int fd, void *buf, size_t size, uint64_t offset) {
  auto *p = static_cast<unsigned char *>(buf);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EINVAL;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

romfs_image *romfs_image_open(const char *path) {
  errno = 0;
  uint64_t file_size = 0;
  int fd = open_regular(path, &file_size);
  if (fd < 0) return fail_open(nullptr, -1);
  romfs_header h;
  if (!read_header(fd, file_size, &h)) return fail_open(nullptr, fd);
  romfs_image *image = new_image(fd, h);
  if (image == nullptr) return fail_open(nullptr, fd);
  if (!romfs_image_read(fd, image->table, h.table_size, h.table_offset) ||
      !table_valid(image, h.table_offset))
    return fail_open(image, fd);
  return image;
}

void romfs_image_close(romfs_image *image) {
  if (image == nullptr) return;
  close(image->fd);
  std::free(image->table);
  std::free(image);
}

romfs_entry romfs_image_entry(const romfs_image *image, uint64_t i) {
  return decode_entry(image->table + i * romfs_entry_size);
}
