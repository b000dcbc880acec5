// Finding the bundle the launcher lives in, reading its Info.plist keys and
// checking that the game data, the host and the module files are present.
#pragma once

#include <cstddef>

// Every path of the launcher is built in a buffer of this size, terminator
// included.
constexpr size_t kPathMax = 1024;

// Formats a path into buf. A path that does not fit is cut at size - 1
// bytes, as the launcher's paths are; the result tells whether it fit.
bool make_path(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

struct Bundle {
  char contents[kPathMax];   // C, the bundle's Contents folder
  char resources[kPathMax];  // R = C/Resources
  char host[kPathMax];       // C/MacOS/tqhost
  char tq[kPathMax];         // T = R/tq
  char romfs_dir[kPathMax];  // R/romfs
  char romfs[kPathMax];      // the game data path for TQ_ROMFS
  char name[256];            // CFBundleName
  char marker[512];          // TQRomfsMarker
  char language[32];         // TQLanguage, "" when absent
  char title[64];            // TQTitleID
};

// Looks up a string key of the bundle's Info.plist and copies it as UTF-8
// into buf. True only when it is a string that fits and is not empty.
bool info_string(const char *key, char *buf, size_t size);

// Builds every path of the bundle from the launcher's own resolved path.
// False when that path cannot be found or has no Contents folder.
bool find_bundle(Bundle *b);

// Reads CFBundleName (default "hollowen"), TQRomfsMarker, TQLanguage and
// TQTitleID. False when the title id is absent or cannot name a folder.
bool read_bundle_keys(Bundle *b);

// The game data image or folder, the host and the module files. False when
// any of them is missing or bad; on success b->romfs is the game data path.
bool game_data_complete(Bundle *b);

extern const char kNoTitleMessage[];
extern const char kIncompleteMessage[];
