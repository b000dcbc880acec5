// The settings file decoder on arbitrary bytes. It must not throw; a refusal
// must say why; for a decoded file each setting's questions (its tested
// value, its on and off values, each option) must be answerable, and a
// setting of any kind but "range" must count its own tested value as the
// tested value. parseNumber runs on the same bytes as text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "settings/settings_file.h"

namespace {

volatile int g_sink;

void ask(const Setting &s) {
  int n = s.accepts(s.def) + s.isDefault(s.def) + s.basic();
  n += s.accepts(s.onValue()) + s.accepts(s.offValue()) + s.isDefault(s.onValue());
  n += s.accepts("") + s.isDefault("") + static_cast<int>(s.sectionTitle().size());
  if (s.options)
    for (const auto &entry : *s.options)
      for (const std::string &text : entry) n += s.accepts(text) + s.isDefault(text);
  if (s.kind != "range" && !s.isDefault(s.def)) std::abort();
  if (s.kind == "choice" && s.options) {
    for (const auto &entry : *s.options)
      if (!entry.empty() && !s.accepts(entry[0])) std::abort();
  }
  g_sink = n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  try {
    std::string why;
    std::optional<SettingsFile> file = SettingsFile::decode(bytes, &why);
    if (!file) {
      if (why.empty()) std::abort();
    } else {
      for (const Setting &s : file->settings) ask(s);
    }
    std::optional<double> n = parseNumber(std::string(bytes));
    if (n && bytes.empty()) std::abort();
    g_sink = n ? static_cast<int>(std::isnan(*n)) : -1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "settings_file_fuzz: exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
