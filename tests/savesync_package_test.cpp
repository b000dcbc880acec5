// A game host links the installed library in one line: through the CMake
// package and through pkg-config.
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
}

TEST_F(PackageTest, HostBuiltWithPkgConfig) {
  std::string prefix = install();
  std::string pc = "PKG_CONFIG_PATH=$(dirname $(find " + prefix + " -name tqsavesync.pc)) ";
  ASSERT_TRUE(sh(pc + "sh -c '" + TQ_C_COMPILER + " " + TQ_EXTRA_FLAGS + " " + TQ_SOURCE_DIR +
                 "/tests/savesync_package/host.c -o " + path("host") +
                 " $(pkg-config --cflags --libs tqsavesync)'"));
  check_host(path("host"));
}

}  // namespace
