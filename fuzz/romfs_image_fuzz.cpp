// The game data image reader on arbitrary files: it must refuse or accept
// without crashing, leaking or reading out of bounds, and an accepted image
// must be walkable within its table.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_file.h"
#include "launcher/romfs_image.h"

namespace {

// Walks every entry of an accepted image and touches every name.
void walk(const romfs_image *image) {
  uint64_t names_size = image->table_size - image->entries * romfs_entry_size;
  uint64_t flagged = 0;
  unsigned sum = 0;
  for (uint64_t i = 0; i < image->entries; ++i) {
    romfs_entry e = romfs_image_entry(image, i);
    if (uint64_t{e.name_offset} + e.name_length > names_size) std::abort();
    for (uint16_t k = 0; k < e.name_length; ++k) sum += image->names[e.name_offset + k];
    if (!e.is_file && (e.start > image->entries || e.length > image->entries - e.start))
      std::abort();
    flagged += e.file_flag;
  }
  if (flagged != image->flagged_files) std::abort();
  volatile unsigned sink = sum;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  errno = 0;
  romfs_image *image = romfs_image_open(fuzz_input_path(data, size));
  if (image == nullptr) {
    if (errno != EINVAL) std::abort();  // a memory file reads without error
    return 0;
  }
  walk(image);
  romfs_image_close(image);
  return 0;
}
