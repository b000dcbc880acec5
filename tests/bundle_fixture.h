// A game bundle made for one test: the real launcher and stand-in host
// copied into <tmp>/Game.app, an Info.plist, game data, side files, and a
// home folder of its own.
#pragma once

#include <plist/plist.h>

#include <map>
#include <string>
#include <vector>

#include "tests/test_util.h"

class BundleFixture {
 public:
  BundleFixture();
  ~BundleFixture();

  // Info.plist keys; the defaults make a complete bundle with the title id
  // "0100TEST" and the module file "main.so".
  void set_string(const char *key, const std::string &value);
  void set_node(const char *key, plist_t node);  // takes ownership
  void remove_key(const char *key);
  void write_info(bool binary = false);

  // The launcher run with a clean environment: HOME, a PATH whose first
  // folder holds a fake zenity that records its arguments, plus `extra`.
  RunResult launch(const std::vector<std::string> &args = {},
                   const std::map<std::string, std::string> &extra = {},
                   void (*started)(int, void *) = nullptr, void *ctx = nullptr);

  // What the fake zenity was given, one argument a line; "" when not run.
  std::string alert_args() const;
  // The current log of the title, and the previous one.
  std::string log() const;
  std::string prev_log() const;
  // The host's recorded environment (TQHOST_RECORD), as name -> value.
  std::map<std::string, std::string> host_env() const;
  std::vector<std::string> host_args() const;
  std::string host_record() const;
  // Makes `launch` start the launcher from the folder `dir`.
  void start_in(const std::string &dir);

  TempDir tmp;
  std::string app, contents, resources, tq, home, title_dir, launcher, record;

 private:
  plist_t info_;
};
