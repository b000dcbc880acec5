// tqromfs: makes, checks and lists game data images.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/romfs_image.h"
#include "tools/output_path.h"
#include "tools/tqromfs/romfs_pack.h"

namespace {

const char usage_text[] =
    "usage: tqromfs make FOLDER IMAGE   pack a folder tree into an image\n"
    "       tqromfs check IMAGE         validate an image (exit 0 when valid, 1 when not)\n"
    "       tqromfs ls IMAGE            list an image's tree with file sizes\n"
    "       tqromfs --help\n";

int usage_error(const char *why) {
  std::fprintf(stderr, "tqromfs: %s\n%s", why, usage_text);
  return 2;
}

// Opens the image or prints why not; errno is saved at once because fprintf may change it, and
// EINVAL is reported as an invalid image, any other error as a read failure.
romfs_image *open_or_report(const char *path) {
  romfs_image *image = romfs_image_open(path);
  if (image == nullptr) {
    int err = errno;
    const char *what = err == EINVAL ? "invalid image" : "cannot read";
    std::fprintf(stderr, "tqromfs: %s: %s (%s)\n", path, what, std::strerror(err));
  }
  return image;
}

int run_make(const char *folder, const char *image) {
  // The source folder is passed as a one-element list, so an image path inside the folder being
  // packed, or a non-regular file at that path, is refused before any scanning.
  if (const char *why = output_refusal(image, &folder, 1)) {
    std::fprintf(stderr, "tqromfs: %s: %s\n", image, why);
    return 1;
  }
  std::string error;
  if (!romfs_pack(folder, image, &error)) {
    std::fprintf(stderr, "tqromfs: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int run_check(const char *path) {
  romfs_image *image = open_or_report(path);
  if (image == nullptr) return 1;
  std::printf("%s: valid image, %llu entries, %llu flagged files\n", path,
              static_cast<unsigned long long>(image->entries),
              static_cast<unsigned long long>(image->flagged_files));
  romfs_image_close(image);
  return 0;
}

void print_entry(const romfs_entry &e, const std::string &path) {
  if (e.is_file)
    std::printf("%12llu  %s%s\n", static_cast<unsigned long long>(e.length), path.c_str(),
                e.file_flag ? "  [flag]" : "");
  else
    std::printf("%12s  %s/\n", "-", path.c_str());
}

// A folder being listed: its next child and where its path ends.
struct list_frame {
  // Index of the next child entry to print; the frame is done when it reaches end.
  uint64_t next;
  uint64_t end;
  // Length of the folder's own path within the shared path string, restored before each child.
  size_t path_length;
};

// Depth first, children in stored order; an explicit stack keeps deep trees
// off the call stack.
void list_tree(const romfs_image *image) {
  romfs_entry root = romfs_image_entry(image, 0);
  // Entry 0 is the root: with start 1 and length 3 the first frame is {1, 4, 0} and lists entries
  // 1 to 3.
  std::vector<list_frame> stack{{root.start, root.start + root.length, 0}};
  std::string path;
  while (!stack.empty()) {
    list_frame &top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    romfs_entry e = romfs_image_entry(image, top.next++);
    // Trims back to the parent's path so siblings replace each other: with path "a/b" and
    // path_length 1 it becomes "a", then "a/c".
    path.resize(top.path_length);
    if (!path.empty()) path += '/';
    // Names are stored without terminators, so each is cut from the name table by offset and
    // length.
    path += printable(
        std::string(reinterpret_cast<const char *>(image->names) + e.name_offset, e.name_length));
    print_entry(e, path);
    // The new frame sits on top, so a folder's children print before its remaining siblings.
    if (!e.is_file) stack.push_back({e.start, e.start + e.length, path.size()});
  }
}

int run_ls(const char *path) {
  romfs_image *image = open_or_report(path);
  if (image == nullptr) return 1;
  list_tree(image);
  romfs_image_close(image);
  return 0;
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error("missing command");
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (command == "make")
    return argc == 4 ? run_make(argv[2], argv[3]) : usage_error("make takes FOLDER IMAGE");
  if (command == "check") return argc == 3 ? run_check(argv[2]) : usage_error("check takes IMAGE");
  if (command == "ls") return argc == 3 ? run_ls(argv[2]) : usage_error("ls takes IMAGE");
  // Statuses: 0 on success, 1 when the command fails, 2 for a usage mistake.
  return usage_error(("unknown command \"" + command + "\"").c_str());
}

}  // namespace

// What was printed must have reached standard output: a listing that was
// lost on the way (a full disk, a closed pipe) is a failure.
int main(int argc, char **argv) {
  int status = run(argc, argv);
  // The flush pushes out anything still buffered, and ferror catches a failure from any earlier
  // print; either turns a success into status 1.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tqromfs: cannot write the output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
