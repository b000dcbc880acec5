// Every file call of a change to the preference store, failed or ended by a
// kill in turn: the store stays the old one or becomes the new one, and the
// next change goes through.

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "tests/test_util.h"

namespace {

const char kDomain[] = "com.example.prefs";

// Each change runs in a separate driver process with HOME set to a temporary folder; SetUp points
// this process there too, so it reads the store the driver left.
class PreferenceFaults : public testing::Test {
 protected:
  void SetUp() override { setenv("HOME", tmp.path().c_str(), 1); }

  // Builds the driver's environment: the preloaded fault library gets the file call to fail, which
  // occurrence of it, whether to fail once or kill, and the errno; counts is the file that
  // fault_counts reads back.
  std::map<std::string, std::string> env(const std::string &op, long at, const std::string &mode,
                                         const std::string &err) {
    return {{"HOME", tmp.path()},
            {"LD_PRELOAD", bin_path("../lib/libtqfault.so")},
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
            {"TQFAULT_OP", op},
            {"TQFAULT_AT", std::to_string(at)},
            {"TQFAULT_ERRNO", err},
            {"TQFAULT_MODE", mode},
            {"TQFAULT_COUNTS", counts}};
  }
  // A store with the choice "a" at "old" and another choice beside it.
  void old_store() {
    // Deleting the whole Library folder makes each run start from a store holding only these two
    // choices.
    remove_tree(tmp / "Library");
    ASSERT_TRUE(preference_set_string(kDomain, "a", "old"));
    ASSERT_TRUE(preference_set_string(kDomain, "b", "kept"));
  }
  RunResult change(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &e) {
    std::vector<std::string> argv{bin_path("pref_fault_driver")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, e);
  }

  TempDir tmp, out;
  std::string counts = out / "counts";
};

TEST_F(PreferenceFaults, TheStoreIsOldOrNewWhateverCallFails) {
  struct Change {
    std::vector<std::string> args;
    const char *now;  // the value of "a" once the change is made; "" for none
  };
  std::string failures;
  for (const Change &c :
       {Change{{"set", kDomain, "a", "new"}, "new"}, Change{{"remove", kDomain, "a"}, ""}}) {
    old_store();
    // With op "none" nothing fails, so this run only records how many calls of each kind a change
    // makes; those numbers bound the loop below.
    RunResult counted = change(c.args, env("none", 0, "once", "EIO"));
    ASSERT_EQ(counted.status, 0) << counted.output;
    std::map<std::string, long> calls = fault_counts(counts);
    SCOPED_TRACE(c.args[0] + ": the calls of a change:\n" + read_file(counts));
    for (const char *op :
         {"open", "read", "write", "fsync", "close", "rename", "unlink", "fchmod", "mkdir"})
      for (long at = 1; at <= calls[op]; at++)
        for (const char *mode : {"once", "kill"})
          for (const char *err : {"EIO", "ENOSPC", "EACCES"}) {
            // A kill ends the process, so its errno cannot matter and only EIO is run.
            if (std::string(mode) == "kill" && std::string(err) != "EIO") continue;
            old_store();
            RunResult r = change(c.args, env(op, at, mode, err));
            std::string what = c.args[0] + " " + op + " #" + std::to_string(at) + " " + mode + " " +
                               err + " (" + r.output + "): ";
            Pref a = preference_get(kDomain, "a");
            Pref b = preference_get(kDomain, "b");
            std::string now = a.type == PrefType::string ? a.text : "";
            if (b.type != PrefType::string || b.text != "kept")
              failures += what + "the other choice is lost\n";
            // For remove, c.now is "", the same as a missing key, so "a" must be "old" or gone.
            if (now != "old" && now != c.now) failures += what + "\"a\" is \"" + now + "\"\n";
            // Output such as "set=1 errno=0" reports the change as made, and then the new value
            // must be in the store.
            if (r.output.find("=1 ") != std::string::npos && now != c.now)
              failures += what + "reported as made, but \"a\" is \"" + now + "\"\n";
            // This run has no fault library, so it shows whether the failed run left anything
            // behind that blocks later changes.
            RunResult next = change({"set", kDomain, "a", "next"}, {{"HOME", tmp.path()}});
            if (next.output != "set=1 errno=0\n" || preference_get(kDomain, "a").text != "next")
              failures += what + "the next change failed: " + next.output + "\n";
          }
  }
  // All failures are gathered into one string, so a single message lists every failing case.
  EXPECT_EQ(failures, "");
}

}  // namespace
