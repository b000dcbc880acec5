// The env.txt reader on arbitrary files. Afterwards every name in the file
// key list must be set, hold no "=" and no space (the list is split at
// spaces), no variable that was set before may have changed, and every
// variable the reader added must be listed. The environment and the list
// are then put back, so that inputs are independent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_util.h"
#include "launcher/launch_env.h"

namespace {

std::set<std::string> listed_names() {
  std::set<std::string> names;
  if (g_file_keys == nullptr) return names;
  if (*g_file_keys == '\0') std::abort();  // an empty list is none
  std::string list = g_file_keys;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(' ', start);
    std::string name = list.substr(start, end == std::string::npos ? end : end - start);
    if (name.empty() || name.find('=') != std::string::npos) std::abort();
    if (std::getenv(name.c_str()) == nullptr) std::abort();
    if (!names.insert(name).second) std::abort();  // listed twice
    if (end == std::string::npos) return names;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = fuzz_input_path(data, size);
  auto before = fuzz_environment();
  {
    QuietStderr quiet;
    env_file(path);
  }
  std::set<std::string> listed = listed_names();
  for (const auto &[name, value] : fuzz_environment()) {
    auto it = before.find(name);
    if (it != before.end() ? it->second != value : listed.count(name) == 0) std::abort();
  }
  fuzz_restore_environment(before);
  std::free(g_file_keys);
  g_file_keys = nullptr;
  return 0;
}
