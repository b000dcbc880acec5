// The save pack: one file holding a title's two save folders.
//
// All integers are little-endian. A pack is the header, the entries and the
// end marker, with nothing before, between or after them.
//
// Header, 144 bytes:
//   0   8  magic "TQSYNC1\n"
//   8   4  format version, u32, 1
//   12  4  entry count, u32 (folders and files)
//   16  32 save hash, 32 lower-case hex digits; 32 zero bytes when empty
//   48  8  saved time, i64 seconds since the epoch
//   56  24 title id, upper case, at most 23 bytes, zero-filled
//   80  64 device model, at most 63 bytes, zero-filled
//
// Entry: a 24-byte record, then its name, attribute and data:
//   0   1  kind: 1 folder, 2 file
//   1   1  reserved, 0
//   2   2  name length N, u16 (1 to 1023)
//   4   2  attribute length A, u16 (at most 1024)
//   6   2  reserved, 0
//   8   8  size, u64: data bytes, 0 for a folder
//   16  8  modification time, i64 seconds
//   24  N  pack path: "save/..." (folder S) or "save_device/..." (S_device)
//   +N  A  the guest-name attribute value
//   +A  size  the file's data
//
// End marker, 8 bytes: "TQSYNCE\n".
//
// Entries are in byte-wise name order, depth first, a folder before its
// contents, every "save/" entry before every "save_device/" entry.
//
// The save hash is SHA-256 over, for every entry in pack order, the first 16
// record bytes as they stand (the modification time is not hashed), the
// name, the attribute and the data; the first 16 digest bytes in "%02x"
// form. A save without any file entry has the empty hash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tq/host/save_sync.h"

namespace savesync {

constexpr char kPackMagic[] = "TQSYNC1\n";
constexpr char kPackEnd[] = "TQSYNCE\n";
constexpr uint32_t kPackVersion = 1;
constexpr size_t kHeaderSize = 144;
constexpr size_t kRecordSize = 24;
constexpr size_t kHashedRecordBytes = 16;
constexpr size_t kMaxName = 1023;
constexpr size_t kTransfer = 65536;
constexpr size_t kPathSize = 1024;  // path buffers, terminator included
constexpr uint8_t kKindFolder = 1;
constexpr uint8_t kKindFile = 2;

// Header field offsets.
constexpr size_t kOffVersion = 8, kOffCount = 12, kOffHash = 16, kOffSaved = 48, kOffTitle = 56,
                 kOffDevice = 80;
// Entry record field offsets.
constexpr size_t kOffNameLen = 2, kOffAttrLen = 4, kOffSize = 8, kOffMtime = 16;

// Sorted names of a folder's entries, "." and ".." left out. The caller
// releases them with free_names. 0, or -1 with errno set.
int names_of(const char *dir, char ***names, size_t *count);
void free_names(char **names, size_t count);
// The same for an open folder.
int names_at(int dirfd, char ***names, size_t *count);
int by_name(const char *a, const char *b);

// True when the folder lists a name other than ".DS_Store", or is there but
// cannot be listed (so that a read error never lets a save pass for empty).
// False when it is absent or not a folder.
bool holds_save(const char *dir);

// True when a pack path may be unpacked: it begins with "save/" or
// "save_device/", and no part is empty, "." or "..".
bool path_ok(const char *pack_path);

// Creates the folder and its missing ancestors (mode 0755). 0 when the
// folder exists afterwards, -1 otherwise.
int mkdirs(const char *path);

// Writes every byte, repeating interrupted and short writes. 0 or -1.
int write_all(int fd, const void *buf, size_t len);

// The first 16 digest bytes as 32 lower-case hex digits and a terminator.
void hex(const unsigned char *digest, char out[33]);

// Forces the folder that holds `path` to stable storage: 0 or -1.
int sync_parent(const char *path);

// Copies `title` upper-cased and cut to 23 characters.
void title_id(const char *title, char out[24]);

// Builds "%s%s" into a path buffer; false when it does not fit.
bool join(char out[kPathSize], const char *a, const char *sep, const char *b);

}  // namespace savesync
