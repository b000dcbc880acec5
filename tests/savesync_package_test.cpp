// A game host links the installed library in one line: through the CMake
// package and through pkg-config; one written in C may bring a file front
// of its own, and a host may itself be a shared library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "savesync_fixture.h"

namespace {

class PackageTest : public TempDirTest {
 protected:
  // Runs a shell command with its output in a log; true on exit status 0.
  bool sh(const std::string &cmd) {
    std::string log = path("log");
    int r = std::system((cmd + " >" + log + " 2>&1").c_str());
    if (r != 0) ADD_FAILURE() << cmd << "\n" << read_file(log);
    return r == 0;
  }
  std::string install() {
    std::string prefix = path("prefix");
    EXPECT_TRUE(sh(std::string(TQ_CMAKE) + " --install " + TQ_BUILD_TREE + " --prefix " + prefix +
                   " --component tqsavesync"));
    return prefix;
  }
  // Runs a built host on a small save and checks what it prints.
  void check_host(const std::string &host) {
    write_file(path("save/slot1"), "progress");
    ASSERT_TRUE(sh(host + " " + path("save") + " " + path("p.tqsync")));
    std::string out = read_file(path("log"));
    EXPECT_EQ(out.size(), 32u + std::string(" TINY 1 0\n").size()) << out;
    EXPECT_NE(out.find(" TINY 1 0\n"), std::string::npos) << out;
  }
  // Runs the host with its own file front as the game and then as the
  // launcher's send after it, on a save of its own and a cloud folder of its
  // own; only that front touches the cloud folder.
  void check_front_host(const std::string &host, const std::string &dir) {
    std::string save = dir + "/save", cloud = dir + "/cloud";
    write_file(save + "/slot1", "progress");
    fs::create_directories(cloud);
    auto run = [&](const std::string &mode) {
      std::string out = dir + "/out";
      // Its standard error (the synchroniser's lines) goes into the log.
      EXPECT_TRUE(
          sh("(TQ_SAVE_SYNC=" + cloud + " " + host + " " + mode + " " + save + " >" + out + ")"));
      return read_file(out);
    };
    EXPECT_EQ(run("play"),
              "flush before the start 1\n"
              "flush 1\n"
              "stores 1 fetched 1 cloned 1\n");
    EXPECT_EQ(tree_of(cloud), (std::vector<std::string>{"TINY", "TINY/save.tqsync"}));
    std::string sent = read_file(cloud + "/TINY/save.tqsync");
    // Nothing committed since: nothing to send.
    EXPECT_EQ(run("exit"),
              "after exit without a title 1\n"
              "after exit 1\n"
              "stores 0 fetched 0 cloned 1\n");
    write_file(save + "/slot2", "more progress");
    EXPECT_EQ(run("exit"),
              "after exit without a title 1\n"
              "after exit 1\n"
              "stores 1 fetched 1 cloned 1\n");
    EXPECT_EQ(tree_of(cloud), (std::vector<std::string>{"TINY", "TINY/save.tqsync"}));
    EXPECT_NE(read_file(cloud + "/TINY/save.tqsync"), sent);
  }
};

TEST_F(PackageTest, HostBuiltWithFindPackage) {
  std::string prefix = install();
  EXPECT_TRUE(fs::exists(prefix + "/include/tq/host/save_sync.h"));
  std::string src = std::string(TQ_SOURCE_DIR) + "/tests/savesync_package";
  std::string flags = TQ_EXTRA_FLAGS;
  ASSERT_TRUE(sh(std::string(TQ_CMAKE) + " -S " + src + " -B " + path("b") + " -G Ninja" +
                 " -DCMAKE_C_COMPILER=" + TQ_C_COMPILER + " -DCMAKE_PREFIX_PATH=" + prefix +
                 " \"-DCMAKE_C_FLAGS=" + flags + "\" \"-DCMAKE_EXE_LINKER_FLAGS=" + flags + "\""));
  ASSERT_TRUE(sh(std::string(TQ_CMAKE) + " --build " + path("b")));
  check_host(path("b/tiny_host"));
  check_host(path("b/module_host"));
  check_front_host(path("b/front_host"), path("front"));
}

TEST_F(PackageTest, HostBuiltWithPkgConfig) {
  std::string prefix = install();
  std::string pc = "PKG_CONFIG_PATH=$(dirname $(find " + prefix + " -name tqsavesync.pc)) ";
  for (const char *host : {"host", "front_host"}) {
    ASSERT_TRUE(sh(pc + "sh -c '" + TQ_C_COMPILER + " -std=c99 -Wall -Wextra -pedantic -Werror " +
                   TQ_EXTRA_FLAGS + " " + TQ_SOURCE_DIR + "/tests/savesync_package/" + host +
                   ".c -o " + path(host) + " $(pkg-config --cflags --libs tqsavesync)'"));
  }
  check_host(path("host"));
  check_front_host(path("front_host"), path("front"));
}

// A host that reconciles, commits and flushes in a constructor, before
// main and before the library's own initialisers may have run, gets its
// save into the cloud like any other host.
TEST_F(PackageTest, HostStartingBeforeMain) {
  std::string prefix = install();
  std::string pc = "PKG_CONFIG_PATH=$(dirname $(find " + prefix + " -name tqsavesync.pc)) ";
  ASSERT_TRUE(sh(pc + "sh -c '" + TQ_C_COMPILER + " -std=c99 -Wall -Wextra -pedantic -Werror " +
                 TQ_EXTRA_FLAGS + " " + TQ_SOURCE_DIR + "/tests/savesync_package/early_host.c -o " +
                 path("early_host") + " $(pkg-config --cflags --libs tqsavesync)'"));
  std::string save = path("save"), cloud = path("cloud");
  write_file(save + "/slot1", "progress");
  fs::create_directories(cloud);
  std::string out = path("out");
  ASSERT_TRUE(sh("(EARLY_HOST_SAVE=" + save + " TQ_SAVE_SYNC=" + cloud + " " + path("early_host") +
                 " >" + out + ")"));
  EXPECT_EQ(read_file(out), "flush before main 1\nflush 1\n");
  EXPECT_EQ(tree_of(cloud), (std::vector<std::string>{"TINY", "TINY/save.tqsync"}));
}

// A save folder named relative to the working folder at the start stays
// that folder when the host later changes its working folder: what the host
// commits there reaches the cloud, and nothing is made in the new folder.
TEST_F(PackageTest, HostChangingItsWorkingFolder) {
  std::string prefix = install();
  std::string pc = "PKG_CONFIG_PATH=$(dirname $(find " + prefix + " -name tqsavesync.pc)) ";
  std::string host = path("moving_host");
  ASSERT_TRUE(sh(pc + "sh -c '" + TQ_C_COMPILER + " -std=c99 -Wall -Wextra -pedantic -Werror " +
                 TQ_EXTRA_FLAGS + " " + TQ_SOURCE_DIR +
                 "/tests/savesync_package/moving_host.c -o " + host +
                 " $(pkg-config --cflags --libs tqsavesync)'"));
  std::string game = path("game"), elsewhere = path("elsewhere"), cloud = path("cloud");
  fs::create_directories(game + "/save");
  fs::create_directories(elsewhere);
  fs::create_directories(cloud);
  std::string out = path("out");
  ASSERT_TRUE(
      sh("(TQ_SAVE_SYNC=" + cloud + " " + host + " " + game + " " + elsewhere + " >" + out + ")"));
  EXPECT_EQ(read_file(out), "flush 1\n");
  EXPECT_EQ(tree_of(cloud), (std::vector<std::string>{"TINY", "TINY/save.tqsync"}));
  EXPECT_EQ(tree_of(elsewhere), std::vector<std::string>{});
}

}  // namespace
