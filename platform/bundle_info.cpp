/*
 * Loads the bundle's Info.plist once and hands out values from it. info() parses lazily into
 * file-level state: from the Contents folder given to bundle_info_open, else the one
 * bundle_contents finds; a file that is absent, too large, empty or not a dictionary leaves it
 * null, so every key reads as absent. bundle_info_open frees that dictionary, and with it any
 * value already taken from it, then rearms the load.
 */
#include "platform/bundle_info.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_util.h"
#include "platform/self_path.h"

namespace {

// Info.plist files are small; anything larger is not read.
constexpr off_t kMaxInfoPlist = 16 << 20;

std::string g_contents;
plist_t g_info = nullptr;
bool g_loaded = false;

plist_t read_plist_file(const std::string &path) {
  std::string data;
  plist_t root = nullptr;
  if (read_small_file(path.c_str(), kMaxInfoPlist, &data) == 0 && !data.empty())
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root && plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    root = nullptr;
  }
  return root;
}

plist_t info() {
  if (!g_loaded) {
    // Set before loading, so a failed load is not retried until bundle_info_open resets it.
    g_loaded = true;
    char contents[PATH_MAX];
    // An empty g_contents means no folder was named, so the running executable's bundle is used.
    if (g_contents.empty() && bundle_contents(contents, sizeof contents)) g_contents = contents;
    if (!g_contents.empty()) g_info = read_plist_file(g_contents + "/Info.plist");
  }
  return g_info;
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool valid_utf8(const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    size_t len;
    unsigned min;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlongs and surrogates: C0 80 decodes to 0, below the minimum 0x80, and ED A0 80
    // decodes to 0xD800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

void bundle_info_open(const char *contents) {
  if (g_info) plist_free(g_info);
  g_info = nullptr;
  g_loaded = false;
  g_contents = contents ? contents : "";
}

plist_t bundle_info_value(const char *key) {
  plist_t root = info();
  return root ? plist_dict_get_item(root, key) : nullptr;
}

const char *bundle_identifier() {
  static char id[256];
  // The static buffer is rewritten on each call; an identifier of 256 bytes or more does not fit
  // and reads as none.
  if (!plist_value_string(bundle_info_value("CFBundleIdentifier"), id, sizeof id)) return nullptr;
  if (id[0] == '\0' || strchr(id, '/') || strcmp(id, ".") == 0 || strcmp(id, "..") == 0)
    return nullptr;
  return id;
}

bool plist_value_string(plist_t value, char *buf, size_t size) {
  if (!value || plist_get_node_type(value) != PLIST_STRING || size == 0) return false;
  uint64_t len = 0;
  const char *s = plist_get_string_ptr(value, &len);
  // len must leave room for the terminator, and an inner zero byte is refused because the copy
  // would read as shorter.
  if (!s || len >= size || memchr(s, '\0', len)) return false;
  if (!valid_utf8(reinterpret_cast<const unsigned char *>(s), len)) return false;
  memcpy(buf, s, len);
  buf[len] = '\0';
  return true;
}

bool plist_value_number(plist_t value, double *out) {
  if (!value) return false;
  switch (plist_get_node_type(value)) {
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(value, &v);
      // Negative integers are stored as their two's complement.
      *out = static_cast<double>(static_cast<int64_t>(v));
      return true;
    }
    case PLIST_REAL:
      plist_get_real_val(value, out);
      return true;
    default:
      return false;
  }
}

bool plist_value_is_array(plist_t value) {
  return value && plist_get_node_type(value) == PLIST_ARRAY;
}

bool plist_value_is_dict(plist_t value) {
  return value && plist_get_node_type(value) == PLIST_DICT;
}
