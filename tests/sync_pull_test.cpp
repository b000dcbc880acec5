// Bringing the cloud's save in: both roots swapped in, this device's save
// kept, and every failure, even one after a folder was swapped, leaving
// this device's save whole in place.
#include "tq/host/sync_pull.h"

#include <gtest/gtest.h>

#include "sync_test_util.h"

namespace {

class PullTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    save_ = path("title/save");
    pack_ = path("cloud.tqsync");
  }
  void use(const save_files &device, const save_files &cloud) {
    put_save(save_, device);
    make_pack(path("scratch/save"), cloud, "0100TEST", pack_);
  }
  int pull(char backup[1024]) {
    ss_info info;
    return savesync::pull(save_.c_str(), pack_.c_str(), &info, backup);
  }
  // Runs the pull in a process of its own with a fault armed.
  proc_result pull_with(const std::string &op, int at, const std::string &mode,
                        const std::string &err = "EIO") {
    return pull_with_fault(save_, pack_, op, at, mode, err);
  }
  // Runs the next start's clearing of the staging folder in a process of
  // its own with a fault armed.
  proc_result clear_with(const std::string &op, int at, const std::string &mode) {
    return run_env({bin("sync_driver"), "clear", save_, "-"},
                   {{"LD_PRELOAD", fault_lib()},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
                    {"TQFAULT_OP", op},
                    {"TQFAULT_AT", std::to_string(at)},
                    {"TQFAULT_ERRNO", "EIO"},
                    {"TQFAULT_MODE", mode}});
  }
  // Nothing of the pull is left in the staging folder.
  void expect_no_staging_left() {
    EXPECT_FALSE(fs::exists(save_ + ".sync-tmp/in"));
    EXPECT_FALSE(fs::exists(save_ + ".sync-tmp/in.journal"));
  }

  // Ten backups of the kind, older than any a test makes, oldest first.
  std::vector<std::string> ten_older_backups(const std::string &kind) {
    std::vector<std::string> older;
    for (int i = 0; i < 10; ++i) {
      older.push_back(save_ + "-backups/2020-01-01 10.00." + std::to_string(10 + i) + " " + kind);
      write_file(older.back() + "/save/slot", "kept " + std::to_string(i));
    }
    return older;
  }

  std::string save_, pack_;
  const save_files old_ = {
      {"save/slot", "old"}, {"save/sub/deep", "old deep"}, {"save_device/state", "old state"}};
  const save_files new_ = {
      {"save/slot", "new"}, {"save/other", "other"}, {"save_device/state", "new state"}};
};

TEST_F(PullTest, SwapsBothRootsInAndKeepsThisDevicesSaveInALocalBackup) {
  use(old_, new_);
  char backup[1024];
  ASSERT_EQ(pull(backup), 0);
  EXPECT_EQ(files_of(save_), new_);
  ASSERT_EQ(backups_of(save_, "local"), std::vector<std::string>{backup});
  EXPECT_EQ(files_of(std::string(backup) + "/save"), old_);
  expect_no_staging_left();
}

TEST_F(PullTest, RootsPresentOnOneSideOnly) {
  struct Case {
    const char *name;
    save_files device, cloud;
    save_files kept;  // what the local backup holds; empty: no backup
  };
  const Case cases[] = {
      {"the cloud has only save_device: S stays, empty",
       {{"save/slot", "mine"}},
       {{"save_device/state", "theirs"}},
       {{"save/slot", "mine"}}},
      {"the cloud has no save_device: S_device goes into the backup",
       {{"save/slot", "mine"}, {"save_device/state", "mine"}},
       {{"save/slot", "theirs"}},
       {{"save/slot", "mine"}, {"save_device/state", "mine"}}},
      {"no save here: no backup", {}, {{"save/slot", "theirs"}}, {}},
      {"only .DS_Store here: no backup",
       {{"save/.DS_Store", "finder"}},
       {{"save/slot", "theirs"}},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(save_ + "-backups");
    use(c.device, c.cloud);
    char backup[1024];
    ASSERT_EQ(pull(backup), 0);
    EXPECT_EQ(files_of(save_), c.cloud);
    EXPECT_TRUE(fs::is_directory(save_)) << "the save folder always exists";
    EXPECT_EQ(fs::exists(save_ + "_device"), c.cloud.count("save_device/state") == 1);
    if (c.kept.empty()) {
      EXPECT_STREQ(backup, "");
      EXPECT_TRUE(backups_of(save_, "local").empty());
    } else {
      EXPECT_EQ(files_of(std::string(backup) + "/save"), c.kept);
    }
    expect_no_staging_left();
  }
}

TEST_F(PullTest, DamagedPackChangesNothing) {
  use(old_, new_);
  std::string bytes = read_file(pack_);
  bytes[bytes.size() - 12] ^= 1;
  write_file(pack_, bytes);
  char backup[1024];
  EXPECT_EQ(pull(backup), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(files_of(save_), old_);
  EXPECT_TRUE(backups_of(save_, "local").empty());
  expect_no_staging_left();
}

// A failure at any step leaves this device's save whole in place, the
// cloud's copy gone, and no backup that the failed pull made.
TEST_F(PullTest, FailureAtAnyStepPutsThisDevicesSaveBack) {
  struct Case {
    const char *op;
    int at;
    const char *err;
    const char *why;
  };
  const Case cases[] = {
      {"renameat2", 1, "EINVAL", "the file system cannot swap folders"},
      {"renameat2", 2, "EIO", "after the first root was swapped"},
      {"rename", 2, "EIO", "moving the first swapped-out root into the backup"},
      {"rename", 3, "EIO", "after the first root went into the backup"},
      {"unlink", 1, "EIO", "removing the journal"},
      {"rename", 1, "EIO", "publishing the journal"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.at) + ": " + c.why);
    fs::remove_all(save_ + "-backups");
    use(old_, new_);
    proc_result r = pull_with(c.op, c.at, "once", c.err);
    EXPECT_EQ(r.out.rfind("pull=-1 ", 0), 0u) << r.out;
    EXPECT_EQ(files_of(save_), old_);
    EXPECT_TRUE(backups_of(save_, "local").empty());
    expect_no_staging_left();
  }
}

// A pull that fails keeps no backup of its own, so it must not push an
// older one out either: the ten "local" backups present all stay until a
// pull keeps this device's save.
TEST_F(PullTest, AFailedPullPrunesNoOlderBackup) {
  std::vector<std::string> older = ten_older_backups("local");
  use(old_, new_);
  proc_result r = pull_with("renameat2", 1, "once", "EINVAL");
  EXPECT_EQ(r.out.rfind("pull=-1 ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
  EXPECT_EQ(files_of(save_), old_);
  EXPECT_EQ(backups_of(save_, "local"), older);
  expect_no_staging_left();

  char backup[1024];
  ASSERT_EQ(pull(backup), 0);
  older.erase(older.begin());
  older.push_back(backup);
  EXPECT_EQ(backups_of(save_, "local"), older);
}

// A process that died part-way through a pull leaves its journal; the next
// start's clearing of the staging folder puts this device's save back and
// keeps the cloud's copy in a "cloud" backup.
TEST_F(PullTest, ThePullOfADeadProcessIsUndoneBeforeTheStagingFolderGoes) {
  struct Case {
    const char *op;
    int at;
  };
  for (Case c : {Case{"renameat2", 2}, Case{"rename", 3}, Case{"unlink", 1}}) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.at));
    fs::remove_all(save_ + "-backups");
    use(old_, new_);
    EXPECT_EQ(pull_with(c.op, c.at, "kill").status, 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(save_ + ".sync-tmp/in.journal"));
    char kept[1024];
    ASSERT_EQ(savesync::clear_staging(save_.c_str(), kept), 0);
    EXPECT_EQ(files_of(save_), old_);
    EXPECT_FALSE(fs::exists(save_ + ".sync-tmp"));
    EXPECT_TRUE(backups_of(save_, "local").empty());
    ASSERT_EQ(backups_of(save_, "cloud"), std::vector<std::string>{kept});
    EXPECT_EQ(files_of(std::string(kept) + "/save"), new_);
  }
}

// When neither the second swap nor the way back works, the session plays
// on with the cloud's "save" beside this device's "save_device". The next
// start puts this device's save back and keeps what was played.
TEST_F(PullTest, WhatWasPlayedOnAPullThatCouldNotBeUndoneOutlivesTheNextStart) {
  use(old_, new_);
  proc_result r = pull_with("renameat2", 2, "always");
  ASSERT_EQ(r.out.rfind("pull=-2 ", 0), 0u) << r.out;
  EXPECT_EQ(read_file(save_ + "/slot"), "new");
  EXPECT_EQ(read_file(save_ + "_device/state"), "old state");
  write_file(save_ + "/slot", "played on");

  char kept[1024];
  ASSERT_EQ(savesync::clear_staging(save_.c_str(), kept), 0);
  EXPECT_EQ(files_of(save_), old_);
  EXPECT_FALSE(fs::exists(save_ + ".sync-tmp"));
  ASSERT_EQ(backups_of(save_, "cloud"), std::vector<std::string>{kept});
  save_files played = new_;
  played["save/slot"] = "played on";
  EXPECT_EQ(files_of(std::string(kept) + "/save"), played);
}

// A pull that could not be undone leaves the cloud's save in place, and the
// session plays on it. Should the next starts put this device's save back
// but fail to move what was played into its "cloud" backup, every later
// start still keeps it, and no failure costs one of the older backups.
TEST_F(PullTest, WhatWasPlayedOutlivesStartsThatCannotKeepIt) {
  std::vector<std::string> older = ten_older_backups("cloud");
  use(old_, new_);
  ASSERT_EQ(pull_with("renameat2", 2, "always").out.rfind("pull=-2 ", 0), 0u);
  write_file(save_ + "/slot", "played on");
  for (int start = 0; start < 3; ++start) {
    proc_result r = clear_with("rename", 1, "always");
    EXPECT_EQ(r.out, "clear=-1 kept=\n");
    EXPECT_EQ(files_of(save_), old_);
    EXPECT_EQ(backups_of(save_, "cloud"), older);
  }
  char kept[1024];
  ASSERT_EQ(savesync::clear_staging(save_.c_str(), kept), 0);
  EXPECT_EQ(files_of(save_), old_);
  EXPECT_FALSE(fs::exists(save_ + ".sync-tmp"));
  save_files played = new_;
  played["save/slot"] = "played on";
  EXPECT_EQ(files_of(std::string(kept) + "/save"), played);
  older.erase(older.begin());
  older.push_back(kept);
  EXPECT_EQ(backups_of(save_, "cloud"), older);
}

// A pull killed once both roots were swapped in leaves the cloud's save in
// place, and a session may play on it. When the next start is killed, or
// fails, after it moved one root of what was played into its "cloud"
// backup, the start after it puts the other root into that same backup:
// what was played stays one save, in the backup that the log names.
TEST_F(PullTest, WhatWasPlayedStaysInOneBackupWhenKeepingItIsCutShort) {
  save_files played = new_;
  played["save/slot"] = "played on";
  played["save_device/state"] = "played state";
  for (const char *mode : {"kill", "once"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(save_ + "-backups");
    use(old_, new_);
    ASSERT_EQ(pull_with("rename", 3, "kill").status, 128 + SIGKILL);
    write_file(save_ + "/slot", "played on");
    write_file(save_ + "_device/state", "played state");
    // The second move into the "cloud" backup: "save" is in it already.
    proc_result cut = clear_with("rename", 2, mode);
    ASSERT_EQ(backups_of(save_, "cloud").size(), 1u) << cut.out;
    std::string first = backups_of(save_, "cloud")[0];

    char kept[1024];
    ASSERT_EQ(savesync::clear_staging(save_.c_str(), kept), 0);
    EXPECT_EQ(files_of(save_), old_);
    EXPECT_EQ(backups_of(save_, "cloud"), std::vector<std::string>{first});
    EXPECT_EQ(kept, first);
    EXPECT_EQ(files_of(first + "/save"), played);
  }
}

TEST_F(PullTest, AJournalThatCannotBeReadKeepsTheStagingFolder) {
  write_file(save_ + ".sync-tmp/in.journal", "save\tx\t1:2\n");
  write_file(save_ + ".sync-tmp/in/save/slot", "perhaps this device's");
  char kept[1024];
  EXPECT_EQ(savesync::clear_staging(save_.c_str(), kept), -1);
  EXPECT_EQ(read_file(save_ + ".sync-tmp/in/save/slot"), "perhaps this device's");
}

}  // namespace
