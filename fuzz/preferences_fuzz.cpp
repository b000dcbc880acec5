// The preference reader on an arbitrary store file: HOME points at a folder
// whose store for the domain holds the input. The keys the input may hold
// (see fuzz_plist.h) are read; a key the file does not hold
// must read as none, and a string must come back whole.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <plist/plist.h>

#include "fuzz/fuzz_plist.h"
#include "fuzz/fuzz_util.h"
#include "platform/preferences.h"

namespace {

constexpr char kDomain[] = "com.example.fuzz";

const std::string &store() {
  static std::string path = [] {
    std::string home = fuzz_scratch() + "/home";
    setenv("HOME", home.c_str(), 1);
    for (const std::string &dir : {home, home + "/Library", home + "/Library/Preferences"})
      if (mkdir(dir.c_str(), 0755) != 0) std::abort();
    std::string made = preference_path(kDomain);
    if (made != home + "/Library/Preferences/" + kDomain + ".plist") std::abort();
    return made;
  }();
  return path;
}

volatile size_t g_sink;

void check_key(plist_t root, const char *key) {
  Pref pref = preference_get(kDomain, key);
  plist_t v = root ? plist_dict_get_item(root, key) : nullptr;
  if (v == nullptr) {
    if (pref.type != PrefType::none) std::abort();
    return;
  }
  if (pref.type == PrefType::string) {
    uint64_t len = 0;
    const char *s = plist_get_string_ptr(v, &len);
    if (pref.text.size() != len || std::memcmp(pref.text.data(), s, len) != 0) std::abort();
  }
  g_sink = pref.text.size() + static_cast<size_t>(pref.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_write_file(store(), data, size);
  plist_t root = nullptr;
  if (size > 0) plist_from_memory(reinterpret_cast<const char *>(data), size, &root);
  if (root != nullptr && plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    root = nullptr;
  }
  for (const std::string &key :
       fuzz_plist_keys(data, size, {"cloudSaves.folder", "launcher.TQ_OPMODE", ""}))
    check_key(root, key.c_str());
  plist_free(root);
  return 0;
}
