// Keys to ask a fuzzed property list for. The library asserts when a
// dictionary holding a key with a zero byte is iterated, so the harnesses
// look keys up by name instead: a few fixed names, and every run of printable
// characters of the input between markup characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> fuzz_plist_keys(const uint8_t *data, size_t size,
                                                std::vector<std::string> keys) {
  std::string run;
  auto flush = [&] {
    if (!run.empty() && run.size() <= 128 && keys.size() < 64) keys.push_back(run);
    run.clear();
  };
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = data[i];
    if (c >= 0x20 && c < 0x7f && c != '<' && c != '>')
      run += static_cast<char>(c);
    else
      flush();
  }
  flush();
  return keys;
}
