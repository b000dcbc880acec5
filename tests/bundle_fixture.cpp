/*
 * Builds a throwaway app bundle under a temporary folder and runs its launcher for tests. The
 * constructor derives every path, copies the launcher and `tqhost` binaries in, writes game data,
 * a module file and a fake zenity script, and writes a default Info.plist from the dictionary
 * `info_`. The key setters change only `info_` in memory, so a test must call `write_info` after
 * editing keys. `launch` runs the launcher with a controlled environment, and the readers return
 * the files that the launcher, host and zenity leave behind.
 */
#include "tests/bundle_fixture.h"

#include <cstdlib>
#include <sstream>

// The paths are set first because every file write below is built from them.
BundleFixture::BundleFixture() {
  app = tmp / "Game.app";
  contents = app + "/Contents";
  resources = contents + "/Resources";
  tq = resources + "/tq";
  home = tmp / "home";
  title_dir = home + "/Library/Application Support/hollowen/0100TEST";
  launcher = contents + "/MacOS/Game";
  record = tmp / "host-record.txt";
  copy_file(bin_path("tqlauncher"), launcher, 0755);
  copy_file(bin_path("tqhost"), contents + "/MacOS/tqhost", 0755);
  make_dirs(home);
  write_file(resources + "/romfs/marker.bin", "game data");
  write_file(tq + "/main.so", "module");
  // The script writes each argument on its own line to `../alert.txt` relative to its own folder,
  // which is `tmp/alert.txt`, the file `alert_args` reads.
  write_file(tmp / "fakebin/zenity",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname "
             "\"$0\")/../alert.txt\"\n",
             0755);
  info_ = plist_new_dict();
  set_string("CFBundleName", "Test Game");
  set_string("CFBundleIdentifier", "com.example.testgame");
  set_string("TQTitleID", "0100TEST");
  set_string("TQRomfsMarker", "marker.bin");
  plist_t modules = plist_new_array();
  plist_array_append_item(modules, plist_new_string("main.so"));
  set_node("TQModuleFiles", modules);
  // Writes the defaults once so the bundle is complete even when a test changes nothing.
  write_info();
}

BundleFixture::~BundleFixture() {
  plist_free(info_);
}

void BundleFixture::set_string(const char *key, const std::string &value) {
  set_node(key, plist_new_string(value.c_str()));
}

void BundleFixture::set_node(const char *key, plist_t node) {
  plist_dict_set_item(info_, key, node);
}

void BundleFixture::remove_key(const char *key) {
  // The key is removed only when present, so removing an absent key does nothing.
  if (plist_dict_get_item(info_, key)) plist_dict_remove_item(info_, key);
}

void BundleFixture::write_info(bool binary) {
  char *data = nullptr;
  uint32_t len = 0;
  if (binary)
    plist_to_bin(info_, &data, &len);
  else
    plist_to_xml(info_, &data, &len);
  // The length is passed explicitly because a binary plist can contain zero bytes.
  write_file(contents + "/Info.plist", std::string(data, len));
  free(data);
}

RunResult BundleFixture::launch(const std::vector<std::string> &args,
                                const std::map<std::string, std::string> &extra,
                                void (*started)(int, void *), void *ctx) {
  std::vector<std::string> argv{launcher};
  argv.insert(argv.end(), args.begin(), args.end());
  // The environment starts from only these three variables rather than inheriting this process's
  // environment.
  std::map<std::string, std::string> env{
      {"HOME", home}, {"PATH", (tmp / "fakebin") + ":/usr/bin:/bin"}, {"TQHOST_RECORD", record}};
  // Sanitizer settings are passed through so an instrumented launcher reports the same way as the
  // test binary.
  if (const char *asan = getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  if (const char *ubsan = getenv("UBSAN_OPTIONS")) env["UBSAN_OPTIONS"] = ubsan;
  // `extra` is applied last, so it overrides the defaults; the value `"\x01unset"` removes a
  // variable instead, e.g. `{"HOME", "\x01unset"}` runs without HOME.
  for (const auto &[k, v] : extra) {
    if (v == "\x01unset")
      env.erase(k);
    else
      env[k] = v;
  }
  return run_program(argv, env, started, ctx);
}

std::string BundleFixture::alert_args() const {
  return read_file(tmp / "alert.txt");
}

std::string BundleFixture::log() const {
  return read_file(home + "/Library/Logs/hollowen/0100TEST.log");
}

std::string BundleFixture::prev_log() const {
  return read_file(home + "/Library/Logs/hollowen/0100TEST.prev.log");
}

std::string BundleFixture::host_record() const {
  return read_file(record);
}

std::map<std::string, std::string> BundleFixture::host_env() const {
  std::map<std::string, std::string> env;
  for (const auto &pair : lines_with(host_record(), "env ")) {
    size_t eq = pair.find('=');
    env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return env;
}

// Collects `arg0=`, `arg1=`, … in order and stops at the first index with no line. With lines for
// arg0 and arg2 only, the result holds just the arg0 value.
std::vector<std::string> BundleFixture::host_args() const {
  std::vector<std::string> args;
  for (int i = 0;; i++) {
    auto found = lines_with(host_record(), "arg" + std::to_string(i) + "=");
    if (found.empty()) break;
    args.push_back(found[0]);
  }
  return args;
}

void BundleFixture::start_in(const std::string &dir) {
  std::string real = launcher;
  // Later `launch` calls run this script as argv[0]. It changes folder and then execs the real
  // launcher with the same arguments.
  launcher = tmp / "start-in.sh";
  write_file(launcher, "#!/bin/sh\ncd \"" + dir + "\" && exec \"" + real + "\" \"$@\"\n", 0755);
}
