// The image reader against a slow reference written here from the format's
// rules, in the plainest way: every input must get the same verdict, and an
// accepted image the same entry and flag counts, whether the table is read
// whole or by a second thread while it is checked.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_file.h"
#include "launcher/romfs_image.h"

namespace {

using u128 = unsigned __int128;

uint64_t little(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= uint64_t{p[k]} << (8 * k);
  return v;
}

struct ref_entry {
  uint64_t start, length, name_offset, name_length, is_file, flag;
  const uint8_t *name;
};

struct ref_image {
  const uint8_t *data;
  size_t size;
  uint64_t table_offset, table_size, count, names_size;
  std::vector<ref_entry> entries;
};

bool header_ok(ref_image *r) {
  if (r->size < 32 || std::memcmp(r->data, "TQROMFS1", 8) != 0) return false;
  r->table_offset = little(r->data + 8, 8);
  r->table_size = little(r->data + 16, 8);
  r->count = little(r->data + 24, 8);
  if (r->count < 1 || r->count > 0xffffffffu) return false;
  if (r->table_offset < 32 || r->table_offset > r->size) return false;
  if (r->table_size != r->size - r->table_offset) return false;
  if (u128{r->count} * 24 > r->table_size) return false;
  r->names_size = r->table_size - r->count * 24;
  return true;
}

void parse_entries(ref_image *r) {
  const uint8_t *table = r->data + r->table_offset;
  const uint8_t *names = table + r->count * 24;
  for (uint64_t i = 0; i < r->count; ++i) {
    const uint8_t *p = table + i * 24;
    ref_entry e{little(p, 8),
                little(p + 8, 8),
                little(p + 16, 4),
                little(p + 20, 2),
                little(p + 22, 1),
                little(p + 23, 1),
                nullptr};
    if (u128{e.name_offset} + e.name_length <= r->names_size) e.name = names + e.name_offset;
    r->entries.push_back(e);
  }
}

bool name_ok(const ref_entry &e) {
  if (e.name == nullptr || e.name_length < 1 || e.name_length > 768) return false;
  for (uint64_t k = 0; k < e.name_length; ++k)
    if (e.name[k] == 0 || e.name[k] == '/') return false;
  if (e.name_length == 1 && e.name[0] == '.') return false;
  if (e.name_length == 2 && e.name[0] == '.' && e.name[1] == '.') return false;
  return true;
}

bool entry_ok(const ref_image &r, const ref_entry &e) {
  if (e.is_file > 1 || e.flag > 1 || (e.flag == 1 && e.is_file == 0)) return false;
  if (!name_ok(e)) return false;
  if (e.is_file) return e.start >= 32 && u128{e.start} + e.length <= r.table_offset;
  return true;
}

bool root_ok(const ref_image &r) {
  const ref_entry &root = r.entries[0];
  return root.is_file == 0 && root.name_length == 0 && root.name_offset <= r.names_size &&
         root.flag == 0 && root.start == 1;
}

// The folders in index order own consecutive blocks from entry 1 on, each
// starting after its folder, and together the blocks hold every entry but
// the root.
bool shape_ok(const ref_image &r) {
  u128 expected_start = 1;
  for (uint64_t i = 0; i < r.count; ++i) {
    const ref_entry &e = r.entries[i];
    if (e.is_file) continue;
    if (e.start != expected_start) return false;
    if (i > 0 && e.start <= i) return false;
    expected_start += e.length;
  }
  return expected_start == r.count;
}

bool less_name(const ref_entry &a, const ref_entry &b) {
  return std::lexicographical_compare(a.name, a.name + a.name_length, b.name,
                                      b.name + b.name_length);
}

bool order_ok(const ref_image &r) {
  for (const ref_entry &f : r.entries) {
    if (f.is_file) continue;
    for (uint64_t j = f.start + 1; j < f.start + f.length; ++j)
      if (!less_name(r.entries[j - 1], r.entries[j])) return false;
  }
  return true;
}

// The reference verdict: the number of flagged files, or -1 when refused.
int64_t reference(const uint8_t *data, size_t size) {
  ref_image r{data, size, 0, 0, 0, 0, {}};
  if (!header_ok(&r)) return -1;
  parse_entries(&r);
  if (!root_ok(r)) return -1;
  int64_t flagged = 0;
  for (uint64_t i = 1; i < r.count; ++i) {
    if (!entry_ok(r, r.entries[i])) return -1;
    flagged += static_cast<int64_t>(r.entries[i].flag);
  }
  if (!shape_ok(r) || !order_ok(r)) return -1;
  return flagged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int64_t expected = reference(data, size);
  errno = 0;
  romfs_image *image = romfs_image_open(fuzz_input_path(data, size));
  int64_t got = image == nullptr ? -1 : static_cast<int64_t>(image->flagged_files);
  if (image == nullptr && errno != EINVAL) std::abort();
  if (image != nullptr && image->entries != little(data + 24, 8)) std::abort();
  romfs_image_close(image);
  if (got != expected) {
    std::fprintf(stderr, "reader says %lld, reference says %lld\n", static_cast<long long>(got),
                 static_cast<long long>(expected));
    std::abort();
  }
  // The same image checked while a second thread reads its records, in
  // pieces of 1 to 64 bytes chosen by the input's last byte, and in batches
  // of at most 1, 4 or 8 entries chosen by the byte before it.
  const unsigned widths[] = {1, 4, 8};
  romfs_read_plan plan{0, size > 0 ? size_t{1} + data[size - 1] % 64 : 1,
                       size > 1 ? widths[data[size - 2] % 3] : 8};
  errno = 0;
  image = romfs_image_open_planned(fuzz_input_path(data, size), plan);
  int64_t pieced = image == nullptr ? -1 : static_cast<int64_t>(image->flagged_files);
  if (image == nullptr && errno != EINVAL) std::abort();
  romfs_image_close(image);
  if (pieced != expected) {
    std::fprintf(stderr, "reader in pieces of %zu, batches of %u, says %lld, reference says %lld\n",
                 plan.piece, plan.widest_batch, static_cast<long long>(pieced),
                 static_cast<long long>(expected));
    std::abort();
  }
  return 0;
}
