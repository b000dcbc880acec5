/*
 * Builds the bundle's paths, reads its Info.plist keys and checks the game data, the host and the
 * module files. find_bundle must run first: it fills every path and opens the Info.plist that
 * info_string and module_files_ok read. read_bundle_keys then fills b->marker, which
 * game_data_found needs, and game_data_complete finally sets b->romfs.
 */
#include "launcher/bundle_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "launcher/romfs_image.h"
#include "platform/bundle_info.h"
#include "platform/self_path.h"

const char kNoTitleMessage[] =
    "This app has no title ID in its Info.plist (TQTitleID): pack it again with bundlesmith "
    "--platform mac-app.";
const char kIncompleteMessage[] =
    "The game data inside this app is missing or incomplete (Contents/Resources/romfs.img, "
    "Contents/Resources/tq or Contents/MacOS/tqhost): pack it again with bundlesmith "
    "--platform mac-app.";

// vsnprintf returns the length the whole path would need, so it fits only when that is below size.
// For example, size 8 with "abcdefgh" gives n = 8: the result is false and buf holds "abcdefg".
bool make_path(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, size, format, args);
  va_end(args);
  return n >= 0 && static_cast<size_t>(n) < size;
}

namespace {

bool image_valid(const char *path) {
  romfs_image *image = romfs_image_open(path);
  if (!image) return false;
  romfs_image_close(image);
  return true;
}

// Picks the image when it exists, else the folder with its marker.
bool game_data_found(Bundle *b) {
  char image[kPathMax];
  make_path(image, sizeof image, "%s/romfs.img", b->resources);
  struct stat st;
  // Once romfs.img exists, it decides alone: an image that cannot be opened refuses the bundle
  // without looking at the folder, though b->romfs already names the image.
  if (stat(image, &st) == 0) {
    make_path(b->romfs, sizeof b->romfs, "%s", image);
    return image_valid(image);
  }
  char marker[kPathMax];
  // With an empty marker the path ends in "/romfs/", so the test passes whenever the folder itself
  // exists.
  make_path(marker, sizeof marker, "%s/%s", b->romfs_dir, b->marker);
  make_path(b->romfs, sizeof b->romfs, "%s", b->romfs_dir);
  return stat(marker, &st) == 0;
}

bool module_file_ok(plist_t item, const char *tq) {
  char name[kPathMax];
  // An empty name or one holding '/' is refused, so every module file lies directly in T.
  if (!plist_value_string(item, name, sizeof name) || !name[0] || strchr(name, '/')) return false;
  char path[kPathMax];
  if (!make_path(path, sizeof path, "%s/%s", tq, name)) return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}

bool module_files_ok(const char *tq) {
  plist_t files = bundle_info_value("TQModuleFiles");
  // A missing, non-array or empty TQModuleFiles fails, as does any entry that is not a readable
  // regular file.
  if (!plist_value_is_array(files) || plist_array_get_size(files) == 0) return false;
  for (uint32_t i = 0; i < plist_array_get_size(files); i++)
    if (!module_file_ok(plist_array_get_item(files, i), tq)) return false;
  return true;
}

}  // namespace

bool info_string(const char *key, char *buf, size_t size) {
  return plist_value_string(bundle_info_value(key), buf, size) && buf[0] != '\0';
}

bool find_bundle(Bundle *b) {
  char self[kPathMax];
  if (!bundle_contents(self, sizeof self)) return false;
  make_path(b->contents, sizeof b->contents, "%s", self);
  make_path(b->resources, sizeof b->resources, "%s/Resources", self);
  make_path(b->host, sizeof b->host, "%s/MacOS/tqhost", self);
  make_path(b->tq, sizeof b->tq, "%s/tq", b->resources);
  make_path(b->romfs_dir, sizeof b->romfs_dir, "%s/romfs", b->resources);
  b->romfs[0] = '\0';
  // Its result is not checked; later key lookups depend on it.
  bundle_info_open(b->contents);
  return true;
}

bool read_bundle_keys(Bundle *b) {
  if (!info_string("CFBundleName", b->name, sizeof b->name))
    snprintf(b->name, sizeof b->name, "hollowen");
  if (!info_string("TQRomfsMarker", b->marker, sizeof b->marker)) b->marker[0] = '\0';
  if (!info_string("TQLanguage", b->language, sizeof b->language)) b->language[0] = '\0';
  if (!info_string("TQTitleID", b->title, sizeof b->title)) return false;
  // The title id names a folder and a log file: it must be one path component.
  return !strchr(b->title, '/') && strcmp(b->title, ".") != 0 && strcmp(b->title, "..") != 0;
}

bool game_data_complete(Bundle *b) {
  // The checks short-circuit in this order, so b->romfs is set even when the host or module check
  // fails.
  return game_data_found(b) && access(b->host, X_OK) == 0 && module_files_ok(b->tq);
}
