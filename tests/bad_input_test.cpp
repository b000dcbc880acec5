// Bad input through the real launcher: every Info.plist key with a value of
// the wrong kind, and hostile env.txt files and programs templates. Each
// gives its message or silence, the right exit status, and no crash.

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/bundle_fixture.h"

namespace {

// These texts are checked as the start of the output, found at position 0.
const char kTitleAlert[] = "[RED] This app has no title ID";
const char kDataAlert[] = "[RED] The game data inside this app is missing";

// The bad values every string key is tried with: wrong types, empty, one
// byte too long for its buffer, and bytes that are not UTF-8.
std::vector<std::pair<std::string, std::function<plist_t()>>> bad_values(size_t buffer) {
  // Each value is made by a function, so every run gets its own new node.
  return {
      {"integer", [] { return plist_new_uint(7); }},
      {"boolean", [] { return plist_new_bool(1); }},
      {"real", [] { return plist_new_real(1.5); }},
      {"array", [] { return plist_new_array(); }},
      {"dictionary", [] { return plist_new_dict(); }},
      {"empty", [] { return plist_new_string(""); }},
      {"too long", [buffer] { return plist_new_string(std::string(buffer, 'k').c_str()); }},
      {"invalid UTF-8", [] { return plist_new_string("ab\xff\xfe"); }},
      {"lone surrogate", [] { return plist_new_string("ab\xed\xa0\x80"); }},
  };
}

// buffer is the size that the "too long" value is built from; check decides what counts as the
// right outcome for this key.
struct KeyCase {
  const char *key;
  size_t buffer;
  // Checks a run whose Info.plist holds a bad value for the key.
  std::function<void(BundleFixture &, const RunResult &)> check;
};

// A run counts as launched when it exits with 0 and the record file exists.
void launched(BundleFixture &b, const RunResult &r) {
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(exists(b.record));
}

// Each key is tried with every bad value, in XML and in binary form. A bad title ID or module list
// stops the run with its alert and status 1. A bad language only leaves TQ_LANG unset. A bad name
// still launches, and the log starts with the name shown in the check.
TEST(BadInput, EveryInfoPlistKey) {
  const KeyCase cases[] = {
      {"CFBundleName", 256,
       [](BundleFixture &b, const RunResult &r) {
         launched(b, r);
         EXPECT_EQ(b.log().find("launcher: hollowen (0100TEST)"), 0u);
       }},
      {"TQTitleID", 64,
       [](BundleFixture &, const RunResult &r) {
         EXPECT_EQ(r.status, 1);
         EXPECT_EQ(r.output.find(kTitleAlert), 0u) << r.output;
       }},
      {"TQRomfsMarker", 512,
       // Without a marker the game data folder itself is the proof.
       launched},
      {"TQLanguage", 32,
       [](BundleFixture &b, const RunResult &r) {
         launched(b, r);
         EXPECT_EQ(b.host_env().count("TQ_LANG"), 0u);
       }},
      {"CFBundleIdentifier", 256, launched},
      {"TQSettings", 0, launched},
      {"TQModuleFiles", 1024,
       [](BundleFixture &, const RunResult &r) {
         EXPECT_EQ(r.status, 1);
         EXPECT_EQ(r.output.find(kDataAlert), 0u) << r.output;
       }},
  };
  for (const KeyCase &c : cases) {
    for (const auto &[what, make] : bad_values(c.buffer)) {
      for (bool binary : {false, true}) {
        SCOPED_TRACE(std::string(c.key) + ", " + what + (binary ? ", binary" : ", XML"));
        // The binary form stores text as ASCII or UTF-16: no bad UTF-8 there.
        if (binary && (what == "invalid UTF-8" || what == "lone surrogate")) continue;
        BundleFixture b;
        b.set_node(c.key, make());
        b.write_info(binary);
        c.check(b, b.launch({"--no-launcher"}));
      }
    }
  }
}

TEST(BadInput, ModuleListEntries) {
  // "main.so" comes first and is valid, followed by one bad entry: a number, an empty string, a
  // name longer than the 1024-byte buffer, bytes that are not UTF-8, or "..". Any one of these
  // makes the whole game data count as missing.
  for (auto make : std::vector<std::function<plist_t()>>{
           [] { return plist_new_uint(1); }, [] { return plist_new_string(""); },
           [] { return plist_new_string(std::string(1100, 'm').c_str()); },
           [] { return plist_new_string("a\xff"); }, [] { return plist_new_string(".."); }}) {
    BundleFixture b;
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("main.so"));
    plist_array_append_item(list, make());
    b.set_node("TQModuleFiles", list);
    b.write_info();
    RunResult r = b.launch({"--no-launcher"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.find(kDataAlert), 0u) << r.output;
  }
}

TEST(BadInput, SettingRulesOfEveryShape) {
  BundleFixture b;
  plist_t rules = plist_new_array();
  plist_array_append_item(rules, plist_new_string("not a dictionary"));
  plist_t no_env = plist_new_dict();
  plist_array_append_item(rules, no_env);
  plist_t long_env = plist_new_dict();
  plist_dict_set_item(long_env, "env", plist_new_string(std::string(128, 'E').c_str()));
  plist_array_append_item(rules, long_env);
  plist_t number_env = plist_new_dict();
  plist_dict_set_item(number_env, "env", plist_new_uint(3));
  plist_array_append_item(rules, number_env);
  plist_t good = plist_new_dict();
  plist_dict_set_item(good, "env", plist_new_string("TQ_GOOD"));
  plist_dict_set_item(good, "values", plist_new_string("not an array"));
  plist_array_append_item(rules, good);
  b.set_node("TQSettings", rules);
  b.write_info();
  // Both names are set in the launch environment, yet only the well-formed rule's key is reported
  // as set at launch. Its "values" that is not an array does not cause it to be dropped.
  RunResult r = b.launch({"--no-launcher"}, {{"TQ_GOOD", "x"}, {std::string(128, 'E'), "y"}});
  launched(b, r);
  EXPECT_EQ(b.host_env().at("TQ_ENV_LAUNCH_KEYS"), "TQ_GOOD");
}

TEST(BadInput, HostileEnvFiles) {
  struct Case {
    const char *name;
    std::function<void(const std::string &path)> write;
    std::map<std::string, std::string> want;  // "<unset>" for not set
  };
  const Case cases[] = {
      {"NUL bytes",
       [](const std::string &p) { write_file(p, std::string("A=1\0B=2\nC=3\0\n", 13)); },
       {{"A", "1"}, {"B", "<unset>"}, {"C", "3"}}},
      {"10 MB line",
       [](const std::string &p) {
         write_file(p, "BIG=" + std::string(10 << 20, 'x') + "\nAFTER=1\n");
       },
       {{"BIG", std::string(4091, 'x')}, {"AFTER", "1"}}},
      {"no final line feed",
       [](const std::string &p) { write_file(p, "A=1\nLAST=end"); },
       {{"A", "1"}, {"LAST", "end"}}},
      {"a folder", [](const std::string &p) { make_dirs(p); }, {{"A", "<unset>"}}},
      {"binary noise",
       [](const std::string &p) {
         std::string s;
         // Five thousand bytes that do not form lines of the expected shape; the valid line after
         // them must still be read.
         for (int i = 0; i < 5000; i++) s.push_back(static_cast<char>((i * 131) & 0xff));
         write_file(p, s + "\nOK=1\n");
       },
       {{"OK", "1"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture b;
    c.write(b.title_dir + "/env.txt");
    RunResult r = b.launch({"--no-launcher"});
    launched(b, r);
    auto env = b.host_env();
    // A variable that is not set is compared as "<unset>".
    for (const auto &[k, v] : c.want) EXPECT_EQ(env.count(k) ? env[k] : "<unset>", v) << k;
  }
}

TEST(BadInput, ProgramsTemplateEndingInsideAPlaceholder) {
  // A template that ends on an unfinished placeholder is copied unchanged. "@C@" is complete, so
  // it is replaced by the fixture's contents path.
  for (const char *tail : {"@", "@R", "@S", "@C@"}) {
    BundleFixture b;
    write_file(b.tq + "/programs.tsv", std::string("x\t") + tail);
    launched(b, b.launch({"--no-launcher"}));
    std::string want = std::string("x\t") + (std::string(tail) == "@C@" ? b.contents : tail);
    EXPECT_EQ(read_file(b.title_dir + "/programs.tsv"), want);
  }
}

TEST(BadInput, OddSavedChoiceSwitch) {
  // These values all just have to leave the launch working.
  for (const char *value : {"0", "00", "", " 0", "no"}) {
    BundleFixture b;
    RunResult r = b.launch({"--no-launcher"}, {{"TQ_SAVED_CHOICES", value}});
    launched(b, r);
  }
}

}  // namespace

namespace {

// Odd values of the save sync variables never stop the game or touch the
// save it would play.
TEST(BadInput, OddSaveSyncVariables) {
  const std::map<std::string, std::string> cases[] = {
      {{"TQ_SAVE_SYNC", ""}},
      {{"TQ_SAVE_SYNC", "icloud"}},  // no iCloud Drive in this home
      {{"TQ_SAVE_SYNC", "relative/folder"}},
      {{"TQ_SAVE_SYNC", "/nonexistent/cloud"}},
      {{"TQ_SAVE_SYNC", "off"}},
      {{"TQ_SAVE_SYNC", std::string(5000, 'x')}},
      {{"TQ_SAVE_SYNC", "offline"}, {"TQ_SAVE_SYNC_CHOICE", "cloud:"}},
      {{"TQ_SAVE_SYNC_CHOICE", "local:not-a-hash"}},
      {{"TQ_SAVE_SYNC_CHOICE", "CLOUD:0123456789abcdef0123456789abcdef"}},
      {{"TQ_SAVE_SYNC_CHOICE", "ask please"}},
      {{"TQ_SAVED_CHOICES", "\t0"}},
  };
  for (const auto &env : cases) {
    BundleFixture b;
    std::string cloud = b.tmp / "cloud";
    make_dirs(cloud);
    write_file(b.title_dir + "/save/progress.dat", "hundreds of hours");
    std::map<std::string, std::string> extra = env;
    // When a case sets no TQ_SAVE_SYNC, the sync points at an existing cloud folder, so the choice
    // variables are actually read.
    if (!extra.count("TQ_SAVE_SYNC")) extra["TQ_SAVE_SYNC"] = cloud;
    RunResult r = b.launch({"--no-launcher"}, extra);
    // Only the first variable, cut to 40 characters, labels a failure, so the 5000-byte value
    // stays readable.
    std::string trace = env.begin()->first + "=" + env.begin()->second.substr(0, 40);
    EXPECT_EQ(r.status, 0) << trace << r.output << b.log();
    EXPECT_TRUE(exists(b.record)) << trace;
    // The save must come through unchanged whatever the sync variables hold.
    EXPECT_EQ(read_file(b.title_dir + "/save/progress.dat"), "hundreds of hours") << trace;
  }
}

}  // namespace
