// The programs table copier against a reference expansion written here from
// the placeholder rules: on "@" the next two bytes are read; when the second
// is "@" and the first is R, C or S the three bytes become that path,
// otherwise "@" and the bytes that exist are copied and not examined again.
// The input is the template T/programs.tsv; the table written must equal
// the reference byte for byte, and TQ_PROGRAMS must name it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "launcher/launch_env.h"

namespace {

struct Folders {
  std::string c, r, d;
};

const Folders &folders() {
  static Folders f = [] {
    Folders made;
    made.c = fuzz_scratch() + "/App.app/Contents";
    made.r = made.c + "/Resources";
    made.d = fuzz_scratch() + "/title";
    std::string t = made.r + "/tq";
    for (const std::string &dir : {fuzz_scratch() + "/App.app", made.c, made.r, t, made.d})
      if (mkdir(dir.c_str(), 0755) != 0) std::abort();
    return made;
  }();
  return f;
}

std::string expand(const uint8_t *data, size_t size, const Folders &f) {
  std::string out;
  size_t i = 0;
  while (i < size) {
    uint8_t ch = data[i++];
    if (ch != '@') {
      out += static_cast<char>(ch);
      continue;
    }
    int first = i < size ? data[i++] : -1;
    int second = first >= 0 && i < size ? data[i++] : -1;
    if (second == '@' && (first == 'R' || first == 'C' || first == 'S')) {
      out += first == 'R' ? f.r : first == 'C' ? f.c : f.d;
      continue;
    }
    out += '@';
    if (first >= 0) out += static_cast<char>(first);
    if (second >= 0) out += static_cast<char>(second);
  }
  return out;
}

std::string read_all(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) std::abort();
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Folders &f = folders();
  fuzz_write_file(f.r + "/tq/programs.tsv", data, size);
  unsetenv("TQ_PROGRAMS");
  {
    QuietStderr quiet;
    programs_table(f.c.c_str(), f.r.c_str(), f.d.c_str());
  }
  std::string table = f.d + "/programs.tsv";
  const char *set = std::getenv("TQ_PROGRAMS");
  if (set == nullptr || table != set) std::abort();
  if (read_all(table) != expand(data, size, f)) std::abort();
  unsetenv("TQ_PROGRAMS");
  return 0;
}
