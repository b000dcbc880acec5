// The launcher run for real in a bundle of its own: bundle checks and their
// alerts, the title folders and log, the host's start, signals and status.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/bundle_fixture.h"
#include "tests/immutable_flag.h"

namespace {

const char kNoTitle[] =
    "This app has no title ID in its Info.plist (TQTitleID): pack it again with bundlesmith "
    "--platform mac-app.";
const char kIncomplete[] =
    "The game data inside this app is missing or incomplete (Contents/Resources/romfs.img, "
    "Contents/Resources/tq or Contents/MacOS/tqhost): pack it again with bundlesmith "
    "--platform mac-app.";

plist_t string_array(std::initializer_list<const char *> items) {
  plist_t a = plist_new_array();
  for (const char *s : items) plist_array_append_item(a, plist_new_string(s));
  return a;
}

// A minimal valid game data image: the root folder alone.
std::string root_only_image() {
  // Image layout as built here: an 8-byte magic, then three little-endian 64-bit header words
  // (table offset, table size, entry count), then the table. The offset 32 is 8 + 3 × 8, so the
  // table starts right after the header, and the size 24 is one entry of three 8-byte words.
  std::string img("TQROMFS1", 8);
  // u64 appends v low byte first, so 32 becomes the byte 0x20 followed by seven zero bytes.
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; i++) img.push_back(static_cast<char>(v >> (8 * i)));
  };
  u64(32);  // table offset
  u64(24);  // table size
  u64(1);   // entries
  u64(1);   // root: first child index
  u64(0);   // root: no children
  // The root entry's third 8-byte word, left zero; the image is then 56 bytes, which is the table
  // offset 32 plus the table size 24.
  img.append(8, '\0');
  return img;
}

// One row of the parameterised check: a name that becomes the test's suffix, a change made to a
// fresh, complete bundle, and the message expected.
struct BundleCase {
  const char *name;
  std::function<void(BundleFixture &)> change;
  const char *message;  // nullptr: the launch succeeds
};

// gtest calls this to print a parameter in failure output; without it a BundleCase, which holds a
// std::function, would be printed as raw bytes.
void PrintTo(const BundleCase &c, std::ostream *os) {
  *os << c.name;
}

class BundleChecks : public testing::TestWithParam<BundleCase> {};

TEST_P(BundleChecks, AlertAndStatus) {
  // A new fixture for each case, so no case's change can leak into the next.
  BundleFixture b;
  GetParam().change(b);
  // With --no-launcher the settings window is skipped, so a bundle that passes the checks goes
  // straight to the host and the host's record appears.
  RunResult r = b.launch({"--no-launcher"});
  // A null message means success: status 0, no alert arguments recorded and the host's record
  // present.
  if (!GetParam().message) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(b.alert_args(), "");
    EXPECT_TRUE(exists(b.record));
    return;
  }
  // A failure prints the message once, prefixed with "[RED] " and ended by one newline, and exits
  // with 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, std::string("[RED] ") + GetParam().message + "\n");
  // The dialog tool gets one argument per line. The title is "Test Game" even in the cases where
  // TQTitleID is missing or broken, so the alert's title does not come from that key.
  EXPECT_EQ(b.alert_args(), std::string("--error\n--no-markup\n--title\nTest Game\n--text\n") +
                                GetParam().message + "\n");
  EXPECT_FALSE(exists(b.record)) << "the host must not start";
  // Every check must run before the launcher makes anything under HOME/Library: a failed launch
  // leaves the user's folders untouched.
  EXPECT_FALSE(exists(b.home + "/Library")) << "nothing is created before the checks pass";
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, BundleChecks,
    testing::Values(
        BundleCase{"Complete", [](BundleFixture &) {}, nullptr},
        BundleCase{"BinaryInfoPlist", [](BundleFixture &b) { b.write_info(true); }, nullptr},
        BundleCase{"NoTitle",
                   [](BundleFixture &b) {
                     // remove_key, set_string and set_node only change the fixture's copy of
                     // Info.plist; each is followed by write_info, which puts the change on disk.
                     b.remove_key("TQTitleID");
                     b.write_info();
                   },
                   kNoTitle},
        BundleCase{"EmptyTitle",
                   [](BundleFixture &b) {
                     b.set_string("TQTitleID", "");
                     b.write_info();
                   },
                   kNoTitle},
        BundleCase{"TitleWithSlash",
                   [](BundleFixture &b) {
                     // The title ID appears in file names such as 0100TEST.log. A slash, "..", a
                     // 64-character ID, a number in place of a string and the byte string below
                     // are each treated exactly like a missing ID.
                     b.set_string("TQTitleID", "01/00");
                     b.write_info();
                   },
                   kNoTitle},
        BundleCase{"TitleDotDot",
                   [](BundleFixture &b) {
                     b.set_string("TQTitleID", "..");
                     b.write_info();
                   },
                   kNoTitle},
        BundleCase{"TitleTooLong",
                   [](BundleFixture &b) {
                     // 64 characters is rejected; these cases do not show where the limit lies
                     // below that.
                     b.set_string("TQTitleID", std::string(64, 'A'));
                     b.write_info();
                   },
                   kNoTitle},
        BundleCase{"TitleNotString",
                   [](BundleFixture &b) {
                     b.set_node("TQTitleID", plist_new_uint(100));
                     b.write_info();
                   },
                   kNoTitle},
        BundleCase{"TitleInvalidUtf8",
                   [](BundleFixture &b) {
                     b.set_string("TQTitleID", "AB\xC0\xAF");
                     b.write_info();
                   },
                   kNoTitle},
        BundleCase{"NoGameData", [](BundleFixture &b) { remove_tree(b.resources + "/romfs"); },
                   kIncomplete},
        BundleCase{"MarkerMissing",
                   [](BundleFixture &b) { unlink((b.resources + "/romfs/marker.bin").c_str()); },
                   kIncomplete},
        BundleCase{"NoMarkerKeyNeedsFolder",
                   [](BundleFixture &b) {
                     // Without the TQRomfsMarker key, marker.bin is not required, but the romfs
                     // entry must still be a folder, as the next case shows.
                     b.remove_key("TQRomfsMarker");
                     b.write_info();
                   },
                   nullptr},
        BundleCase{"NoMarkerKeyFileInPlace",
                   [](BundleFixture &b) {
                     b.remove_key("TQRomfsMarker");
                     b.write_info();
                     // The romfs folder is replaced by a plain file of the same name, which the
                     // folder check refuses.
                     remove_tree(b.resources + "/romfs");
                     write_file(b.resources + "/romfs", "not a folder");
                   },
                   kIncomplete},
        BundleCase{"ValidImageWithoutFolder",
                   [](BundleFixture &b) {
                     // A valid romfs.img alone is enough: the romfs folder is not needed when the
                     // image passes its check.
                     remove_tree(b.resources + "/romfs");
                     write_file(b.resources + "/romfs.img", root_only_image());
                   },
                   nullptr},
        BundleCase{
            "InvalidImageBeatsCompleteFolder",
            [](BundleFixture &b) { write_file(b.resources + "/romfs.img", "TQROMFS1 broken"); },
            kIncomplete},
        BundleCase{"HostNotExecutable",
                   [](BundleFixture &b) { chmod((b.contents + "/MacOS/tqhost").c_str(), 0644); },
                   kIncomplete},
        BundleCase{"ModulesMissing",
                   [](BundleFixture &b) {
                     // A missing key, an empty array and a string in place of an array all count
                     // as incomplete game data.
                     b.remove_key("TQModuleFiles");
                     b.write_info();
                   },
                   kIncomplete},
        BundleCase{"ModulesEmpty",
                   [](BundleFixture &b) {
                     b.set_node("TQModuleFiles", plist_new_array());
                     b.write_info();
                   },
                   kIncomplete},
        BundleCase{"ModulesNotArray",
                   [](BundleFixture &b) {
                     b.set_string("TQModuleFiles", "main.so");
                     b.write_info();
                   },
                   kIncomplete},
        BundleCase{"ModuleFileMissing",
                   [](BundleFixture &b) {
                     // Every listed module must exist in the tq folder. main.so is present but
                     // other.so is not, so the whole list fails.
                     b.set_node("TQModuleFiles", string_array({"main.so", "other.so"}));
                     b.write_info();
                   },
                   kIncomplete},
        BundleCase{"ModuleNameWithSlash",
                   [](BundleFixture &b) {
                     // The file exists at tq/sub/x.so, yet a module name containing a slash is
                     // refused.
                     write_file(b.tq + "/sub/x.so", "m");
                     b.set_node("TQModuleFiles", string_array({"sub/x.so"}));
                     b.write_info();
                   },
                   kIncomplete},
        BundleCase{"ModuleIsFolder",
                   [](BundleFixture &b) {
                     // A folder with a module's name is refused, and so is a link that resolves to
                     // a folder. A link to a regular file passes, so the check follows links and
                     // looks at what they point to.
                     make_dirs(b.tq + "/dir.so");
                     b.set_node("TQModuleFiles", string_array({"dir.so"}));
                     b.write_info();
                   },
                   kIncomplete},
        BundleCase{"ModuleLinkToFolder",
                   [](BundleFixture &b) {
                     make_dirs(b.tq + "/dir");
                     symlink("dir", (b.tq + "/link.so").c_str());
                     b.set_node("TQModuleFiles", string_array({"link.so"}));
                     b.write_info();
                   },
                   kIncomplete},
        BundleCase{"ModuleLinkToFile",
                   [](BundleFixture &b) {
                     symlink("main.so", (b.tq + "/link.so").c_str());
                     b.set_node("TQModuleFiles", string_array({"link.so"}));
                     b.write_info();
                   },
                   nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Four Info.plist texts, none of which yields a dictionary of keys: empty, cut-off XML, a damaged
// binary form and a plist whose top level is an array. Each stops the launch with status 1.
TEST(Launcher, UnreadableInfoPlistHasNoKeys) {
  for (const char *text :
       {"", "<plist><dict><key>", "bplist00\xff\xff", "<plist><array/></plist>"}) {
    BundleFixture b;
    write_file(b.contents + "/Info.plist", text);
    EXPECT_EQ(b.launch().status, 1);
    // With no keys at all, the alert's title falls back to a fixed name instead of the game's.
    EXPECT_NE(b.alert_args().find("--title\nhollowen\n"), std::string::npos) << text;
  }
}

TEST(Launcher, AlertWithoutDialogToolStillWritesLine) {
  BundleFixture b;
  b.remove_key("TQTitleID");
  b.write_info();
  // PATH names an empty folder, so the dialog tool cannot be found. The red line on output and
  // status 1 must still appear.
  RunResult r = b.launch({}, {{"PATH", b.tmp / "empty"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, std::string("[RED] ") + kNoTitle + "\n");
}

TEST(Launcher, NoHomeStopsSilently) {
  // Neither HOME value lets the launcher go on. It stops with status 1, prints nothing and starts
  // no host.
  for (const char *home : {"\x01unset", ""}) {
    BundleFixture b;
    RunResult r = b.launch({}, {{"HOME", home}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(exists(b.record));
  }
}

TEST(Launcher, HostStartsInTitleFolderWithItsTwoArguments) {
  BundleFixture b;
  // Neither --verbose nor "x y" reaches the host: it always gets exactly its own path and the
  // bundle's tq folder.
  RunResult r = b.launch({"--verbose", "--no-launcher", "x y"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "") << "all output goes to the log";
  EXPECT_EQ(b.host_args(), (std::vector<std::string>{b.contents + "/MacOS/tqhost", b.tq}));
  // The host's record holds one cwd= line, the title folder, which the launcher enters before
  // starting the host.
  EXPECT_EQ(lines_with(b.host_record(), "cwd="), std::vector<std::string>{b.title_dir});
  // The save and temp folders are made inside the title folder before the host runs.
  EXPECT_TRUE(exists(b.title_dir + "/save"));
  EXPECT_TRUE(exists(b.title_dir + "/temp"));
  std::string log = b.log();
  // Offset 0: the line naming the title, its ID and the host is the first line of this run's log.
  EXPECT_EQ(log.find("launcher: Test Game (0100TEST), host " + b.contents + "/MacOS/tqhost\n"), 0u)
      << log;
  EXPECT_NE(log.find("launcher: no settings window (TQ_LAUNCHER=0 or --no-launcher)\n"),
            std::string::npos);
  EXPECT_NE(log.find("launcher: the host exited with 0\n"), std::string::npos);
}

// The host runs in the title folder, so every path it is given must still
// name the same place from there: a relative HOME is taken from the folder
// the launcher was started in.
TEST(Launcher, RelativeHomeStillNamesTheTitleFolder) {
  // Three spellings of the same relative folder: bare, with "./" and with a trailing slash.
  for (const char *home : {"home", "./home", "home/"}) {
    SCOPED_TRACE(home);
    BundleFixture b;
    // The launcher starts in the temporary folder, so the relative HOME names a folder inside it.
    b.start_in(b.tmp.path());
    std::string drive = b.home + "/Library/Mobile Documents/com~apple~CloudDocs";
    make_dirs(drive);
    // With TQHOST_COMMITS=1 and TQ_SAVE_SYNC=icloud, the run is expected to leave slot.dat in the
    // title's save folder and save.tqsync in the cloud drive folder under HOME.
    RunResult r = b.launch({"--no-launcher"},
                           {{"HOME", home}, {"TQHOST_COMMITS", "1"}, {"TQ_SAVE_SYNC", "icloud"}});
    ASSERT_EQ(r.status, 0) << r.output;
    auto env = b.host_env();
    // Every path-valued variable the host receives is absolute. Otherwise it would be read from
    // the title folder, where the host runs, and name a different place.
    for (const char *name : {"HOME", "TQ_ROOT", "TQ_SAVE", "TQ_TEMP"}) {
      ASSERT_EQ(env.count(name), 1u) << name;
      EXPECT_EQ(env[name].front(), '/') << name << "=" << env[name];
    }
    EXPECT_TRUE(exists(b.title_dir + "/save/slot.dat")) << "the host's save went elsewhere\n"
                                                        << b.log();
    EXPECT_EQ(lines_with(b.host_record(), "cwd="), std::vector<std::string>{b.title_dir});
    EXPECT_TRUE(exists(drive + "/hollowen Saves/0100TEST/save.tqsync")) << "the save was not sent";
  }
}

// A cloud folder given as a relative path at launch names a folder beside
// the place the launcher was started in, as a relative HOME does: the host
// and the send after it run in the title folder.
TEST(Launcher, RelativeCloudFolderStillNamesTheSameFolder) {
  struct Case {
    const char *value, *folder;
  };
  // Each case pairs the value given at launch with the folder it must land in. "./cloud/" must
  // reduce to cloud, and "0/" checks a one-character name with a trailing slash.
  for (const Case &c : {Case{"cloud", "cloud"}, Case{"./cloud/", "cloud"}, Case{"0/", "0"}}) {
    SCOPED_TRACE(c.value);
    BundleFixture b;
    b.start_in(b.tmp.path());
    std::string folder = b.tmp.path() + "/" + c.folder;
    make_dirs(folder);
    RunResult r = b.launch({"--no-launcher"}, {{"TQHOST_COMMITS", "1"}, {"TQ_SAVE_SYNC", c.value}});
    ASSERT_EQ(r.status, 0) << r.output;
    // The host gets the absolute form of the folder, not the relative value given at launch.
    EXPECT_EQ(b.host_env()["TQ_SAVE_SYNC"].front(), '/') << b.host_env()["TQ_SAVE_SYNC"];
    EXPECT_TRUE(exists(folder + "/0100TEST/save.tqsync")) << "the save was not sent there\n"
                                                          << b.log();
  }
}

TEST(Launcher, NoLauncherArgumentInAnyPosition) {
  // --no-launcher is recognised at any position, and the other arguments are dropped with it: the
  // host still gets exactly two arguments.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--no-launcher"}, {"a", "--no-launcher"}, {"a", "b", "--no-launcher", "c"}}) {
    BundleFixture b;
    ASSERT_EQ(b.launch(args).status, 0);
    EXPECT_NE(b.log().find("launcher: no settings window"), std::string::npos);
    EXPECT_EQ(b.host_args().size(), 2u);
  }
}

TEST(Launcher, WindowWantedUnlessLauncherIsExactlyZero) {
  struct Case {
    const char *where;  // "launch", "title", "bundle"
    const char *value;
    bool suppressed;
  };
  // Only the exact text "0" suppresses the window. "00", "1", an empty value and "0 " with a
  // trailing space all leave it wanted. The "title" and "bundle" rows set the value through
  // env.txt in the title folder and in tq instead of the environment.
  for (Case c : {Case{"launch", "0", true}, Case{"title", "0", true}, Case{"bundle", "0", true},
                 Case{"launch", "00", false}, Case{"launch", "1", false}, Case{"launch", "", false},
                 Case{"launch", "0 ", false}}) {
    BundleFixture b;
    std::map<std::string, std::string> env;
    if (strcmp(c.where, "launch") == 0) env["TQ_LAUNCHER"] = c.value;
    if (strcmp(c.where, "title") == 0)
      write_file(b.title_dir + "/env.txt", std::string("TQ_LAUNCHER=") + c.value + "\n");
    if (strcmp(c.where, "bundle") == 0)
      write_file(b.tq + "/env.txt", std::string("TQ_LAUNCHER=") + c.value + "\n");
    // No --no-launcher here, so only TQ_LAUNCHER decides whether the log carries the suppression
    // line.
    ASSERT_EQ(b.launch({}, env).status, 0);
    bool said = b.log().find("launcher: no settings window (TQ_LAUNCHER=0") != std::string::npos;
    EXPECT_EQ(said, c.suppressed) << c.where << " '" << c.value << "'";
  }
}

TEST(Launcher, PassesHostExitStatus) {
  BundleFixture b;
  // The host's exit code becomes the launcher's own status unchanged, here 3.
  RunResult r = b.launch({"--no-launcher"}, {{"TQHOST_EXIT", "3"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(b.log().find("launcher: the host exited with 3\n"), std::string::npos);
}

// A parent may leave SIGCHLD ignored across exec, which would let the
// system reap the host before the launcher collects its status.
TEST(Launcher, PassesHostExitStatusWithChildSignalsIgnored) {
  BundleFixture b;
  // The environment is built by hand instead of through b.launch, because only a child forked here
  // can set SIGCHLD to ignored just before exec.
  std::vector<std::string> env = {"HOME=" + b.home, "PATH=/usr/bin:/bin", "TQHOST_EXIT=3",
                                  "TQHOST_RECORD=" + b.record};
  // ASAN_OPTIONS is carried over so that sanitizer builds run the launcher with the same options
  // as the other tests.
  if (const char *asan = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char *argv[] = {b.launcher.data(), const_cast<char *>("--no-launcher"), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    // An ignored SIGCHLD survives execve, whereas a handler would be reset to the default. The
    // launcher therefore starts with children reaped automatically unless it restores the default
    // itself.
    signal(SIGCHLD, SIG_IGN);
    execve(argv[0], argv, envp.data());
    // If execve fails, the child leaves at once with 127 instead of running the rest of the test
    // binary, and 127 fails the status check below.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_NE(b.log().find("launcher: the host exited with 3\n"), std::string::npos) << b.log();
}

TEST(Launcher, HostKilledBySignal) {
  BundleFixture b;
  RunResult r = b.launch({"--no-launcher"}, {{"TQHOST_SIGNAL", "9"}});
  // A host killed by signal 9 gives the launcher status 128 + 9 = 137.
  EXPECT_EQ(r.status, 137);
  EXPECT_NE(b.log().find("launcher: the host stopped on signal 9\n"), std::string::npos);
}

// The file to wait for and the signal to send once it appears.
struct SignalPlan {
  std::string ready;  // a file that appears once the host runs
  int sig;
};

// Polls every 10 ms, up to 1000 times (about 10 s), for the ready file, then sends the signal
// whether or not the file appeared. The pid is the one b.launch hands to the callback.
void send_when_host_runs(int pid, void *ctx) {
  auto *plan = static_cast<SignalPlan *>(ctx);
  for (int i = 0; i < 1000 && !exists(plan->ready); i++) usleep(10000);
  kill(pid, plan->sig);
}

TEST(Launcher, ForwardsTerminationSignalsOnce) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    BundleFixture b;
    // The host's record is the ready file: it exists only once the host is running.
    SignalPlan plan{b.record, sig};
    std::string signals = b.tmp / "signals.txt";
    // TQHOST_WAIT keeps the host alive long enough for the signal to arrive, and every signal the
    // host receives is appended to the file named by TQHOST_SIGNALS.
    RunResult r = b.launch({"--no-launcher"}, {{"TQHOST_WAIT", "20"}, {"TQHOST_SIGNALS", signals}},
                           send_when_host_runs, &plan);
    // The launcher reports the host's death by the forwarded signal as 128 + sig; SIGTERM (15)
    // gives 143.
    EXPECT_EQ(r.status, 128 + sig);
    // Exactly one line: a signal forwarded twice, or not at all, changes the file.
    EXPECT_EQ(read_file(signals), std::to_string(sig) + "\n") << "delivered exactly once";
    EXPECT_NE(b.log().find("launcher: the host stopped on signal " + std::to_string(sig) + "\n"),
              std::string::npos);
  }
}

TEST(Launcher, LogRotatesOverThreeRuns) {
  BundleFixture b;
  // Three runs exiting with 1, 2 and 3. Each run moves the current log to prev before writing its
  // own, so only two runs survive and the first one's log is gone.
  for (const char *status : {"1", "2", "3"})
    ASSERT_EQ(b.launch({"--no-launcher"}, {{"TQHOST_EXIT", status}}).status, atoi(status));
  EXPECT_NE(b.log().find("exited with 3"), std::string::npos);
  EXPECT_NE(b.prev_log().find("exited with 2"), std::string::npos);
  EXPECT_EQ(b.prev_log().find("exited with 1"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((b.home + "/Library/Logs/hollowen/0100TEST.log").c_str(), &st), 0);
  // The log file's permission bits must be exactly 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A log that cannot move aside (a folder in its place) leaves the previous
// log where it is.
TEST(Launcher, APreviousLogStaysWhenTheLogCannotMoveAside) {
  BundleFixture b;
  std::string logs = b.home + "/Library/Logs/hollowen";
  // A folder stands at the log's path, so it cannot be moved aside and cannot be opened for
  // writing. The launch still succeeds, with its lines on the inherited output.
  make_dirs(logs + "/0100TEST.log");
  write_file(logs + "/0100TEST.prev.log", "an older run\n");
  RunResult r = b.launch({"--no-launcher"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("launcher: the host exited with 0\n"), std::string::npos) << r.output;
  // The previous log is not overwritten when the current log cannot take its place.
  EXPECT_EQ(b.prev_log(), "an older run\n");
}

// A log that is a file but cannot be moved (locked against changes) stays
// as it is, and so does the previous log: nothing takes its place.
TEST(Launcher, APreviousLogStaysWhenALockedLogCannotMove) {
  BundleFixture b;
  std::string log = b.home + "/Library/Logs/hollowen/0100TEST.log";
  write_file(log, "the last run\n");
  write_file(b.home + "/Library/Logs/hollowen/0100TEST.prev.log", "an older run\n");
  // Setting the immutable flag can fail where the file system or privileges do not allow it; the
  // test is then skipped rather than failed.
  if (!set_immutable(log, true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  RunResult r = b.launch({"--no-launcher"});
  // The flag is cleared straight after the launch, before any check, so the fixture can still
  // remove the folder whatever the checks find.
  set_immutable(log, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("launcher: the host exited with 0\n"), std::string::npos) << r.output;
  EXPECT_EQ(read_file(log), "the last run\n");
  EXPECT_EQ(b.prev_log(), "an older run\n");
}

TEST(Launcher, UnwritableLogFolderGoesOnWithInheritedOutput) {
  BundleFixture b;
  // A plain file where the log folder belongs: the launch goes on without a log, and the host's
  // exit line appears on the captured output.
  write_file(b.home + "/Library/Logs/hollowen", "a file in place of the log folder");
  RunResult r = b.launch({"--no-launcher"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("launcher: the host exited with 0\n"), std::string::npos);
}

TEST(Launcher, TitleFolderThatCannotBeEntered) {
  BundleFixture b;
  make_dirs(b.home + "/Library/Application Support/hollowen");
  // A plain file where the title folder belongs cannot be entered. The launch stops with status 1
  // and never starts the host. The red line is found in the log, so the log is opened before the
  // title folder is entered.
  write_file(b.title_dir, "a file in place of the title folder");
  RunResult r = b.launch({"--no-launcher"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(b.log().find("[RED] launcher: cannot enter " + b.title_dir + "\n"), std::string::npos);
  EXPECT_FALSE(exists(b.record));
}

TEST(Launcher, SecondInstanceOfTitleLeavesFirstAlone) {
  BundleFixture b;
  SignalPlan plan{b.record, 0};
  RunResult second;
  // Runs while the first launch's host waits: once the host's record appears, it launches the same
  // bundle again and then sends SIGTERM to the first launch.
  auto start_second = [](int pid, void *ctx) {
    auto *args = static_cast<std::pair<BundleFixture *, RunResult *> *>(ctx);
    BundleFixture &b = *args->first;
    for (int i = 0; i < 1000 && !exists(b.record); i++) usleep(10000);
    *args->second = b.launch({"--no-launcher"}, {{"TQHOST_RECORD", b.tmp / "second.txt"}});
    kill(pid, SIGTERM);
  };
  std::pair<BundleFixture *, RunResult *> ctx{&b, &second};
  RunResult first = b.launch({"--no-launcher"}, {{"TQHOST_WAIT", "20"}}, start_second, &ctx);
  EXPECT_EQ(second.status, 0);
  // The second launch exits with 0 and prints only this line; its host record is absent and the
  // log is not rotated, so it changed nothing the first launch uses.
  EXPECT_EQ(second.output, "launcher: 0100TEST is already running\n");
  EXPECT_FALSE(exists(b.tmp / "second.txt"));
  // The first launch reports the SIGTERM it forwarded as 128 + 15 = 143.
  EXPECT_EQ(first.status, 128 + SIGTERM);
  EXPECT_FALSE(exists(b.home + "/Library/Logs/hollowen/0100TEST.prev.log"))
      << "the second launch must not rotate the log";
}

}  // namespace

namespace {

// Started with standard output and error closed, the launcher still holds
// its lock (no file it opens takes descriptor 1 or 2, which the log is
// moved onto) and the host still writes into the log.
TEST(Launcher, ClosedStandardOutputAndErrorKeepTheLockAndTheLog) {
  BundleFixture b;
  std::string launcher = b.launcher;
  // The launch goes through a shell script that closes descriptors 1 and 2 and then execs the real
  // launcher.
  b.launcher = b.tmp / "closed.sh";
  // ">&- 2>&-" closes standard output and error before exec, so 1 and 2 are the lowest free
  // descriptors the launcher could be handed by its first opens.
  write_file(b.launcher, "#!/bin/sh\nexec \"" + launcher + "\" \"$@\" >&- 2>&-\n", 0755);
  // Keeps the real launcher's path, so the second launch can be run directly, with its output open
  // and captured.
  struct Context {
    BundleFixture *b;
    std::string launcher;
    RunResult second;
  } ctx{&b, launcher, {}};
  auto start_second = [](int pid, void *p) {
    auto *c = static_cast<Context *>(p);
    for (int i = 0; i < 1000 && !exists(c->b->record); i++) usleep(10000);
    // The second launch uses the real launcher, not the script, so its "already running" line
    // reaches the captured output.
    c->b->launcher = c->launcher;
    c->second = c->b->launch({"--no-launcher"}, {{"TQHOST_RECORD", c->b->tmp / "second.txt"}});
    kill(pid, SIGTERM);
  };
  // The host cannot write this file and says so on its standard error.
  std::string unwritable = b.tmp / "no/such/folder/maps";
  RunResult first =
      b.launch({"--no-launcher"}, {{"TQHOST_WAIT", "20"}, {"TQHOST_PARENT_MAPS", unwritable}},
               start_second, &ctx);
  // This line shows that the first launch's lock still held even though it started with
  // descriptors 1 and 2 closed.
  EXPECT_EQ(ctx.second.output, "launcher: 0100TEST is already running\n");
  EXPECT_FALSE(exists(b.tmp / "second.txt"));
  EXPECT_EQ(first.status, 128 + SIGTERM);
  // The host's standard error, which it inherits from the launcher, ends up in the log.
  EXPECT_NE(b.log().find("tqhost: cannot write " + unwritable + "\n"), std::string::npos)
      << b.log();
}

namespace fs = std::filesystem;

// A FIFO in the place of a file that the launcher reads or writes is
// refused as that file, never waited on.
TEST(Launcher, AFifoInPlaceOfAFileIsNeverWaitedOn) {
  // Each row names a file by a fixture folder, held as a pointer to a member, plus a suffix, and
  // gives the status the launch must end with.
  struct Case {
    const char *name;
    std::string BundleFixture::*base;
    const char *file;
    int status;
  };
  // A FIFO as Info.plist stops the launch with 1, as an unreadable plist does. A FIFO in place of
  // any other file is passed over and the host still starts.
  const Case cases[] = {
      {"Info.plist", &BundleFixture::contents, "/Info.plist", 1},
      {"the title's env.txt", &BundleFixture::title_dir, "/env.txt", 0},
      {"the bundle's env.txt", &BundleFixture::tq, "/env.txt", 0},
      {"the bundle's programs table", &BundleFixture::tq, "/programs.tsv", 0},
      {"the programs table written for the host", &BundleFixture::title_dir, "/programs.tsv", 0},
      {"the preference store", &BundleFixture::home,
       "/Library/Preferences/com.example.testgame.plist", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture b;
    // Every case gives the bundle a programs table, so both the bundle's table and the one written
    // for the host are reached during the launch.
    write_file(b.tq + "/programs.tsv", "main\t@R@/romfs\n");
    std::string fifo = b.*c.base + c.file;
    make_dirs(fs::path(fifo).parent_path());
    // Anything already at the path is removed first, because mkfifo fails on an existing name.
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    RunResult r;
    // waited_on_fifo runs the launch and reports whether it blocked on the FIFO.
    EXPECT_FALSE(waited_on_fifo(fifo, [&] { r = b.launch({"--no-launcher"}); }))
        << "the launcher waited on the FIFO";
    EXPECT_EQ(r.status, c.status);
    // The FIFO is still a FIFO afterwards: the launcher neither replaced it nor wrote a file over
    // it.
    EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO was replaced";
    if (c.status == 0) {
      EXPECT_TRUE(exists(b.record));
    }
  }
}

// The old log normally moves aside; when it cannot (a folder where the
// previous one goes), a FIFO left as the log is not waited on either: the
// log cannot be opened and output goes on to the inherited descriptors.
TEST(Launcher, AFifoLeftAsTheLogIsNeverWaitedOn) {
  BundleFixture b;
  std::string logs = b.home + "/Library/Logs/hollowen";
  // A folder at the previous log's path stops the rotation, so the FIFO stays in place as the log
  // and must be refused rather than opened and waited on.
  make_dirs(logs + "/0100TEST.prev.log");
  ASSERT_EQ(mkfifo((logs + "/0100TEST.log").c_str(), 0644), 0);
  RunResult r;
  EXPECT_FALSE(waited_on_fifo(logs + "/0100TEST.log", [&] { r = b.launch({"--no-launcher"}); }))
      << "the launcher waited on the FIFO";
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("launcher: the host exited with 0\n"), std::string::npos) << r.output;
  EXPECT_TRUE(exists(b.record));
  EXPECT_TRUE(fs::is_fifo(logs + "/0100TEST.log"));
}

// The window module is loaded from the bundle's Frameworks folder wherever
// the bundle lies, a folder whose name holds "$" (which the loader reads as
// the start of one of its own words) included.
TEST(Launcher, WindowModuleIsFoundWhateverTheBundleFolderIsCalled) {
  // Bundle folder names holding forms the dynamic loader expands in library search paths; "Games"
  // is the plain case. The bundle path must reach the loader without any of them being expanded.
  for (const char *folder : {"Games", "$ORIGIN", "${LIB}", "a $PLATFORM b", "$LIB"}) {
    SCOPED_TRACE(folder);
    BundleFixture b;
    std::string app = b.tmp / (std::string(folder) + "/Game.app");
    make_dirs(b.tmp / folder);
    // The whole app is moved into the named folder, and the launcher path follows it.
    ASSERT_EQ(rename(b.app.c_str(), app.c_str()), 0);
    b.launcher = app + "/Contents/MacOS/Game";
    // The stub window module goes into the bundle's Frameworks folder. The launch has no
    // --no-launcher, and the offscreen platform lets the window run without a display.
    copy_file(STUB_WINDOW, app + "/Contents/Frameworks/libtqwindow.so", 0755);
    RunResult r = b.launch({}, {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(b.log().find("stub window: quit\n"), std::string::npos) << b.log();
    // The stub window quits, and quitting from the window must not start the host.
    EXPECT_FALSE(exists(b.record)) << "the host was started without the window";
  }
}

TEST(Launcher, PathWithoutWindowLoadsNoInterfaceLibrary) {
  BundleFixture b;
  std::string maps = b.tmp / "maps.txt";
  // The file named by TQHOST_PARENT_MAPS is expected to list the libraries loaded in the process
  // that started the host. libplist appearing in it shows that the file was filled.
  ASSERT_EQ(b.launch({"--no-launcher"}, {{"TQHOST_PARENT_MAPS", maps}}).status, 0);
  std::string text = read_file(maps);
  ASSERT_NE(text.find("libplist"), std::string::npos) << "the map was read";
  EXPECT_EQ(text.find("libQt"), std::string::npos);
  EXPECT_EQ(text.find("libtqwindow"), std::string::npos);
  // The core is linked into the launcher; its library comes with the window.
  EXPECT_EQ(text.find("libtqcore"), std::string::npos);
}

// The launcher run with the fault library armed from its start: the chosen
// call fails, or the launcher dies there.
std::map<std::string, std::string> launcher_fault(const std::string &op, long at,
                                                  const std::string &mode,
                                                  const std::string &counts = "") {
  // The fault library is preloaded into the launcher. ASan's link-order check is turned off
  // because another library is loaded before its runtime. TQFAULT_AT picks which call of
  // TQFAULT_OP fails with EIO or, in "kill" mode, ends the process.
  std::map<std::string, std::string> env{
      {"LD_PRELOAD", bin_path("../lib/libtqfault.so")},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
      {"TQFAULT_ARM", "start"},
      {"TQFAULT_OP", op},
      {"TQFAULT_AT", std::to_string(at)},
      {"TQFAULT_ERRNO", "EIO"},
      {"TQFAULT_MODE", mode}};
  // Only when counts is given are the per-call totals written to that file, which the counting run
  // reads back.
  if (!counts.empty()) env["TQFAULT_COUNTS"] = counts;
  return env;
}

class LauncherFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // b is constructed with the fixture, so every TEST_F starts from a fresh bundle. check reuses
    // that bundle across all its calls.
    logs = b.home + "/Library/Logs/hollowen";
    store = b.home + "/Library/Preferences/com.example.testgame.plist";
    // The preference store holds a value of its own; check compares it byte for byte after each
    // faulted launch, so any write to it counts as a failure.
    write_file(store, kStore);
  }
  // The title's logs as a finished earlier run left them.
  void earlier_runs() {
    // The logs folder is rebuilt from scratch, so every check starts from the same two earlier
    // logs.
    remove_tree(logs);
    make_dirs(logs);
    write_file(logs + "/0100TEST.log", "the last run\n");
    write_file(logs + "/0100TEST.prev.log", "an older run\n");
  }
  // Checks what one launch with a fault left, and that a clean launch after
  // it still runs; the failures are returned as text.
  std::string check(const std::string &op, long at, const std::string &mode) {
    // Each check restores the earlier logs first, so one fault cannot change the starting point of
    // the next.
    earlier_runs();
    RunResult faulted = b.launch({"--no-launcher"}, launcher_fault(op, at, mode));
    std::string what = op + " #" + std::to_string(at) + " " + mode + " (status " +
                       std::to_string(faulted.status) + "): ";
    std::string failures;
    // A sanitizer report in the output counts as a failure even when the status looks right.
    if (faulted.output.find("ERROR: AddressSanitizer") != std::string::npos ||
        faulted.output.find("runtime error:") != std::string::npos)
      failures += what + "sanitizer report\n" + faulted.output;
    // A log of its own, even an empty one, is the new log.
    bool new_log = exists(logs + "/0100TEST.log") && b.log() != "the last run\n";
    // The clean launch must succeed and must not find the title already running, which would mean
    // the faulted run's lock outlived it.
    RunResult next = b.launch({"--no-launcher"});
    if (next.status != 0 || next.output.find("already running") != std::string::npos)
      failures += what + "the next launch failed: " + next.output + "\n";
    else if (b.log().find("launcher: the host exited with 0\n") == std::string::npos)
      failures += what + "the next launch has no log of its own\n";
    // Without a new log, "the last run" was either left as the log or already moved aside. Either
    // way the clean launch's rotation leaves it as the previous log, so anything else means it was
    // lost.
    if (!new_log && b.prev_log() != "the last run\n")
      failures += what +
                  "the last run's log is lost: the previous log after the next launch is \"" +
                  b.prev_log() + "\"\n";
    if (read_file(store) != kStore) failures += what + "the preference store changed\n";
    return failures;
  }

  static constexpr const char *kStore = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>cloudSaves.folder</key><string>/cloud/folder</string>
</dict></plist>
)";
  BundleFixture b;
  std::string logs, store;
};

// The kill that ends a launch while its log is being moved aside loses
// neither the last run's log nor the lock.
TEST_F(LauncherFaults, AKillDuringTheLogsMoveKeepsTheLastLog) {
  // The first unlink and rename of the launch are the moving of the logs.
  std::string failures;
  // Calls 1 and 2 of rename and of unlink, each ended by a kill.
  for (const char *op : {"rename", "unlink"})
    for (long at : {1, 2}) failures += check(op, at, "kill");
  EXPECT_EQ(failures, "");
}

// Every file operation of a launch, failed once or ended by a kill in turn.
TEST_F(LauncherFaults, EveryCallOfALaunch) {
  earlier_runs();
  TempDir counts_dir;
  std::string counts = counts_dir / "counts";
  // Op "none" fails nothing. The run only counts each call, and it must still succeed.
  RunResult counted = b.launch({"--no-launcher"}, launcher_fault("none", 0, "once", counts));
  ASSERT_EQ(counted.status, 0) << counted.output;
  std::map<std::string, long> calls = fault_counts(counts);
  // A rename count above zero shows that the counts file was written and read.
  ASSERT_GT(calls["rename"], 0) << read_file(counts);
  SCOPED_TRACE("the calls of a launch:\n" + read_file(counts));
  std::string failures;
  // Every call index of every op, failed once and then killed: an op called 5 times gives 10
  // faulted launches, each followed by a clean one.
  for (const char *op : {"open", "read", "write", "fsync", "close", "rename", "mkdir", "unlink",
                         "rmdir", "fchmod", "readdir", "thread"})
    for (long at = 1; at <= calls[op]; at++)
      for (const char *mode : {"once", "kill"}) failures += check(op, at, mode);
  EXPECT_EQ(failures, "");
}

}  // namespace
