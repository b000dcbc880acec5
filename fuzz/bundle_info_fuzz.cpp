// The Info.plist readers and the saved-choices launch path on an arbitrary
// Info.plist, with a small fixed preference store.
//
// Every key the input may hold (see fuzz_plist.h), and every value below it,
// is read back through
// bundle_info_value, plist_value_string in several buffer sizes and
// plist_value_number; a string that converts must fit its buffer. The bundle
// identifier, when there is one, must be able to name a file. Then
// saved_choices and cloud_saves_folder run: they may only add variables that
// were unset, each with the value the store holds for it; the environment is
// put back afterwards.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "fuzz/fuzz_plist.h"
#include "fuzz/fuzz_util.h"
#include "platform/bundle_info.h"
#include "platform/preferences.h"
#include "settings/saved_choices.h"

namespace {

constexpr char kDomain[] = "com.example.fuzz";
constexpr char kCloud[] = "/nowhere/cloud saves";

// The fixed store: what each variable would be set to.
const std::map<std::string, std::string> &stored() {
  static const std::map<std::string, std::string> values = {
      {"TQ_OPMODE", "1"},
      {"TQ_RES_SCALE", "0.75"},
      {"TQ_VOLUME", "1e0"},
      {"TQ_EMPTY", ""},
      {"TQ_LONG", std::string(300, 'x')},
      {"TQ_SPACE", " 1"},
      {"TQ_HEX", "0x1"},
      {"A", "nan"},
  };
  return values;
}

const std::string &contents() {
  static std::string dir = [] {
    std::string home = fuzz_scratch() + "/home";
    setenv("HOME", home.c_str(), 1);
    for (const auto &[name, value] : stored())
      if (!preference_set_string(kDomain, ("launcher." + name).c_str(), value)) std::abort();
    if (!preference_set_bool(kDomain, "launcher.TQ_BOOL", true) ||
        !preference_set_string(kDomain, "cloudSaves.folder", kCloud))
      std::abort();
    std::string made = fuzz_scratch() + "/Contents";
    if (mkdir(made.c_str(), 0755) != 0) std::abort();
    return made;
  }();
  return dir;
}

volatile double g_sink;

void read_value(plist_t value, const std::vector<std::string> &keys, int depth) {
  char small[2], mid[16], big[1024];
  for (auto [buf, size] :
       {std::pair<char *, size_t>{small, sizeof small}, {mid, sizeof mid}, {big, sizeof big}}) {
    if (plist_value_string(value, buf, size) && std::strlen(buf) >= size) std::abort();
  }
  double d = 0;
  if (plist_value_number(value, &d)) g_sink = d;
  if (depth > 8) return;
  if (plist_value_is_array(value)) {
    for (uint32_t i = 0; i < plist_array_get_size(value); ++i)
      read_value(plist_array_get_item(value, i), keys, depth + 1);
  } else if (plist_value_is_dict(value)) {
    for (const std::string &key : keys)
      if (plist_t item = plist_dict_get_item(value, key.c_str())) read_value(item, keys, depth + 1);
  }
}

void check_identifier() {
  const char *id = bundle_identifier();
  if (id == nullptr) return;
  if (*id == '\0' || std::strchr(id, '/') || !std::strcmp(id, ".") || !std::strcmp(id, ".."))
    std::abort();
}

void run_saved_choices() {
  unsetenv("TQ_SAVE_SYNC");
  unsetenv("TQ_SAVED_CHOICES");
  auto before = fuzz_environment();
  {
    QuietStderr quiet;
    saved_choices();
    cloud_saves_folder();
  }
  for (const auto &[name, value] : fuzz_environment()) {
    auto was = before.find(name);
    if (was != before.end()) {
      if (was->second != value) std::abort();  // a set variable was changed
      continue;
    }
    auto want = stored().find(name);
    bool ok =
        name == "TQ_SAVE_SYNC" ? value == kCloud : want != stored().end() && want->second == value;
    if (!ok) std::abort();
  }
  fuzz_restore_environment(before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = contents();
  fuzz_write_file(dir + "/Info.plist", data, size);
  bundle_info_open(dir.c_str());
  std::vector<std::string> keys = fuzz_plist_keys(
      data, size,
      {"CFBundleIdentifier", "TQSettings", "TQLanguage", "env", "values", "min", "max"});
  for (const std::string &key : keys) read_value(bundle_info_value(key.c_str()), keys, 0);
  check_identifier();
  run_saved_choices();
  return 0;
}
