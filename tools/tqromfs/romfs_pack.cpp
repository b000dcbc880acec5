#include "tools/tqromfs/romfs_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "launcher/romfs_image.h"
#include "platform/file_util.h"

namespace {

// One entry of the image, in entry order.
struct pack_item {
  std::string path;  // where it is on disk
  std::string name;  // its name in the image (empty for the root)
  bool is_file = false;
  uint64_t start = 0;   // folder: first child; file: data offset
  uint64_t length = 0;  // folder: children; file: size
};

// Everything about the image except the file bytes.
struct pack_layout {
  std::vector<pack_item> items;
  std::string names;
  uint64_t table_offset = romfs_header_size;
};

// The path comes from the folder being packed: its names are shown as they
// may be printed, so the reason stays on one line.
bool fail(std::string *error, const std::string &path, const char *what, int err) {
  *error = printable(path) + ": " + what;
  if (err != 0) *error += std::string(" (") + std::strerror(err) + ")";
  return false;
}

// The names in a folder, sorted as the reader requires.
bool list_folder(const std::string &path, std::vector<std::string> *names, std::string *error) {
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return fail(error, path, "cannot open folder", errno);
  errno = 0;
  while (dirent *d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
      names->push_back(d->d_name);
    errno = 0;
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return fail(error, path, "cannot read folder", err);
  std::sort(names->begin(), names->end());  // char_traits<char> compares as memcmp
  return true;
}

// Classifies one path: a folder (not through a link), or a regular file.
bool classify(pack_item *item, std::string *error) {
  struct stat lst, st;
  if (lstat(item->path.c_str(), &lst) != 0) return fail(error, item->path, "cannot examine", errno);
  if (stat(item->path.c_str(), &st) != 0) return fail(error, item->path, "cannot examine", errno);
  if (S_ISDIR(lst.st_mode)) return true;
  if (!S_ISREG(st.st_mode))
    return fail(error, item->path, "neither a regular file nor a folder", 0);
  item->is_file = true;
  item->length = static_cast<uint64_t>(st.st_size);
  return true;
}

bool add_child(pack_layout *layout, const std::string &parent, const std::string &name,
               std::string *error) {
  pack_item child;
  child.path = parent + "/" + name;
  child.name = name;
  if (name.size() > romfs_name_max) return fail(error, child.path, "name longer than 768 bytes", 0);
  if (layout->items.size() >= romfs_entry_count_max)
    return fail(error, child.path, "too many entries", 0);
  if (!classify(&child, error)) return false;
  layout->items.push_back(std::move(child));
  return true;
}

// Numbers the tree breadth-first: each folder's block is appended when the
// folder's turn comes, so blocks follow the order of their parents.
bool scan_tree(const char *folder, pack_layout *layout, std::string *error) {
  pack_item root;
  root.path = folder;
  // The folder asked for may be named through a link ("game" as well as
  // "game/"); links inside it are refused by classify.
  struct stat st;
  bool folder_through_link = stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
  if (!folder_through_link && !classify(&root, error)) return false;
  if (root.is_file) return fail(error, root.path, "not a folder", ENOTDIR);
  layout->items.push_back(root);
  for (size_t i = 0; i < layout->items.size(); ++i) {
    if (layout->items[i].is_file) continue;
    std::string path = layout->items[i].path;
    std::vector<std::string> names;
    if (!list_folder(path, &names, error)) return false;
    layout->items[i].start = layout->items.size();
    layout->items[i].length = names.size();
    for (const std::string &name : names)
      if (!add_child(layout, path, name, error)) return false;
  }
  return true;
}

// Places file data after the header and fills the name table.
bool place_data(pack_layout *layout, std::string *error) {
  if (layout->names.size() > UINT32_MAX)
    return fail(error, layout->items[0].path, "names too long in total (over 4 GiB)", 0);
  uint64_t offset = romfs_header_size;
  for (pack_item &item : layout->items) {
    if (!item.is_file) continue;
    if (item.length > UINT64_MAX / 2 - offset) return fail(error, item.path, "image too large", 0);
    item.start = offset;
    offset += item.length;
  }
  layout->table_offset = offset;
  return true;
}

// Reads up to size bytes, resuming after partial reads; *got is what came.
bool read_some(int fd, unsigned char *buf, size_t size, size_t *got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = read(fd, buf + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

// Copies exactly the size recorded at scan time into out, the file at
// out_path; a file that has grown or shrunk since then fails the pack.
bool copy_file(int out, const std::string &out_path, const pack_item &item, std::string *error) {
  int in = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(error, item.path, "cannot open", errno);
  std::vector<unsigned char> buf(1 << 20);
  uint64_t left = item.length;
  bool ok = true;
  while (ok && left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size())), got = 0;
    if (!read_some(in, buf.data(), want, &got))
      ok = fail(error, item.path, "cannot read", errno);
    else if (got < want)
      ok = fail(error, item.path, "changed while packing", 0);
    else if (write_fully(out, buf.data(), got) != 0)
      ok = fail(error, out_path, "cannot write", errno);
    left -= got;
  }
  size_t extra = 0;
  if (ok && read_some(in, buf.data(), 1, &extra) && extra != 0)
    ok = fail(error, item.path, "changed while packing", 0);
  close(in);
  return ok;
}

std::string encode_header(const pack_layout &layout) {
  romfs_header h;
  std::memcpy(h.magic, romfs_magic, sizeof h.magic);
  h.entry_count = layout.items.size();
  h.table_offset = layout.table_offset;
  h.table_size = h.entry_count * romfs_entry_size + layout.names.size();
  std::string out(romfs_header_size, '\0');
  romfs_header_encode(&h, reinterpret_cast<unsigned char *>(out.data()));
  return out;
}

std::string encode_table(const pack_layout &layout) {
  std::string out(layout.items.size() * romfs_entry_size, '\0');
  uint64_t name_offset = 0;
  for (size_t i = 0; i < layout.items.size(); ++i) {
    const pack_item &item = layout.items[i];
    romfs_entry e{item.start,
                  item.length,
                  static_cast<uint32_t>(name_offset),
                  static_cast<uint16_t>(item.name.size()),
                  item.is_file,
                  0};
    romfs_entry_encode(&e, reinterpret_cast<unsigned char *>(out.data()) + i * romfs_entry_size);
    name_offset += item.name.size();
  }
  return out + layout.names;
}

bool write_image(int fd, const pack_layout &layout, const std::string &tmp, std::string *error) {
  std::string header = encode_header(layout);
  if (write_fully(fd, header.data(), header.size()) != 0)
    return fail(error, tmp, "cannot write", errno);
  for (const pack_item &item : layout.items)
    if (item.is_file && !copy_file(fd, tmp, item, error)) return false;
  std::string table = encode_table(layout);
  if (write_fully(fd, table.data(), table.size()) != 0)
    return fail(error, tmp, "cannot write", errno);
  if (fchmod(fd, 0644) != 0) return fail(error, tmp, "cannot set mode", errno);
  if (fsync(fd) != 0) return fail(error, tmp, "cannot sync", errno);
  return true;
}

// Writes through path.XXXXXX, renamed over path once complete and synced.
bool replace_image(const pack_layout &layout, const std::string &path, std::string *error) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  // Named by the image asked for: the temporary name was never made.
  if (fd < 0) return fail(error, path, "cannot create", errno);
  bool ok = write_image(fd, layout, tmp, error);
  if (close(fd) != 0 && ok) ok = fail(error, tmp, "cannot write", errno);
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = fail(error, path, "cannot rename", errno);
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  if (sync_parent(path.c_str()) != 0) return fail(error, path, "cannot sync its folder", errno);
  return true;
}

}  // namespace

std::string printable(std::string text) {
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

bool romfs_pack(const char *folder, const char *image_path, std::string *error) {
  pack_layout layout;
  if (!scan_tree(folder, &layout, error)) return false;
  for (const pack_item &item : layout.items) layout.names += item.name;
  if (!place_data(&layout, error)) return false;
  return replace_image(layout, image_path, error);
}
