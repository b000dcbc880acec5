#include "launcher/romfs_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char romfs_magic[8] = {'T', 'Q', 'R', 'O', 'M', 'F', 'S', '1'};

namespace {

uint64_t load_le(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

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

romfs_entry entry_at(const table_view &t, uint64_t i) {
  romfs_entry e;
  romfs_entry_decode(t.records + i * romfs_entry_size, &e);
  return e;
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
  if (h.table_size > SIZE_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *image = static_cast<romfs_image *>(std::calloc(1, sizeof(romfs_image)));
  auto *table = static_cast<unsigned char *>(std::malloc(h.table_size));
  if (image == nullptr || table == nullptr) {
    std::free(image);
    std::free(table);
    errno = ENOMEM;
    return nullptr;
  }
  image->fd = fd;
  image->entries = h.entry_count;
  image->table = table;
  image->table_size = h.table_size;
  image->names = table + h.entry_count * romfs_entry_size;
  return image;
}

bool name_valid(const unsigned char *name, size_t length) {
  if (length == 0 || length > romfs_name_max) return false;
  if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
  unsigned bad = 0;
  for (size_t k = 0; k < length; ++k) bad |= (name[k] == 0) | (name[k] == '/');
  return bad == 0;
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

// One pass over every entry: bounds, names and the shape of the tree.
bool entries_valid(const table_view &t, uint64_t *flagged) {
  uint64_t next_free;
  if (!root_valid(t, &next_free)) return false;
  uint64_t flags = 0;
  for (uint64_t i = 1; i < t.count; ++i) {
    romfs_entry e = entry_at(t, i);
    if (!entry_valid(e, i, t, &next_free)) return false;
    flags += e.file_flag;
  }
  *flagged = flags;
  return next_free == t.count;
}

// True when name a sorts strictly before name b.
bool name_before(const unsigned char *a, size_t a_len, const unsigned char *b, size_t b_len) {
  int c = std::memcmp(a, b, a_len < b_len ? a_len : b_len);
  return c < 0 || (c == 0 && a_len < b_len);
}

bool children_sorted(const table_view &t, const romfs_entry &folder) {
  romfs_entry prev = entry_at(t, folder.start);
  for (uint64_t j = folder.start + 1; j < folder.start + folder.length; ++j) {
    romfs_entry e = entry_at(t, j);
    if (!name_before(t.names + prev.name_offset, prev.name_length, t.names + e.name_offset,
                     e.name_length))
      return false;
    prev = e;
  }
  return true;
}

// One pass over each folder's children; runs after the shape is known good.
bool siblings_sorted(const table_view &t) {
  for (uint64_t i = 0; i < t.count; ++i) {
    romfs_entry e = entry_at(t, i);
    if (e.is_file == 0 && e.length >= 2 && !children_sorted(t, e)) return false;
  }
  return true;
}

bool table_valid(romfs_image *image, uint64_t table_offset) {
  table_view t{image->table, image->names, image->entries,
               image->table_size - image->entries * romfs_entry_size, table_offset};
  if (!entries_valid(t, &image->flagged_files) || !siblings_sorted(t)) return refuse();
  return true;
}

}  // namespace

void romfs_header_decode(const unsigned char *in, romfs_header *out) {
  std::memcpy(out->magic, in, sizeof out->magic);
  out->table_offset = load_le(in + 8, 8);
  out->table_size = load_le(in + 16, 8);
  out->entry_count = load_le(in + 24, 8);
}

void romfs_header_encode(const romfs_header *in, unsigned char *out) {
  std::memcpy(out, in->magic, sizeof in->magic);
  store_le(out + 8, in->table_offset, 8);
  store_le(out + 16, in->table_size, 8);
  store_le(out + 24, in->entry_count, 8);
}

void romfs_entry_decode(const unsigned char *in, romfs_entry *out) {
  out->start = load_le(in, 8);
  out->length = load_le(in + 8, 8);
  out->name_offset = static_cast<uint32_t>(load_le(in + 16, 4));
  out->name_length = static_cast<uint16_t>(load_le(in + 20, 2));
  out->is_file = in[22];
  out->file_flag = in[23];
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
  romfs_entry e;
  romfs_entry_decode(image->table + i * romfs_entry_size, &e);
  return e;
}
