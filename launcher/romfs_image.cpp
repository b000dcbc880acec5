#include "launcher/romfs_image.h"

#include <fcntl.h>
#include <immintrin.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

const char romfs_magic[8] = {'T', 'Q', 'R', 'O', 'M', 'F', 'S', '1'};
// A second thread costs about 50 microseconds to start and join; from 4 MiB
// of table on, reading and checking side by side saves several times that.
const romfs_read_plan romfs_default_plan = {uint64_t{4} << 20, size_t{256} << 10};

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

// The records of a large table, read in order by a second thread, a piece
// at a time, while this one reads the name table and then checks the records
// that have arrived. ready counts the record bytes in place; a failed read
// leaves its errno in error and then sets ready to feed_failed.
struct table_feed {
  int fd;
  unsigned char *records;
  uint64_t table_offset;
  uint64_t records_size;
  size_t piece;
  std::atomic<uint64_t> ready{0};
  std::atomic<int> error{0};
  std::atomic<bool> stop{false};
};

constexpr uint64_t feed_failed = ~uint64_t{0};
constexpr int feed_spins = 1024;  // longer than a piece takes to read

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

// The byte rules of a name: no NUL, no "/".
bool name_bytes_valid(const unsigned char *name, size_t length) {
  for (size_t k = 0; k < length; k += 8) {
    uint64_t keep = low_bytes(length - k);
    uint64_t v = (load_le<uint64_t>(name + k) & keep) | (ones & ~keep);  // 1 past the name
    if (has_zero_byte(v) || has_zero_byte(v ^ (ones * '/'))) return false;
  }
  return true;
}

// True when no byte of the name table is NUL or "/": then no name holds one.
// Sixteen bytes at a time, in the compiler's portable vectors.
bool names_clean(const unsigned char *names, uint64_t size) {
  using bytes16 = unsigned char __attribute__((vector_size(16)));
  const bytes16 zero{}, slash = zero + '/';
  bytes16 found{};
  uint64_t k = 0;
  for (; k + 64 <= size; k += 64) {
    bytes16 v[4];
    std::memcpy(v, names + k, sizeof v);
    for (const bytes16 &b : v) found |= (bytes16)((b == zero) | (b == slash));
  }
  for (int j = 0; j < 16; ++j)
    if (found[j] != 0) return false;
  for (; k < size; ++k)
    if (names[k] == 0 || names[k] == '/') return false;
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

// Eight name bytes from k on, the first in the most significant place, so
// that words compare as the bytes do; bytes past n are cleared.
uint64_t name_word(const unsigned char *name, size_t k, size_t n) {
  return __builtin_bswap64(load_le<uint64_t>(name + k) & low_bytes(n - k));
}

// The first words of "." and "..". A name of 1 to 768 bytes with one of
// these first words is "." or "..", or holds a NUL.
constexpr uint64_t dot_word = uint64_t{'.'} << 56;
constexpr uint64_t dot_dot_word = dot_word | uint64_t{'.'} << 48;

// Everything about entry i but its place among its siblings. word is the
// first word of its name; clean says that no name holds a NUL or "/".
bool entry_valid(const romfs_entry &e, uint64_t i, const table_view &t, bool clean, uint64_t *word,
                 uint64_t *next_free) {
  size_t n = e.name_length;
  if (n - 1 >= romfs_name_max || uint64_t{e.name_offset} + n > t.names_size) return false;
  const unsigned char *name = t.names + e.name_offset;
  *word = name_word(name, 0, n);
  if (*word == dot_word || *word == dot_dot_word) return false;
  if (!clean && !name_bytes_valid(name, n)) return false;
  if (e.is_file > 1 || e.file_flag > e.is_file) return false;
  return e.is_file ? file_valid(e, t) : folder_valid(e, i, t, next_free);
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

// True when entry i's name sorts after the name of entry i - 1, its sibling
// before it, on the full rule.
bool after_previous(const table_view &t, uint64_t i) {
  romfs_entry a = entry_at(t, i - 1), b = entry_at(t, i);
  return name_before(t.names + a.name_offset, a.name_length, t.names + b.name_offset,
                     b.name_length);
}

// GCC 12's AVX-512 header builds some intrinsics on a deliberately
// undefined vector and then warns about it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Runs of file entries eight at a time, with AVX-512: entries i, i+1, ...
// up to end, all in the block of entry i - 1, whose first name word is
// *prev. Returns where it stopped: every entry before that is a file that
// keeps each rule entry_valid applies, with names rising from *prev; at the
// entry where it stopped it says nothing, and the checks one by one go on
// from there. Needs a clean name table, where first words that differ
// decide the order. Adds the flags it passed and leaves the last first word
// in *prev.
__attribute__((target("avx512f,avx512bw"))) uint64_t files_by_eight(const table_view &t, uint64_t i,
                                                                    uint64_t end, uint64_t *prev,
                                                                    uint64_t *flags) {
  // Records are 24 bytes: start, length, and a word holding name_offset,
  // name_length, is_file and file_flag. Three loads hold eight of them; two
  // permutes gather each field, from the first two loads and then the third.
  const __m512i start_lo = _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0);
  const __m512i start_hi = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 10, 13);
  const __m512i length_lo = _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0);
  const __m512i length_hi = _mm512_setr_epi64(0, 1, 2, 3, 4, 8, 11, 14);
  const __m512i meta_lo = _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0);
  const __m512i meta_hi = _mm512_setr_epi64(0, 1, 2, 3, 4, 9, 12, 15);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i low32 = _mm512_set1_epi64(0xffffffff), low16 = _mm512_set1_epi64(0xffff);
  const __m512i names_size = _mm512_set1_epi64(static_cast<int64_t>(t.names_size));
  const __m512i data_end = _mm512_set1_epi64(static_cast<int64_t>(t.table_offset));
  const __m512i header = _mm512_set1_epi64(romfs_header_size);
  const __m512i data_span = _mm512_sub_epi64(data_end, header);
  const __m512i longest = _mm512_set1_epi64(romfs_name_max - 1);
  // is_file must be 1 and file_flag 0 or 1: every bit of the one, all but
  // the lowest of the other.
  const __m512i kind_bits = _mm512_set1_epi64(static_cast<int64_t>(uint64_t{0xfeff} << 48));
  const __m512i file = _mm512_set1_epi64(int64_t{1} << 48);
  const __m512i flag = _mm512_set1_epi64(int64_t{1} << 56), seven = _mm512_set1_epi64(7);
  // The low k + 1 bytes in lane k: a name's first word keeps its bytes.
  const __m512i name_bytes = _mm512_setr_epi64(0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffff,
                                               0xffffffffffff, 0xffffffffffffff, -1);
  const __m512i dot = _mm512_set1_epi64(dot_word), dot_dot = _mm512_set1_epi64(dot_dot_word);
  const __m512i reverse = _mm512_set4_epi32(0x08090a0b, 0x0c0d0e0f, 0x00010203, 0x04050607);
  __m512i last = _mm512_set1_epi64(static_cast<int64_t>(*prev));
  uint64_t flag_count = 0;
  for (; end - i >= 8; i += 8) {
    const unsigned char *p = t.records + i * romfs_entry_size;
    __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64),
            c = _mm512_loadu_si512(p + 128);
    __m512i start =
        _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(a, start_lo, b), start_hi, c);
    __m512i length =
        _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(a, length_lo, b), length_hi, c);
    __m512i meta = _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(a, meta_lo, b), meta_hi, c);
    __m512i offset = _mm512_and_epi64(meta, low32);
    __m512i n = _mm512_and_epi64(_mm512_srli_epi64(meta, 32), low16);
    __m512i n_less_one = _mm512_sub_epi64(n, one);

    // Each compare goes on only where the ones before it held.
    __mmask8 ok = _mm512_cmple_epu64_mask(n_less_one, longest);
    ok = _mm512_mask_cmple_epu64_mask(ok, _mm512_add_epi64(offset, n), names_size);
    ok = _mm512_mask_cmpeq_epi64_mask(ok, _mm512_and_epi64(meta, kind_bits), file);
    ok = _mm512_mask_cmple_epu64_mask(ok, _mm512_sub_epi64(start, header), data_span);
    ok = _mm512_mask_cmple_epu64_mask(ok, length, _mm512_sub_epi64(data_end, start));

    // First words, as name_word makes them, read only for names that lie in
    // the name table.
    __m512i word = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), ok, offset, t.names, 1);
    word = _mm512_and_epi64(
        word, _mm512_permutexvar_epi64(_mm512_min_epu64(n_less_one, seven), name_bytes));
    word = _mm512_shuffle_epi8(word, reverse);
    ok = _mm512_mask_cmpneq_epu64_mask(ok, word, dot);
    ok = _mm512_mask_cmpneq_epu64_mask(ok, word, dot_dot);
    // Each first word above the one before it: last, word0 .. word6.
    ok = _mm512_mask_cmpgt_epu64_mask(ok, word, _mm512_alignr_epi64(word, last, 7));
    if (ok != 0xff) break;
    last = word;
    flag_count += static_cast<unsigned>(__builtin_popcount(_mm512_test_epi64_mask(meta, flag)));
  }
  *prev = static_cast<uint64_t>(_mm_extract_epi64(_mm512_extracti32x4_epi32(last, 3), 1));
  *flags += flag_count;
  return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The same run of files four at a time, with AVX2, which has neither masks
// nor unsigned compares: every rule sets the sign bit of a lane that breaks
// it, and the bounds are compared as signed numbers, which they are here (a
// table in memory and a file's table_offset stay below 2^63; start and
// length may not, and a sign bit of their own counts against them).
__attribute__((target("avx2"))) uint64_t files_by_four(const table_view &t, uint64_t i,
                                                       uint64_t end, uint64_t *prev,
                                                       uint64_t *flags) {
  const __m256i zero = _mm256_setzero_si256(), all = _mm256_set1_epi64x(-1);
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff), low16 = _mm256_set1_epi64x(0xffff);
  const __m256i names_size = _mm256_set1_epi64x(static_cast<int64_t>(t.names_size));
  const __m256i data_end = _mm256_set1_epi64x(static_cast<int64_t>(t.table_offset));
  const __m256i header = _mm256_set1_epi64x(romfs_header_size);
  const __m256i longest = _mm256_set1_epi64x(romfs_name_max);
  const __m256i kind_bits = _mm256_set1_epi64x(static_cast<int64_t>(uint64_t{0xfeff} << 48));
  const __m256i file = _mm256_set1_epi64x(int64_t{1} << 48);
  const __m256i eight = _mm256_set1_epi64x(8), sixty_four = _mm256_set1_epi64x(64);
  const __m256i top = _mm256_set1_epi64x(INT64_MIN);  // turns unsigned order into signed
  const __m256i dot = _mm256_set1_epi64x(dot_word), dot_dot = _mm256_set1_epi64x(dot_dot_word);
  const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                           6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  __m256i last = _mm256_set1_epi64x(static_cast<int64_t>(*prev));
  uint64_t flag_count = 0;
  for (; end - i >= 4; i += 4) {
    // Four 24-byte records are twelve words in three loads: a holds start,
    // length and meta of the first and the second's start, and so on. Two
    // blends and a permute gather each field.
    const unsigned char *p = t.records + i * romfs_entry_size;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64));
    const __m256i start = _mm256_permute4x64_epi64(
        _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x30), c, 0x0c), _MM_SHUFFLE(1, 2, 3, 0));
    const __m256i length = _mm256_permute4x64_epi64(
        _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0xc3), c, 0x30), _MM_SHUFFLE(2, 3, 0, 1));
    const __m256i meta = _mm256_permute4x64_epi64(
        _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x0c), c, 0xc3), _MM_SHUFFLE(3, 0, 1, 2));
    const __m256i offset = _mm256_and_si256(meta, low32);
    const __m256i n = _mm256_and_si256(_mm256_srli_epi64(meta, 32), low16);

    __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi64(n, zero), _mm256_cmpgt_epi64(n, longest));
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi64(_mm256_add_epi64(offset, n), names_size));
    bad = _mm256_or_si256(
        bad, _mm256_andnot_si256(_mm256_cmpeq_epi64(_mm256_and_si256(meta, kind_bits), file), all));
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi64(header, start));
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi64(start, data_end));
    bad = _mm256_or_si256(bad, length);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi64(length, _mm256_sub_epi64(data_end, start)));

    // First words, as name_word makes them, read only for names that lie in
    // the name table: the low min(n, 8) bytes, most significant first.
    __m256i word = _mm256_mask_i64gather_epi64(zero, reinterpret_cast<const long long *>(t.names),
                                               offset, _mm256_xor_si256(bad, all), 1);
    const __m256i shift =
        _mm256_sub_epi64(sixty_four, _mm256_slli_epi64(_mm256_min_epi32(n, eight), 3));
    word = _mm256_shuffle_epi8(_mm256_and_si256(word, _mm256_srlv_epi64(all, shift)), reverse);
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi64(word, dot));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi64(word, dot_dot));
    // Each first word above the one before it: last, word0 .. word2.
    const __m256i before =
        _mm256_blend_epi32(_mm256_permute4x64_epi64(word, _MM_SHUFFLE(2, 1, 0, 3)), last, 0x03);
    const __m256i rises =
        _mm256_cmpgt_epi64(_mm256_xor_si256(word, top), _mm256_xor_si256(before, top));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(rises, all));
    if (_mm256_movemask_pd(_mm256_castsi256_pd(bad)) != 0) break;
    last = _mm256_permute4x64_epi64(word, _MM_SHUFFLE(3, 3, 3, 3));
    // file_flag is 0 or 1 here; its bit moves to the sign.
    flag_count += static_cast<unsigned>(
        __builtin_popcount(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_slli_epi64(meta, 7)))));
  }
  *prev = static_cast<uint64_t>(_mm256_extract_epi64(last, 0));
  *flags += flag_count;
  return i;
}

// The most entries a batch checks at once: the widest that the processor
// and the plan allow, 1 for none.
uint64_t batch_width(unsigned widest) {
  if (widest >= 8 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    return 8;
  if (widest >= 4 && __builtin_cpu_supports("avx2")) return 4;
  return 1;
}

// Waits until the first `entries` records are in place and says how many
// whole records are. False when the read failed.
bool wait_for_records(table_feed *feed, uint64_t entries, uint64_t *in_place) {
  const uint64_t need = entries * romfs_entry_size;
  uint64_t ready = feed->ready.load(std::memory_order_acquire);
  // The next piece is usually microseconds away, less than it takes to
  // sleep and be woken; only a reader that keeps it waiting (a cold disk)
  // puts this thread to sleep.
  for (int spins = 0; ready < need && spins < feed_spins; ++spins) {
    _mm_pause();
    ready = feed->ready.load(std::memory_order_acquire);
  }
  while (ready < need) {
    feed->ready.wait(ready, std::memory_order_acquire);
    ready = feed->ready.load(std::memory_order_acquire);
  }
  if (ready == feed_failed) return false;
  *in_place = ready / romfs_entry_size;
  return true;
}

// One pass over every entry: bounds, names, the shape of the tree, and each
// name against the sibling before it. When the name table holds no NUL, the
// zeros that pad a short name's first word sort below every byte a name can
// hold, so first words that differ decide the order on their own; then runs
// of files inside a block go in batches where the processor can. With a
// feed, the checks go no further than the records already read; no check
// looks at a record after the one it is on.
bool entries_valid(const table_view &t, table_feed *feed, unsigned widest_batch,
                   uint64_t *flagged) {
  uint64_t in_place = t.count;
  if (feed != nullptr && !wait_for_records(feed, 1, &in_place)) return false;
  uint64_t next_free;
  if (!root_valid(t, &next_free)) return false;
  const bool clean = names_clean(t.names, t.names_size);
  const uint64_t width = clean ? batch_width(widest_batch) : 1;
  block_cursor block{0, next_free};
  uint64_t block_start = 1, one_by_one_until = 0;
  uint64_t prev_word = 0, flags = 0;
  for (uint64_t i = 1; i < t.count;) {
    if (i + 8 > in_place && in_place < t.count &&
        !wait_for_records(feed, std::min(i + 8, t.count), &in_place))
      return false;
    if (width > 1 && i > block_start && i >= one_by_one_until && block.end - i >= width) {
      const uint64_t end = std::min(block.end, in_place);
      const uint64_t stop = width == 8 ? files_by_eight(t, i, end, &prev_word, &flags)
                                       : files_by_four(t, i, end, &prev_word, &flags);
      if (end - stop >= width) one_by_one_until = stop + width;  // stopped on a doubt
      i = stop;
      continue;
    }
    romfs_entry e = entry_at(t, i);
    uint64_t word;
    if (!entry_valid(e, i, t, clean, &word, &next_free)) return false;
    if (i == block.end) {
      if (!next_block(t, i, &block)) return false;
      block_start = i;
    } else if (i > 1 && !(clean && prev_word < word) && !after_previous(t, i)) {
      return false;
    }
    prev_word = word;
    flags += e.file_flag;
    ++i;
  }
  *flagged = flags;
  return next_free == t.count;
}

// Checks the table in image->table, as far as the feed has read it when
// there is one. A refusal sets errno to EINVAL, a failed read keeps the
// read's errno.
bool table_valid(romfs_image *image, uint64_t table_offset, table_feed *feed,
                 unsigned widest_batch) {
  table_view t{image->table, image->names, image->entries,
               image->table_size - image->entries * romfs_entry_size, table_offset};
  if (entries_valid(t, feed, widest_batch, &image->flagged_files)) return true;
  if (feed != nullptr && feed->ready.load(std::memory_order_acquire) == feed_failed) {
    errno = feed->error.load(std::memory_order_relaxed);
    return false;
  }
  return refuse();
}

void *feed_records(void *arg) {
  auto *feed = static_cast<table_feed *>(arg);
  for (uint64_t done = 0;
       done < feed->records_size && !feed->stop.load(std::memory_order_relaxed);) {
    uint64_t n = std::min<uint64_t>(feed->records_size - done, feed->piece);
    if (!romfs_image_read(feed->fd, feed->records + done, n, feed->table_offset + done)) {
      feed->error.store(errno, std::memory_order_relaxed);
      feed->ready.store(feed_failed, std::memory_order_release);
      feed->ready.notify_one();
      return nullptr;
    }
    done += n;
    feed->ready.store(done, std::memory_order_release);
    feed->ready.notify_one();
  }
  return nullptr;
}

// Reads the table whole and then checks it, or, from plan.overlap_from bytes
// on, checks the records while a second thread reads them.
bool read_table(romfs_image *image, const romfs_header &h, const romfs_read_plan &plan) {
  const uint64_t records_size = h.entry_count * romfs_entry_size;
  if (h.table_size >= plan.overlap_from && plan.piece > 0) {
    table_feed feed{image->fd, image->table, h.table_offset, records_size, plan.piece};
    pthread_t reader;
    if (pthread_create(&reader, nullptr, feed_records, &feed) == 0) {
      bool valid = romfs_image_read(image->fd, image->table + records_size,
                                    h.table_size - records_size, h.table_offset + records_size) &&
                   table_valid(image, h.table_offset, &feed, plan.widest_batch);
      int err = errno;
      feed.stop.store(true, std::memory_order_relaxed);
      pthread_join(reader, nullptr);
      errno = err;
      return valid;
    }
  }
  return romfs_image_read(image->fd, image->table, h.table_size, h.table_offset) &&
         table_valid(image, h.table_offset, nullptr, plan.widest_batch);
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
  return romfs_image_open_planned(path, romfs_default_plan);
}

romfs_image *romfs_image_open_planned(const char *path, const romfs_read_plan &plan) {
  errno = 0;
  uint64_t file_size = 0;
  int fd = open_regular(path, &file_size);
  if (fd < 0) return fail_open(nullptr, -1);
  romfs_header h;
  if (!read_header(fd, file_size, &h)) return fail_open(nullptr, fd);
  romfs_image *image = new_image(fd, h);
  if (image == nullptr) return fail_open(nullptr, fd);
  if (!read_table(image, h, plan)) return fail_open(image, fd);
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
