// The fault injection library fails exactly the chosen call.

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace {

// Preloads the fault library and has it fail the third write with ENOSPC in the given mode,
// recording call counts in the file at `counts`.
std::map<std::string, std::string> fault_env(const std::string &mode, const std::string &counts) {
  return {{"LD_PRELOAD", bin_path("../lib/libtqfault.so")},
          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
          {"TQFAULT_OP", "write"},
          {"TQFAULT_AT", "3"},
          {"TQFAULT_ERRNO", "ENOSPC"},
          {"TQFAULT_MODE", mode},
          {"TQFAULT_COUNTS", counts}};
}

TEST(FaultInject, FailsTheChosenCall) {
  TempDir tmp;
  struct Case {
    const char *mode;
    const char *output;
    int status;
  };
  const char kSpace[] = "No space left on device";
  // With the third write armed, "once" fails only that write, "always" fails every later one too,
  // and "kill" ends the probe there: two lines print and the status is 137 (128 plus signal 9).
  for (Case c :
       {Case{"once", nullptr, 0}, Case{"always", nullptr, 0}, Case{"kill", "1 ok\n2 ok\n", 137}}) {
    RunResult r =
        run_program({bin_path("fault_probe"), tmp / "out"}, fault_env(c.mode, tmp / "counts"));
    EXPECT_EQ(r.status, c.status) << c.mode;
    std::string want =
        c.output ? c.output
        : std::string(c.mode) == "once"
            ? std::string("1 ok\n2 ok\n3 ") + kSpace + "\n4 ok\n5 ok\n"
            : std::string("1 ok\n2 ok\n3 ") + kSpace + "\n4 " + kSpace + "\n5 " + kSpace + "\n";
    EXPECT_EQ(r.output, want) << c.mode;
  }
  EXPECT_NE(read_file(tmp / "counts").find("write 5\n"), std::string::npos);
}

}  // namespace
