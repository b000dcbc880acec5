// The host's environment: env.txt lines, key lists, defaults and the
// programs table.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/launch_env.h"
#include "tests/bundle_fixture.h"

namespace {

// Returns the variable's value, or the given placeholder when it is unset, so that an unset
// variable and an empty one compare differently: "<unset>" against "".
std::string env_or(const char *name, const char *none = "<unset>") {
  const char *v = getenv(name);
  return v ? v : none;
}

// Each test case runs in a process of its own, so the environment it
// changes is its own.
TEST(EnvFile, LineRules) {
  // One env.txt line, the key it names, and what that key must hold once the file has been read.
  struct Case {
    const char *line;
    const char *key;
    const char *value;  // nullptr: not set
  };
  // From the expectations: the key is trimmed on both sides and the value only on the right, so "
  // FOO = bar  " gives " bar". Only the first '=' splits, so A1 keeps "a=b # c". A '#' after
  // leading blanks skips the line. An empty key or a missing '=' skips it too. A CR before the LF
  // is dropped, quotes are kept, and a last line with no line feed is still read.
  const Case cases[] = {
      {"  FOO = bar  \n", "FOO", " bar"},
      {"A1=a=b # c\n", "A1", "a=b # c"},
      {"# A2=comment\n", "A2", nullptr},
      {"  \t# A3=comment\n", "A3", nullptr},
      {"=A4\n", "A4", nullptr},
      {"A5 without equals\n", "A5 without equals", nullptr},
      {"A6=\n", "A6", ""},
      {"A7=crlf\r\n", "A7", "crlf"},
      {"A8=\"quoted\"\n", "A8", "\"quoted\""},
      {"\tA9\t=\tx\t\n", "A9", "\tx"},
      {"A10=no final line feed", "A10", "no final line feed"},
  };
  // All cases go into one file, so the key list below also checks that keys are listed in file
  // order.
  TempDir tmp;
  std::string text;
  for (const Case &c : cases) text += c.line;
  write_file(tmp / "env.txt", text);
  testing::internal::CaptureStderr();
  env_file((tmp / "env.txt").c_str());
  std::string log = testing::internal::GetCapturedStderr();
  std::string keys;
  // Each key that is set must be logged as "launcher: env KEY=VALUE (file)". It also joins the
  // expected list with one space between keys. Skipped lines add neither.
  for (const Case &c : cases) {
    EXPECT_EQ(env_or(c.key), c.value ? c.value : "<unset>") << c.line;
    if (!c.value) continue;
    keys += (keys.empty() ? "" : " ") + std::string(c.key);
    EXPECT_NE(log.find(std::string("launcher: env ") + c.key + "=" + c.value + " (" +
                       (tmp / "env.txt") + ")\n"),
              std::string::npos)
        << c.line;
  }
  // env_file keeps its list in g_file_keys rather than in the environment. Putting it in the
  // environment is left to export_key_lists, as EarlierWriterWins shows.
  EXPECT_EQ(env_or("g_file_keys"), "<unset>");
  ASSERT_NE(g_file_keys, nullptr);
  // For this table the list is "FOO A1 A6 A7 A8 A9 A10".
  EXPECT_EQ(std::string(g_file_keys), keys);
}

// "LONG=" is 5 bytes, and with 4090 x the piece is 4095 bytes, so the split falls exactly before
// "NEXT=tail".
TEST(EnvFile, LongLinesAreReadInPiecesOf4095Bytes) {
  TempDir tmp;
  // The first piece is LONG=<4090 x>; the rest of the line starts a new
  // "line", NEXT=tail.
  std::string first = "LONG=" + std::string(4090, 'x');
  // There is no line feed between the two, so only the piece size separates them.
  write_file(tmp / "env.txt", first + "NEXT=tail\n");
  testing::internal::CaptureStderr();
  env_file((tmp / "env.txt").c_str());
  testing::internal::GetCapturedStderr();
  // The first piece counts as a whole line even though it ends without a line feed.
  EXPECT_EQ(env_or("LONG"), std::string(4090, 'x'));
  EXPECT_EQ(env_or("NEXT"), "tail");
}

// The key lists are split at spaces: a name holding one would list names
// that are not set (found by env_file_fuzz).
TEST(EnvFile, NameWithSpaceIsRefusedWithReason) {
  TempDir tmp;
  // After trimming, the first key is `" TQ_X`, which still holds a space. The second key, "A B",
  // holds one as well. Refusing them does not stop reading: AFTER is still set.
  write_file(tmp / "env.txt", "\" TQ_X = v\nA B=1\nAFTER=ok\n");
  testing::internal::CaptureStderr();
  env_file((tmp / "env.txt").c_str());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(env_or("\" TQ_X"), "<unset>");
  EXPECT_EQ(env_or("A B"), "<unset>");
  ASSERT_NE(g_file_keys, nullptr);
  EXPECT_EQ(std::string(g_file_keys), "AFTER");
  // Each refusal is logged with the name as it stood and the file it came from.
  for (const char *name : {"\" TQ_X", "A B"})
    EXPECT_NE(log.find(std::string("launcher: env.txt line ignored: the name \"") + name +
                       "\" holds a space (" + (tmp / "env.txt") + ")\n"),
              std::string::npos)
        << log;
}

TEST(EnvFile, EarlierWriterWins) {
  TempDir tmp;
  // PRESET exists but is empty. Being present is enough to keep the file's value out.
  setenv("PRESET", "", 1);
  write_file(tmp / "a.txt", "PRESET=from file\nBOTH=first\n");
  write_file(tmp / "b.txt", "BOTH=second\nONLY_B=b\n");
  testing::internal::CaptureStderr();
  // a.txt is read first, so its BOTH=first stays, and b.txt only adds ONLY_B.
  env_file((tmp / "a.txt").c_str());
  env_file((tmp / "b.txt").c_str());
  // A missing file and a folder given as the file add nothing to the list and do not stop the run.
  env_file((tmp / "missing.txt").c_str());
  env_file(tmp.path().c_str());  // a folder in place of the file
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(env_or("PRESET"), "");
  EXPECT_EQ(env_or("BOTH"), "first");
  EXPECT_EQ(std::string(g_file_keys), "BOTH ONLY_B");
  // A line whose key was already set is neither logged nor listed.
  EXPECT_EQ(log.find("PRESET"), std::string::npos) << "a skipped line is silent";
  // The lists are published: TQ_ENV_LAUNCH_KEYS is empty because no launch keys were recorded. The
  // in-memory list is then released, so g_file_keys becomes nullptr.
  export_key_lists();
  EXPECT_EQ(env_or("TQ_ENV_FILE_KEYS"), "BOTH ONLY_B");
  EXPECT_EQ(env_or("TQ_ENV_LAUNCH_KEYS"), "");
  EXPECT_EQ(g_file_keys, nullptr);
}

// Replaces every "{R}", "{C}" and "{D}" in text.
std::string expand(std::string text, const std::string &r, const std::string &c,
                   const std::string &d) {
  // The 3 is the length of each token. For example, with r = "/t/R", "a{R}b" becomes "a/t/Rb". The
  // loop searches again from the start after each replacement.
  for (auto [token, path] : {std::pair{"{R}", r}, {"{C}", c}, {"{D}", d}})
    for (size_t p; (p = text.find(token)) != std::string::npos;) text.replace(p, 3, path);
  return text;
}

// From the cases: @R@ becomes R, @C@ becomes the first argument, and @S@ becomes D. Any other
// letter, lower case, or an '@' cut off at the end is left as written. "@@R@" is left whole rather
// than read as "@" followed by "@R@".
TEST(ProgramsTable, Placeholders) {
  struct Case {
    const char *name;
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"between text", "a@R@b", "a{R}b"},
      {"all three", "@C@\t@S@\n@R@", "{C}\t{D}\n{R}"},
      {"other letter", "x@Q@y", "x@Q@y"},
      {"double at", "@@R@", "@@R@"},
      {"ends in at and R", "abc@R", "abc@R"},
      {"ends in at", "abc@", "abc@"},
      {"lower case", "@r@", "@r@"},
      {"no placeholder", "plain", "plain"},
      {"empty", "", ""},
  };
  for (const auto &c : cases) {
    // Each case has a fresh folder, so nothing from the previous case can carry over.
    TempDir tmp;
    std::string r = tmp / "R", d = tmp / "D";
    write_file(r + "/tq/programs.tsv", c.in);
    // An earlier run's table, longer than any below: none of it stays.
    write_file(d + "/programs.tsv", std::string(300, 'o') + "\n");
    // The variable is unset so that programs_table sets it to the table it wrote.
    unsetenv("TQ_PROGRAMS");
    programs_table("/C", r.c_str(), d.c_str());
    EXPECT_EQ(read_file(d + "/programs.tsv"), expand(c.out, r, "/C", d)) << c.name;
    EXPECT_EQ(env_or("TQ_PROGRAMS"), d + "/programs.tsv") << c.name;
  }
}

// Without R/tq/programs.tsv, the old table in D stays untouched and TQ_PROGRAMS is not set.
TEST(ProgramsTable, NoTemplateWritesNothing) {
  TempDir tmp;
  write_file(tmp / "D/programs.tsv", "from an earlier run");
  unsetenv("TQ_PROGRAMS");
  programs_table("/C", (tmp / "R").c_str(), (tmp / "D").c_str());
  EXPECT_EQ(read_file(tmp / "D/programs.tsv"), "from an earlier run");
  EXPECT_EQ(env_or("TQ_PROGRAMS"), "<unset>");
}

// A preset TQ_PROGRAMS is left pointing elsewhere, but the table is still written to D.
TEST(ProgramsTable, KeepsPresetVariable) {
  TempDir tmp;
  write_file(tmp / "R/tq/programs.tsv", "x");
  make_dirs(tmp / "D");
  setenv("TQ_PROGRAMS", "/elsewhere.tsv", 1);
  programs_table("/C", (tmp / "R").c_str(), (tmp / "D").c_str());
  EXPECT_EQ(read_file(tmp / "D/programs.tsv"), "x");
  EXPECT_EQ(env_or("TQ_PROGRAMS"), "/elsewhere.tsv");
}

// Like every file the launcher makes, mode 0644 whatever the umask allows.
TEST(ProgramsTable, IsMadeWithMode0644) {
  TempDir tmp;
  write_file(tmp / "R/tq/programs.tsv", "x");
  make_dirs(tmp / "D");
  // With umask 0 nothing is masked off, so 0644 must be the mode the launcher itself asks for.
  mode_t old = umask(0);
  programs_table("/C", (tmp / "R").c_str(), (tmp / "D").c_str());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((tmp / "D/programs.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // programs_table set the variable, and this removes it so later cases start unset.
  unsetenv("TQ_PROGRAMS");
}

TEST(ProgramsTable, FailedWriteIsReportedAndNotAnnounced) {
  struct Case {
    const char *name;
    std::string dest;  // where the table is written
  };
  TempDir tmp;
  // The 100000-byte template is far past the 4096-byte size limit below. The @S@ makes the
  // expected message name the destination.
  write_file(tmp / "R/tq/programs.tsv", std::string(100000, 'p') + "@S@");
  // A destination folder that does not exist: the open fails.
  // A file size limit: the writes past it fail (EFBIG), seen at the close.
  // Something other than a regular file in the table's place (a device, a
  // FIFO that something reads): the table would not reach the host.
  make_dirs(tmp / "limit");
  make_dirs(tmp / "device");
  // Writes to /dev/null succeed but keep nothing, so an open that merely succeeds is not enough
  // here.
  symlink("/dev/null", (tmp / "device/programs.tsv").c_str());
  make_dirs(tmp / "fifo");
  ASSERT_EQ(mkfifo((tmp / "fifo/programs.tsv").c_str(), 0644), 0);
  // A reader is held open so that opening the FIFO for writing does not block.
  int reader = open((tmp / "fifo/programs.tsv").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (Case c : {Case{"cannot open", tmp / "missing"}, Case{"write fails", tmp / "limit"},
                 Case{"a device", tmp / "device"}, Case{"a FIFO with a reader", tmp / "fifo"}}) {
    unsetenv("TQ_PROGRAMS");
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // The soft limit is lowered to 4096 bytes while the hard limit stays, so the old limit can be
    // restored.
    struct rlimit limit = {4096, old_limit.rlim_max};
    if (c.dest == tmp / "limit") setrlimit(RLIMIT_FSIZE, &limit);
    // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG instead of
    // killing the test process.
    signal(SIGXFSZ, SIG_IGN);
    testing::internal::CaptureStderr();
    programs_table("/C", (tmp / "R").c_str(), c.dest.c_str());
    std::string said = testing::internal::GetCapturedStderr();
    // The limit and the signal are restored before the checks, so a failing check cannot leave
    // them changed.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);
    // All four cases give the same message and leave TQ_PROGRAMS unset.
    EXPECT_EQ(said, "[RED] launcher: cannot write " + c.dest + "/programs.tsv\n") << c.name;
    EXPECT_EQ(env_or("TQ_PROGRAMS"), "<unset>") << c.name;
  }
  close(reader);
  // The launcher neither removed nor replaced the FIFO.
  EXPECT_TRUE(std::filesystem::is_fifo((tmp / "fifo/programs.tsv").c_str()));
}

// A template that cannot be read through (its first read fails, as this
// process's own memory file does at offset 0) gives no table to announce.
TEST(ProgramsTable, FailedReadOfTheTemplateIsReportedAndNotAnnounced) {
  TempDir tmp;
  make_dirs(tmp / "R/tq");
  // Following the link opens it, but the read fails. The message names the link under R, not its
  // target.
  ASSERT_EQ(symlink("/proc/self/mem", (tmp / "R/tq/programs.tsv").c_str()), 0);
  make_dirs(tmp / "D");
  unsetenv("TQ_PROGRAMS");
  testing::internal::CaptureStderr();
  programs_table("/C", (tmp / "R").c_str(), (tmp / "D").c_str());
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(env_or("TQ_PROGRAMS"), "<unset>") << "an empty table was announced";
  EXPECT_EQ(said, "[RED] launcher: cannot read " + (tmp / "R/tq/programs.tsv") + "\n");
}

// The layers through the real launcher and the host's recorded environment.
TEST(HostEnvironment, DefaultsAndLayers) {
  BundleFixture b;
  plist_t rules = plist_new_array();
  // TQ_SCALE is named by two rules, and the launch keys list holds it twice, once per rule.
  // TQ_VSYNC is not set at launch and so is not listed.
  for (const char *env : {"TQ_SCALE", "TQ_VSYNC", "TQ_SCALE"}) {
    plist_t rule = plist_new_dict();
    plist_dict_set_item(rule, "env", plist_new_string(env));
    plist_array_append_item(rules, rule);
  }
  b.set_node("TQSettings", rules);
  b.set_string("TQLanguage", "fr");
  b.write_info();
  // The title folder's env.txt is read before the tq one, so SHARED=d wins. Its TQ_SCALE loses to
  // the launch value and is left out of the file keys.
  write_file(b.title_dir + "/env.txt", "FROM_D=d\nSHARED=d\nTQ_SCALE=from d\n");
  write_file(b.tq + "/env.txt", "# comment\nSHARED=t\nFROM_T=t\nTQ_TEMP=/custom/temp\n");
  write_file(b.tq + "/programs.tsv", "root\t@R@\n");
  write_file(b.tq + "/shader_map.tsv", "");
  make_dirs(b.resources + "/aoc");
  RunResult r =
      b.launch({"--no-launcher"},
               {{"TQ_SCALE", "launch"}, {"TQ_ENV_FILE_KEYS", "stale"}, {"TQ_WINDOW", "0"}});
  ASSERT_EQ(r.status, 0) << r.output;
  auto env = b.host_env();
  std::map<std::string, std::string> want{
      {"TQ_ENV_LAUNCH_KEYS", "TQ_SCALE TQ_SCALE"},
      {"TQ_ENV_FILE_KEYS", "FROM_D SHARED FROM_T TQ_TEMP"},
      {"TQ_SCALE", "launch"},
      {"FROM_D", "d"},
      {"FROM_T", "t"},
      {"SHARED", "d"},
      {"TQ_ROOT", b.title_dir},
      {"TQ_ROMFS", b.resources + "/romfs"},
      {"TQ_SAVE", b.title_dir + "/save"},
      {"TQ_TEMP", "/custom/temp"},
      {"TQ_MSL_DIR", b.resources + "/msl"},
      {"TQ_FONT_DIR", b.tq + "/font"},
      {"TQ_NVN_SHMAP", b.tq + "/shader_map.tsv"},
      {"TQ_AOC_DIR", b.resources + "/aoc"},
      {"TQ_LANG", "fr"},
      {"TQ_WINDOW", "0"},
      {"TQ_AUDIO", "1"},
      {"TQ_PROGRAMS", b.title_dir + "/programs.tsv"},
  };
  for (const auto &[k, v] : want) EXPECT_EQ(env[k], v) << k;
  EXPECT_EQ(env.count("TQ_PSO_BUNDLE"), 0u) << "set only when R/pso exists";
  EXPECT_EQ(env.count("TQ_SAVE_SYNC"), 0u);
  // @R@ in the template became the resources folder.
  EXPECT_EQ(read_file(b.title_dir + "/programs.tsv"), "root\t" + b.resources + "\n");
  EXPECT_NE(b.log().find("launcher: env FROM_D=d (" + b.title_dir + "/env.txt)\n"),
            std::string::npos);
}

// Without a window the saved choices come after both env.txt files and the
// launch environment (an empty launch value included), and before the
// cloud-saves folder and the launcher's defaults.
TEST(HostEnvironment, SavedChoicesBetweenTheFilesAndTheDefaults) {
  BundleFixture b;
  plist_t rules = plist_new_array();
  // Each rule carries a "values" array holding "saved". The preferences plist below gives every
  // rule that same saved value.
  for (const char *env : {"TQ_WINDOW", "TQ_AUDIO", "TQ_TEMP", "TQ_SAVE_SYNC"}) {
    plist_t rule = plist_new_dict();
    plist_dict_set_item(rule, "env", plist_new_string(env));
    plist_t values = plist_new_array();
    plist_array_append_item(values, plist_new_string("saved"));
    plist_dict_set_item(rule, "values", values);
    plist_array_append_item(rules, rule);
  }
  b.set_node("TQSettings", rules);
  b.write_info();
  write_file(b.tq + "/env.txt", "TQ_AUDIO=from T\n");
  write_file(b.home + "/Library/Preferences/com.example.testgame.plist",
             R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>launcher.TQ_WINDOW</key><string>saved</string>
<key>launcher.TQ_AUDIO</key><string>saved</string>
<key>launcher.TQ_TEMP</key><string>saved</string>
<key>launcher.TQ_SAVE_SYNC</key><string>saved</string>
<key>cloudSaves.folder</key><string>/cloud/folder</string>
</dict></plist>
)");
  // An empty launch value counts as set, so the saved TQ_TEMP is not used.
  RunResult r = b.launch({"--no-launcher"}, {{"TQ_TEMP", ""}});
  ASSERT_EQ(r.status, 0) << r.output << b.log();
  auto env = b.host_env();
  EXPECT_EQ(env["TQ_WINDOW"], "saved") << "over the default";
  EXPECT_EQ(env["TQ_AUDIO"], "from T");
  EXPECT_EQ(env["TQ_TEMP"], "") << "the empty launch value";
  EXPECT_EQ(env["TQ_SAVE_SYNC"], "saved") << "over the cloud-saves folder";
  std::string log = b.log();
  for (const char *line : {"launcher: env TQ_WINDOW=saved (saved choice)\n",
                           "launcher: saved choice TQ_AUDIO=saved not used: TQ_AUDIO=from T is set "
                           "(environment or env.txt)\n",
                           "launcher: saved choice TQ_TEMP=saved not used: TQ_TEMP= is set "
                           "(environment or env.txt)\n",
                           "launcher: env TQ_SAVE_SYNC=saved (saved choice)\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  // TQ_SAVE_SYNC already came from the saved choice, so the cloud-saves folder is never used and
  // nothing is logged about it.
  EXPECT_EQ(log.find("launcher: cloud saves through"), std::string::npos) << log;
}

TEST(HostEnvironment, NothingToListGivesEmptyKeyLists) {
  BundleFixture b;
  // Stale key lists in the launch environment become empty rather than being kept.
  RunResult r =
      b.launch({"--no-launcher"}, {{"TQ_ENV_LAUNCH_KEYS", "x"}, {"TQ_ENV_FILE_KEYS", "y"}});
  ASSERT_EQ(r.status, 0);
  auto env = b.host_env();
  EXPECT_EQ(env.at("TQ_ENV_LAUNCH_KEYS"), "");
  EXPECT_EQ(env.at("TQ_ENV_FILE_KEYS"), "");
  // Without TQLanguage, a programs template or an aoc folder, the matching variables are not set
  // at all.
  EXPECT_EQ(env.count("TQ_LANG"), 0u);
  EXPECT_EQ(env.count("TQ_PROGRAMS"), 0u);
  EXPECT_EQ(env.count("TQ_AOC_DIR"), 0u);
}

TEST(HostEnvironment, EnvFileMovesTheSaveAndGameData) {
  BundleFixture b;
  // env.txt can point TQ_ROMFS and TQ_SAVE away from the bundle's defaults.
  write_file(b.tq + "/env.txt",
             "TQ_ROMFS=/elsewhere/romfs\nTQ_SAVE=" + (b.tmp / "other-save") + "\n");
  ASSERT_EQ(b.launch({"--no-launcher"}).status, 0);
  auto env = b.host_env();
  EXPECT_EQ(env["TQ_ROMFS"], "/elsewhere/romfs");
  EXPECT_EQ(env["TQ_SAVE"], b.tmp / "other-save");
  EXPECT_TRUE(exists(b.title_dir + "/save")) << "D/save is still created";
}

}  // namespace
