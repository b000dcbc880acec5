// The tqsync command-line tool, run as a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "savesync_fixture.h"
#include "tq/host/save_sync.h"

namespace {

struct Result {
  int code = -1;
  std::string out, err;
};

class TqsyncTest : public TempDirTest {
 protected:
  // Standard output goes to a file that is read back, or to `stdout_to`
  // (then Result::out stays empty). The tool runs in `cwd` when one is given.
  Result run(std::vector<std::string> args, const std::string &stdout_to = "",
             const std::string &cwd = "") {
    std::string tool = std::string(TQ_BIN_DIR) + "/tqsync";
    args.insert(args.begin(), tool);
    std::string out = stdout_to.empty() ? path("stdout") : stdout_to, err = path("stderr");
    pid_t pid = fork();
    if (pid == 0) {
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(tool.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = stdout_to.empty() ? read_file(out) : "";
    r.err = read_file(err);
    return r;
  }
  void make_save() {
    write_file(path("s/a/data"), "data");
    write_file(path("s_device/state"), "state");
    set_mtime(path("s/a/data"), 1700000000);
    set_mtime(path("s_device/state"), 1700000100);
  }
};

TEST_F(TqsyncTest, PackVerifyUnpackAndScanAgree) {
  make_save();
  Result pack = run({"pack", path("s"), "abc", path("p.tqsync"), "--json"});
  ASSERT_EQ(pack.code, 0) << pack.err;
  auto packed = nlohmann::json::parse(pack.out);
  EXPECT_EQ(packed["title"], "ABC");
  EXPECT_EQ(packed["files"], 2);
  EXPECT_EQ(packed["saved"], 1700000100);
  EXPECT_EQ(packed["hash"].get<std::string>().size(), 32u);
  EXPECT_TRUE(packed.contains("device"));

  Result verify = run({"verify", path("p.tqsync"), "--json"});
  ASSERT_EQ(verify.code, 0) << verify.err;
  auto verified = nlohmann::json::parse(verify.out);
  EXPECT_EQ(verified["ok"], true);
  EXPECT_EQ(verified["hash"], packed["hash"]);
  EXPECT_EQ(verified["device"], packed["device"]);

  // "s/" is the same save as "s", its second folder s_device.
  for (const std::string &save : {path("s"), path("s") + "/"}) {
    Result scan = run({"scan", save, "--json"});
    ASSERT_EQ(scan.code, 0) << save;
    EXPECT_EQ(nlohmann::json::parse(scan.out)["hash"], packed["hash"]) << save;
    EXPECT_EQ(nlohmann::json::parse(scan.out)["files"], 2) << save;
  }
  Result slash = run({"pack", path("s") + "/", "abc", path("p2.tqsync"), "--json"});
  ASSERT_EQ(slash.code, 0) << slash.err;
  EXPECT_EQ(nlohmann::json::parse(slash.out)["hash"], packed["hash"]);

  Result unpack = run({"unpack", path("p.tqsync"), path("out/new"), "--json"});
  ASSERT_EQ(unpack.code, 0) << unpack.err;
  EXPECT_EQ(read_file(path("out/new/save/a/data")), "data");
  EXPECT_EQ(read_file(path("out/new/save_device/state")), "state");
}

// A save folder named by a path that ends in "." or ".." ("s/.", "s/a/..",
// or "." from inside it) is that folder: its second folder and its base file
// lie beside it, not inside it or beside its parent.
TEST_F(TqsyncTest, ASaveNamedThroughDotOrDotDotIsTheSameSave) {
  make_save();
  const std::string base(32, 'c');
  write_file(path("s.sync"), "# comment\nbase\t" + base + "\n");
  Result whole = run({"scan", path("s"), "--json"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  const auto hash = nlohmann::json::parse(whole.out)["hash"];
  const struct {
    std::string save, cwd;
  } cases[] = {
      {path("s/."), ""}, {path("s/./"), ""},  {path("s/a/.."), ""},
      {".", path("s")},  {"..", path("s/a")},
  };
  for (const auto &c : cases) {
    const std::string shown = c.save + " in " + c.cwd;
    Result scan = run({"scan", c.save, "--json"}, "", c.cwd);
    ASSERT_EQ(scan.code, 0) << shown << ": " << scan.err;
    EXPECT_EQ(nlohmann::json::parse(scan.out)["hash"], hash) << shown;
    Result pack = run({"pack", c.save, "t", path("p.tqsync"), "--json"}, "", c.cwd);
    ASSERT_EQ(pack.code, 0) << shown << ": " << pack.err;
    EXPECT_EQ(nlohmann::json::parse(pack.out)["files"], 2) << shown;
    EXPECT_EQ(nlohmann::json::parse(pack.out)["hash"], hash) << shown;
    EXPECT_EQ(run({"base", c.save}, "", c.cwd).out, base + "\n") << shown;
  }
  EXPECT_EQ(tree_of(path("s")), (std::vector<std::string>{"a", "a/data"}));
}

TEST_F(TqsyncTest, FailuresAndUsageErrors) {
  make_save();
  write_file(path("bad.tqsync"), "TQSYNC1\nnot a pack");
  ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {{"verify", path("bad.tqsync")},
       1,
       "tqsync: cannot verify " + path("bad.tqsync") + ": the pack is damaged\n"},
      {{"verify", path("none.tqsync")},
       1,
       "tqsync: cannot verify " + path("none.tqsync") + ": No such file or directory\n"},
      {{"unpack", path("bad.tqsync"), path("d")}, 1, "tqsync: cannot unpack"},
      {{"pack", path("s"), "t", path("no/such/dir/p")},
       1,
       "tqsync: cannot pack " + path("s") + " into"},
      // A save that is not a folder, or not there at all (a path mistyped,
      // the arguments in another order), is no save to read or pack.
      {{"scan", path("bad.tqsync")},
       1,
       "tqsync: cannot scan " + path("bad.tqsync") + ": Not a directory\n"},
      {{"pack", path("bad.tqsync"), "t", path("p")},
       1,
       "tqsync: cannot pack " + path("bad.tqsync") + ": Not a directory\n"},
      {{"pack", "0100ABC00000TQ00", path("s"), path("p")},
       1,
       "tqsync: cannot pack 0100ABC00000TQ00: No such file or directory\n"},
      // A save that is there but cannot be looked at is not called missing.
      {{"pack", path("loop"), "t", path("p")},
       1,
       "tqsync: cannot pack " + path("loop") + ": Too many levels of symbolic links\n"},
      {{"base", path("bad.tqsync")},
       1,
       "tqsync: cannot read the base of " + path("bad.tqsync") + ": Not a directory\n"},
      {{"verify"}, 2, "usage: tqsync verify PACK"},
      {{"frobnicate"}, 2, "tqsync: unknown command frobnicate"},
      {{"scan", path("s"), "--bogus"}, 2, "tqsync: unknown option"},
      {{}, 2, "tqsync: no command"},
      {{"decide", "xyz", "", "", "1", "2"}, 2, "tqsync: decide: a hash is"},
      {{"decide", "", "", "", "soon", "2"}, 2, "tqsync: decide: a saved time"},
  };
  for (const Case &c : cases) {
    Result r = run(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << shown;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << shown;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
  }
  EXPECT_NE(access(path("p").c_str(), F_OK), 0) << "a refused pack was written";
  Result v = run({"verify", path("bad.tqsync"), "--json"});
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(nlohmann::json::parse(v.out)["ok"], false);
}

// A pack found damaged while it is unpacked leaves nothing of it in the
// destination, and a destination that holds something is not used.
TEST_F(TqsyncTest, UnpackLeavesNothingOfADamagedPack) {
  write_file(path("s/a"), std::string(4096, 'a'));
  write_file(path("s/b"), std::string(4096, 'b'));
  ASSERT_EQ(run({"pack", path("s"), "abc", path("p.tqsync")}).code, 0);
  std::string pack = read_file(path("p.tqsync"));
  pack[pack.size() - 200] ^= 1;  // a byte of the last file's data
  write_file(path("bad.tqsync"), pack);

  Result fresh = run({"unpack", path("bad.tqsync"), path("new")});
  EXPECT_EQ(fresh.code, 1);
  EXPECT_EQ(fresh.err, "tqsync: cannot unpack " + path("bad.tqsync") + ": the pack is damaged\n");
  EXPECT_FALSE(fs::exists(path("new")));
  EXPECT_EQ(run({"unpack", path("bad.tqsync"), path("deep/er/new")}).code, 1);
  EXPECT_FALSE(fs::exists(path("deep")));
  // A new folder named through one made on the way: "made/../odd" is "odd".
  EXPECT_EQ(run({"unpack", path("bad.tqsync"), path("made/../odd")}).code, 1);
  EXPECT_FALSE(fs::exists(path("odd")));
  EXPECT_FALSE(fs::exists(path("made")));

  fs::create_directories(path("empty"));
  EXPECT_EQ(run({"unpack", path("bad.tqsync"), path("empty")}).code, 1);
  EXPECT_EQ(tree_of(path("empty")), std::vector<std::string>{});

  write_file(path("full/mine"), "mine");
  Result full = run({"unpack", path("p.tqsync"), path("full")});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "tqsync: cannot unpack into " + path("full") + ": Directory not empty\n");
  EXPECT_EQ(tree_of(path("full")), std::vector<std::string>{"mine"});

  // Through a ".." after a folder that is not there yet, DEST may name one
  // that is: it is judged as it is, so a folder that holds something is
  // neither unpacked into nor removed, and the folder made on the way goes.
  for (const char *dest : {"made/../full", "made/.."}) {
    for (const char *given : {"bad.tqsync", "p.tqsync"}) {
      Result r = run({"unpack", path(given), path(dest)});
      EXPECT_EQ(r.code, 1) << dest << " " << given;
      EXPECT_EQ(r.err, "tqsync: cannot unpack into " + path(dest) + ": Directory not empty\n");
      EXPECT_FALSE(fs::exists(path("made"))) << dest << " " << given;
      EXPECT_EQ(tree_of(path("full")), std::vector<std::string>{"mine"}) << dest << " " << given;
      EXPECT_TRUE(fs::exists(path("s/a")) && fs::exists(path("bad.tqsync")))
          << dest << " " << given;
      EXPECT_FALSE(fs::exists(path("save"))) << dest << " " << given;
    }
  }
}

// An output inside the save would be packed into itself or replace one of
// the save's files; one that is no regular file would be replaced, not
// written to. Each is refused and leaves everything as it was.
TEST_F(TqsyncTest, PackRefusesAnOutputItWouldDamage) {
  make_save();
  const std::vector<std::string> save = tree_of(path("s")), device = tree_of(path("s_device"));
  fs::create_directory_symlink(path("s"), path("to_s"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  write_file(path("mine"), "mine");
  fs::create_symlink(path("mine"), path("link"));
  fs::create_directories(path("folder"));
  const std::string inside = "it lies inside what is being packed";
  const struct {
    std::string out, why;
  } cases[] = {
      {path("s/p.tqsync"), inside},           {path("s/a/data"), inside},
      {path("s_device/p.tqsync"), inside},    {path("to_s/a/p.tqsync"), inside},
      {path("fifo"), "not a regular file"},   {path("link"), "not a regular file"},
      {path("folder"), "not a regular file"},
  };
  for (const auto &c : cases) {
    Result r = run({"pack", path("s"), "t", c.out});
    EXPECT_EQ(r.code, 1) << c.out;
    EXPECT_EQ(r.err, "tqsync: cannot pack into " + c.out + ": " + c.why + "\n");
  }
  EXPECT_EQ(tree_of(path("s")), save);
  EXPECT_EQ(tree_of(path("s_device")), device);
  EXPECT_EQ(read_file(path("s/a/data")), "data");
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read_file(path("mine")), "mine");
  EXPECT_EQ(run({"pack", path("s"), "t", path("s_other.tqsync")}).code, 0);
}

// A result that cannot reach standard output (a full disk) is a failure.
TEST_F(TqsyncTest, OutputThatCannotBeWrittenIsAFailure) {
  make_save();
  ASSERT_EQ(run({"pack", path("s"), "t", path("p.tqsync")}).code, 0);
  const std::string a(32, 'a'), b(32, 'b');
  const std::vector<std::vector<std::string>> cases = {
      {"scan", path("s"), "--json"},
      {"verify", path("p.tqsync")},
      {"base", path("s")},
      {"decide", a, "", b, "1", "2", "--json"},
      {"--help"},
  };
  for (const auto &args : cases) {
    Result r = run(args, "/dev/full");
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "tqsync: cannot write the output: No space left on device\n") << args[0];
  }
}

// A base file that is there but cannot be read is a failure, not "no
// base": the player would be told that nothing was ever in step.
TEST_F(TqsyncTest, BaseThatCannotBeReadIsAFailure) {
  write_file(path("s.sync"), "# comment\nbase\t" + std::string(32, 'a') + "\n");
  ASSERT_EQ(chmod(path("s.sync").c_str(), 0), 0);
  // The child that gives up root leaves what the tool did in a file.
  int ran = as_user([&] {
    Result r = run({"base", path("s")});
    write_file(path("result"), std::to_string(r.code) + "\n" + r.out + "|" + r.err);
    return 0;
  });
  ASSERT_EQ(ran, 0) << "cannot run as an ordinary user";
  EXPECT_EQ(read_file(path("result")),
            "1\n|tqsync: cannot read the base of " + path("s") + ": Permission denied\n");
}

// Something in the base file's place that is not a file the tool can read
// (a folder, a FIFO, a path too long for the base reader) is no more "no
// base" than a file it may not read.
TEST_F(TqsyncTest, BaseThatIsNoReadableFileIsAFailure) {
  const std::string base = "# comment\nbase\t" + std::string(32, 'a') + "\n";
  fs::create_directories(path("folder.sync"));
  ASSERT_EQ(mkfifo(path("fifo.sync").c_str(), 0644), 0);
  // A save path of 1020 bytes: its base file's path is 1025 bytes long.
  std::string deep = path("");
  while (deep.size() < 1020 - 101) deep += std::string(100, 'd') + "/";
  deep += std::string(1020 - deep.size(), 'e');
  ASSERT_EQ(deep.size(), 1020u);
  fs::create_directories(fs::path(deep).parent_path());
  write_file(deep + ".sync", base);
  for (const std::string &save : {path("folder"), path("fifo"), deep}) {
    Result r = run({"base", save, "--json"});
    EXPECT_EQ(r.code, 1) << save << ": " << r.out;
    EXPECT_EQ(r.out, "") << save;
    EXPECT_EQ(r.err.rfind("tqsync: cannot read the base of " + save + ": ", 0), 0u) << r.err;
  }
}

// The title and device model come from the pack, which may come from
// anywhere: printed as text, a control byte in them is shown as "?", so
// that they can neither add a line of their own nor reach the terminal.
TEST_F(TqsyncTest, ControlBytesFromAPackArePrintedAsQuestionMarks) {
  make_save();
  ASSERT_EQ(run({"pack", path("s"), "x\nok      yes\x1b[2J\x7f", path("p.tqsync")}).code, 0);
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"verify", path("p.tqsync")}, {"unpack", path("p.tqsync"), path("d")}}) {
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), args[0] == "verify" ? 6 : 5)
        << args[0] << ": " << r.out;
    EXPECT_NE(r.out.find("title   X?OK      YES?[2J?\n"), std::string::npos) << r.out;
  }
  Result json = run({"verify", path("p.tqsync"), "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["title"], "X\nOK      YES\x1b[2J\x7f");
}

TEST_F(TqsyncTest, BaseDecideAndHelp) {
  const std::string a(32, 'a'), b(32, 'b');
  write_file(path("s.sync"), "# comment\nbase\t" + a + "\n");
  EXPECT_EQ(run({"base", path("s")}).out, a + "\n");
  EXPECT_EQ(run({"base", path("none")}).out, "\n");
  EXPECT_EQ(run({"decide", a, a, b, "9", "5"}).out, "outcome 1 (bring-in)\nboth_changed 0\n");
  Result ask = run({"decide", a, "", b, "9", "5", "--ask", "--json"});
  EXPECT_EQ(nlohmann::json::parse(ask.out)["outcome"], SS_UNDECIDED);
  EXPECT_EQ(nlohmann::json::parse(ask.out)["both_changed"], 1);
  for (const char *cmd : {"scan", "pack", "verify", "unpack", "base", "decide"}) {
    Result h = run({cmd, "--help"});
    EXPECT_EQ(h.code, 0) << cmd;
    EXPECT_NE(h.out.find(std::string("tqsync ") + cmd), std::string::npos) << cmd;
  }
  for (const char *help : {"--help", "-h", "help"}) {
    Result r = run({help});
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_EQ(r.out.rfind("usage: tqsync COMMAND", 0), 0u) << help;
  }
}

}  // namespace
