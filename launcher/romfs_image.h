// The game data image: a read-only file tree packed into one file, and the
// reader that validates its structure.
//
// On-disk layout. Every integer is unsigned little-endian; offsets count bytes
// from the start of the file.
//
//   [header, 32 bytes][file data ...][entry records][name table]
//                                    ^ table_offset, runs to the end of file
//
// Header, at offset 0:
//   0   8  magic         "TQROMFS1"
//   8   8  table_offset  where the table begins; 32 <= table_offset <= file size
//   16  8  table_size    file size - table_offset
//   24  8  entry_count   1 .. 2^32-1, and entry_count * 24 <= table_size
//
// Entry record, 24 bytes each, entry_count of them at table_offset; entry 0
// is the root folder:
//   0   8  start         folder: index of the first child; file: data offset
//   8   8  length        folder: number of children;       file: data size
//   16  4  name_offset   offset of the name in the name table
//   20  2  name_length   bytes of the name (no terminator)
//   22  1  is_file       0 folder, 1 file
//   23  1  file_flag     0, or 1 on a file
//
// Name table: the N = table_size - 24 * entry_count bytes after the records.
//
// Tree shape. A folder's children are the entries start .. start+length-1.
// Blocks follow the order of their parents: the root's children are entries
// 1 .. root length, and each further folder, in index order, owns the next
// block of unassigned indices. Every entry except the root has exactly one
// parent. Root: start 1, empty name, no flag. Other names: 1 to 768 bytes, no
// NUL, no "/", not "." or "..". Siblings are strictly increasing by memcmp
// over the shorter length, the shorter name first when that ties. File data
// lies between the header and the table.
//
// romfs_image_open checks all of this from the header and the table alone;
// file data is never read.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t romfs_header_size = 32;
constexpr size_t romfs_entry_size = 24;
constexpr size_t romfs_name_max = 768;
constexpr uint64_t romfs_entry_count_max = 0xffffffffu;
extern const char romfs_magic[8];  // "TQROMFS1", no terminator

struct romfs_header {
  char magic[8];
  uint64_t table_offset;
  uint64_t table_size;
  uint64_t entry_count;
};

struct romfs_entry {
  uint64_t start;
  uint64_t length;
  uint32_t name_offset;
  uint16_t name_length;
  uint8_t is_file;
  uint8_t file_flag;
};

// An open, validated image. The table buffer holds the entry records as read,
// followed by the name table.
struct romfs_image {
  int fd;                      // the image, open for reading
  uint64_t entries;            // entry_count
  uint64_t flagged_files;      // entries whose file_flag is 1
  unsigned char *table;        // owned: table_size bytes, then a little padding
  uint64_t table_size;         // bytes in table
  const unsigned char *names;  // start of the name table inside table
};

// Opens and validates the image at path. On failure returns nullptr with
// errno set: the system's number when the file cannot be opened, examined or
// read, EINVAL for end of file or any broken rule, ENOMEM when the table does
// not fit in memory.
romfs_image *romfs_image_open(const char *path);

// How an open reads and checks the table. A table of at least overlap_from
// bytes is read on a second thread, piece bytes at a time, while the opening
// thread checks what has arrived; a smaller one is read whole and then
// checked. Runs of files are checked up to widest_batch at a time (8 with
// AVX-512, 4 with AVX2) where the processor can; 1 checks one by one.
struct romfs_read_plan {
  uint64_t overlap_from;
  size_t piece;
  unsigned widest_batch = 8;
};
extern const romfs_read_plan romfs_default_plan;  // what romfs_image_open uses

// romfs_image_open with another plan; the verdict is the same.
romfs_image *romfs_image_open_planned(const char *path, const romfs_read_plan &plan);

// Closes the descriptor and releases the table and the handle. Null is fine.
void romfs_image_close(romfs_image *image);

// Reads exactly size bytes at offset with pread, resuming after partial reads
// and interrupted calls. End of file fails with EINVAL, other errors keep
// their errno. A size of 0 succeeds at once.
bool romfs_image_read(int fd, void *buf, size_t size, uint64_t offset);

// Entry i of an open image (i < image->entries), decoded.
romfs_entry romfs_image_entry(const romfs_image *image, uint64_t i);

// Little-endian codecs of the two records, for the reader and for writers.
void romfs_header_decode(const unsigned char *in, romfs_header *out);
void romfs_header_encode(const romfs_header *in, unsigned char *out);
void romfs_entry_decode(const unsigned char *in, romfs_entry *out);
void romfs_entry_encode(const romfs_entry *in, unsigned char *out);
