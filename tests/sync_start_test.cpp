// The start of a game: every row of the decision, the player's choices,
// unusable cloud packs, and what the start hands to the sender.
#include "tq/host/sync_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "sync_test_util.h"
#include "tq/host/sync_base.h"

namespace {

constexpr int64_t kEarly = 1600000000, kLate = 1700000000;

const save_files kDevice = {{"save/slot", "device"}, {"save_device/state", "device state"}};
const save_files kCloud = {{"save/slot", "cloud"}, {"save/extra", "cloud extra"}};
const save_files kBase = {{"save/slot", "the last sync"}};

class StartTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    save_ = path("0100TEST/save");
    cloud_ = path("cloud/0100TEST/save.tqsync");
    fs::create_directories(path("cloud"));
    setenv("TQ_SAVE_SYNC", path("cloud").c_str(), 1);
    unsetenv("TQ_SAVE_SYNC_CHOICE");
  }
  void TearDown() override {
    unsetenv("TQ_SAVE_SYNC");
    unsetenv("TQ_SAVE_SYNC_CHOICE");
    TempDirTest::TearDown();
  }
  std::string pack(const save_files &files, int64_t time, const std::string &title = "0100TEST") {
    return make_pack(path("scratch/save"), files, title, cloud_, time);
  }
  std::string start(const std::string &save, const char *title = "0100TEST") {
    StderrPipe err;
    ok_ = savesync::reconcile(save.c_str(), title, &target_);
    return err.take();
  }
  std::string base() {
    char b[33];
    savesync::read_base(save_.c_str(), b);
    return b;
  }
  // This device's save, and a bring-in of the cloud's (newer) that a kill
  // at the `at`th call of `op` cuts short.
  void kill_bring_in(const char *op, int at, const save_files &cloud = kCloud) {
    put_save(save_, kDevice, kEarly);
    std::string in = path("in.tqsync");
    make_pack(path("scratch/save"), cloud, "0100TEST", in, kLate);
    proc_result r = pull_with_fault(save_, in, op, at, "kill");
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.out;
  }
  // After a start that undid a bring-in: this device's save is in place and
  // the cloud's is whole in the one "cloud" backup that the start named.
  void expect_undone(const std::string &said, const save_files &cloud) {
    EXPECT_EQ(files_of(save_), kDevice);
    std::vector<std::string> kept = backups_of(save_, "cloud");
    ASSERT_EQ(kept.size(), 1u) << said;
    EXPECT_EQ(files_of(kept[0] + "/save"), cloud);
    EXPECT_NE(said.find("[tq] save sync: a bring-in of the cloud's save was undone; the save it "
                        "had put in place is kept in " +
                        kept[0] + "\n"),
              std::string::npos)
        << said;
  }

  std::string save_, cloud_;
  savesync::sync_target target_{};
  bool ok_ = false;
};

// One row of the decision: the two saves, the base and the choice; what
// the start says, what it leaves where, and what it asks of the sender.
struct Row {
  const char *name;
  bool device;         // this device holds kDevice (else nothing)
  const char *cloud;   // "none", "pack", "empty pack", "damaged"
  int64_t cloud_time;  // kDevice is saved at kEarly
  const char *base;    // "device", "cloud", "other", ""
  const char *choice;  // TQ_SAVE_SYNC_CHOICE; "{hash}" is the cloud's hash
  std::vector<const char *> says;
  const char *holds;  // "device", "cloud" or "nothing" afterwards
  int local_backups, cloud_backups;
  const char *base_after;  // "device", "cloud", "other", ""
  int failed;
  bool want, force;
};

const Row kRows[] = {
    {"neither side has a save",
     false,
     "none",
     0,
     "",
     nullptr,
     {"no save here or in the cloud yet"},
     "nothing",
     0,
     0,
     "",
     0,
     false,
     false},
    {"a fetched pack without files, no save here",
     false,
     "empty pack",
     kLate,
     "",
     nullptr,
     {},
     "nothing",
     0,
     0,
     "",
     0,
     false,
     false},
    {"no cloud file, a save here",
     true,
     "none",
     0,
     "",
     nullptr,
     {"this device's save (saved ", ") is not in the cloud yet: it goes to the cloud"},
     "device",
     0,
     0,
     "",
     0,
     true,
     true},
    {"no cloud file, a save here equal to the base",
     true,
     "none",
     0,
     "device",
     nullptr,
     {"is not in the cloud yet: it goes to the cloud"},
     "device",
     0,
     0,
     "device",
     0,
     true,
     true},
    {"a damaged cloud pack",
     true,
     "damaged",
     0,
     "device",
     nullptr,
     {"is damaged: playing on with this device's, which replaces it (the damaged file is kept)",
      "is not in the cloud yet: it goes to the cloud"},
     "device",
     0,
     0,
     "device",
     0,
     true,
     true},
    {"the same save on both sides",
     true,
     "same",
     kEarly,
     "",
     nullptr,
     {"in step with the cloud"},
     "device",
     0,
     0,
     "device",
     0,
     false,
     false},
    {"no save here, a cloud save",
     false,
     "pack",
     kEarly,
     "",
     nullptr,
     {"brought in the cloud's save (from "},
     "cloud",
     0,
     0,
     "cloud",
     0,
     false,
     false},
    {"only the cloud changed",
     true,
     "pack",
     kEarly,
     "device",
     nullptr,
     {"brought in the cloud's save (from ", "); this device's is kept in "},
     "cloud",
     1,
     0,
     "cloud",
     0,
     false,
     false},
    {"only this device changed",
     true,
     "pack",
     kLate,
     "cloud",
     nullptr,
     {") changed since the last sync: it goes to the cloud"},
     "device",
     0,
     0,
     "cloud",
     0,
     true,
     false},
    {"both changed, equal times: this device's wins",
     true,
     "pack",
     kEarly,
     "",
     nullptr,
     {") is the newer of two that both changed: it goes to the cloud",
      "the cloud's save it replaces (from "},
     "device",
     0,
     1,
     "cloud",
     0,
     true,
     false},
    {"both changed, the cloud's is newer",
     true,
     "pack",
     kLate,
     "other",
     nullptr,
     {", the newer of two that both changed); this device's is kept in "},
     "cloud",
     1,
     0,
     "cloud",
     0,
     false,
     false},
    {"both changed, the player asks",
     true,
     "pack",
     kLate,
     "other",
     "ask",
     {"both changed: the cloud's save (from ", "playing on with this device's, and neither"},
     "device",
     0,
     0,
     "other",
     1,
     false,
     false},
    {"the player chose the cloud's save, still there",
     true,
     "pack",
     kEarly,
     "cloud",
     "cloud:{hash}",
     {", the player's choice)"},
     "cloud",
     1,
     0,
     "cloud",
     0,
     false,
     false},
    {"the player chose this device's save over the cloud's",
     true,
     "pack",
     kLate,
     "other",
     "local:{hash}",
     {") is the player's choice: it goes to the cloud"},
     "device",
     0,
     1,
     "cloud",
     0,
     true,
     false},
    {"the cloud changed after the player chose",
     true,
     "pack",
     kLate,
     "other",
     "local:0123456789abcdef0123456789abcdef",
     {"the cloud's save changed after the player chose (now {hash}): the choice is not used",
      "both changed: "},
     "device",
     0,
     0,
     "other",
     1,
     false,
     false},
    {"the player plays without the cloud",
     true,
     "pack",
     kLate,
     "device",
     "offline",
     {"playing on with this device's save; it is not sent until it has been compared with the "
      "cloud's",
      "the player chose to play with this device's save without the cloud's"},
     "device",
     0,
     0,
     "device",
     1,
     false,
     false},
};

std::string replaced(std::string text, const std::string &hash) {
  size_t at = text.find("{hash}");
  return at == std::string::npos ? text : text.replace(at, 6, hash);
}

TEST_F(StartTest, DecisionTable) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(path("0100TEST"));
    fs::remove_all(path("cloud/0100TEST"));
    put_save(save_, row.device ? kDevice : save_files{}, kEarly);
    std::string device_hash = hash_of(save_), cloud_hash;
    std::string cloud_kind = row.cloud;
    if (cloud_kind == "pack") cloud_hash = pack(kCloud, row.cloud_time);
    if (cloud_kind == "same") cloud_hash = pack(kDevice, row.cloud_time);
    if (cloud_kind == "empty pack") pack({}, row.cloud_time);
    if (cloud_kind == "damaged") write_file(cloud_, "TQSYNC1\nnot a pack");
    std::string other = make_pack(path("scratch/save"), kBase, "X", path("scratch.tqsync"));
    std::string b = row.base;
    if (!b.empty()) {
      savesync::write_base(save_.c_str(), (b == "device"  ? device_hash
                                           : b == "cloud" ? cloud_hash
                                                          : other)
                                              .c_str());
    }
    if (row.choice) {
      setenv("TQ_SAVE_SYNC_CHOICE", replaced(row.choice, cloud_hash).c_str(), 1);
    } else {
      unsetenv("TQ_SAVE_SYNC_CHOICE");
    }

    std::string said = start(save_);
    ASSERT_TRUE(ok_) << said;
    EXPECT_EQ(said.rfind("[tq] save sync: on: " + cloud_ + "\n", 0), 0u) << said;
    for (const char *text : row.says)
      EXPECT_NE(said.find(replaced(text, cloud_hash)), std::string::npos) << text << "\n" << said;
    std::string holds = row.holds;
    EXPECT_EQ(files_of(save_), holds == "device"  ? kDevice
                               : holds == "cloud" ? kCloud
                                                  : save_files{});
    EXPECT_EQ(backups_of(save_, "local").size(), static_cast<size_t>(row.local_backups));
    ASSERT_EQ(backups_of(save_, "cloud").size(), static_cast<size_t>(row.cloud_backups));
    if (row.local_backups) {
      EXPECT_EQ(files_of(backups_of(save_, "local")[0] + "/save"), kDevice);
    }
    if (row.cloud_backups) {
      EXPECT_EQ(files_of(backups_of(save_, "cloud")[0] + "/save"), kCloud);
    }
    std::string after = row.base_after;
    EXPECT_EQ(base(), after == "device"  ? device_hash
                      : after == "cloud" ? cloud_hash
                      : after == "other" ? other
                                         : "");
    EXPECT_EQ(target_.failed, row.failed);
    EXPECT_EQ(target_.want, row.want);
    EXPECT_EQ(target_.force, row.force);
    EXPECT_FALSE(fs::exists(save_ + ".sync-tmp")) << "the staging folder goes at the end";
    if (cloud_kind != "none") {
      EXPECT_TRUE(fs::exists(cloud_)) << "the start never touches the cloud";
    }
  }
}

TEST_F(StartTest, CloudPacksThatAreNotUsed) {
  struct Case {
    const char *name;
    const char *says;
  };
  for (Case c : {Case{"another title's", "is OTHERGAME's, not 0100TEST's: not used"},
                 Case{"a newer format", "is of a newer format: not used"}}) {
    SCOPED_TRACE(c.name);
    put_save(save_, kDevice, kEarly);
    savesync::write_base(save_.c_str(), hash_of(save_).c_str());
    pack(kCloud, kLate, std::strstr(c.name, "another") ? "othergame" : "0100TEST");
    if (!std::strstr(c.name, "another")) {
      std::string bytes = read_file(cloud_);
      bytes[8] = 2;  // the format version
      write_file(cloud_, bytes);
    }
    std::string before = read_file(cloud_);
    std::string said = start(save_);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("playing on with this device's save; it is not sent until"),
              std::string::npos);
    EXPECT_EQ(files_of(save_), kDevice);
    EXPECT_EQ(read_file(cloud_), before);
    EXPECT_EQ(target_.failed, 1);
    EXPECT_FALSE(target_.want);
  }
}

// The title and device model in a pack's header come from the other device
// and are not covered by the hash: in the log a control byte of theirs
// shows as "?", so that they can add no line of their own.
TEST_F(StartTest, TextFromTheCloudsPackAddsNoLineToTheLog) {
  struct Case {
    const char *name;
    size_t at, size;    // the header field
    const char *value;  // what the pack's header says there
    const char *shown;  // how the start shows it
  };
  const Case cases[] = {
      {"device", 80, 64, "phone\n[tq] save sync: in step\x1b[2J",
       "phone?[tq] save sync: in step?[2J"},
      {"title", 56, 24, "X\n[tq] save sync: sent\x7f", "X?[tq] save sync: sent?"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put_save(save_, kDevice, kEarly);
    pack(kCloud, kLate);
    std::string bytes = read_file(cloud_);
    std::string field(c.value);
    field.resize(c.size, '\0');
    bytes.replace(c.at, c.size, field);
    write_file(cloud_, bytes);
    std::string said = start(save_);
    EXPECT_NE(said.find(c.shown), std::string::npos) << said;
    for (const char *added : {"\n[tq] save sync: in step", "\n[tq] save sync: sent", "\x1b"})
      EXPECT_EQ(said.find(added), std::string::npos) << said;
    fs::remove_all(path("0100TEST"));
  }
}

// A sound pack that cannot be unpacked: two entries with the same path.
std::string pack_with_a_twin(const std::string &title) {
  auto le = [](uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  std::string name = "save/slot", data = "twin", entries, hashed;
  for (int i = 0; i < 2; ++i) {
    std::string rec = std::string(1, 2) + std::string(1, 0) + le(name.size(), 2) + le(0, 2) +
                      le(0, 2) + le(data.size(), 8);
    hashed += rec + name + data;
    entries += rec + le(1700000000, 8) + name + data;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_Digest(hashed.data(), hashed.size(), digest, nullptr, EVP_sha256(), nullptr);
  char hash[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hash + 2 * i, 3, "%02x", digest[i]);
  std::string header = std::string("TQSYNC1\n") + le(1, 4) + le(2, 4) + std::string(hash, 32) +
                       le(1700000000, 8) + title + std::string(24 - title.size(), '\0') +
                       std::string(64, '\0');
  return header + entries + "TQSYNCE\n";
}

TEST_F(StartTest, ACloudSaveThatCannotBeKeptIsNotReplacedAndLeavesNoBackup) {
  // Ten older "cloud" backups: the failed one must not push one of them out,
  // the next one that keeps a save pushes the oldest out.
  std::vector<std::string> older;
  for (int i = 0; i < 10; ++i) {
    older.push_back(save_ + "-backups/2020-01-01 10.00." + std::to_string(10 + i) + " cloud");
    write_file(older.back() + "/save/slot", "kept " + std::to_string(i));
  }
  put_save(save_, kDevice, kLate);
  write_file(cloud_, pack_with_a_twin("0100TEST"));
  ss_info info;
  ASSERT_EQ(ss_read(cloud_.c_str(), nullptr, &info), 0) << "the pack verifies";
  std::string said = start(save_);
  EXPECT_NE(said.find("[tq] [RED] save sync: cannot keep the cloud's save before replacing it "
                      "(errno="),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("it goes to the cloud"), std::string::npos) << said;
  EXPECT_EQ(backups_of(save_, "cloud"), older) << "a backup that failed to fill is removed";
  EXPECT_EQ(said.find("removed"), std::string::npos) << said;
  EXPECT_EQ(base(), "");
  EXPECT_EQ(target_.failed, 1);
  EXPECT_FALSE(target_.want);

  pack(kCloud, kEarly);
  said = start(save_);
  EXPECT_NE(said.find("[tq] save sync: removed 1 old cloud backup (the newest 10 stay)\n"),
            std::string::npos)
      << said;
  std::vector<std::string> kept = backups_of(save_, "cloud");
  ASSERT_EQ(kept.size(), 10u) << said;
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 9),
            std::vector<std::string>(older.begin() + 1, older.end()));
  EXPECT_EQ(files_of(kept[9] + "/save"), kCloud);
}

// A backups folder that is a link to another file system still takes the
// cloud's save (filled in place there, since it cannot be moved across).
TEST_F(StartTest, TheCloudsSaveIsKeptInABackupsFolderOnAnotherFileSystem) {
  struct stat tmp_st, shm_st;
  if (stat("/dev/shm", &shm_st) != 0 || stat(path("").c_str(), &tmp_st) != 0 ||
      shm_st.st_dev == tmp_st.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char elsewhere[] = "/dev/shm/tq-backups-XXXXXX";
  ASSERT_NE(mkdtemp(elsewhere), nullptr);
  put_save(save_, kDevice, kLate);
  pack(kCloud, kEarly);
  fs::create_directory_symlink(elsewhere, save_ + "-backups");
  std::string said = start(save_);
  std::vector<std::string> kept = backups_of(save_, "cloud");
  EXPECT_TRUE(target_.want) << said;
  ASSERT_EQ(kept.size(), 1u) << said;
  EXPECT_EQ(files_of(kept[0] + "/save"), kCloud);
  fs::remove_all(elsewhere);
}

TEST_F(StartTest, ALongTitleIdMatchesThePacksCutTitle) {
  const char *title = "0100abcdefghijklmnopqrstuvwxyz";  // 30 characters
  cloud_ = path("cloud/0100ABCDEFGHIJKLMNOPQRS/save.tqsync");
  put_save(save_, {}, 0);
  std::string hash = pack(kCloud, kLate, title);
  std::string said = start(save_, title);
  EXPECT_NE(said.find("brought in the cloud's save"), std::string::npos) << said;
  EXPECT_EQ(base(), hash);
  EXPECT_STREQ(target_.title, "0100ABCDEFGHIJKLMNOPQRS");
}

TEST_F(StartTest, ATrailingSlashKeepsTheBaseAndStagingBesideTheSave) {
  put_save(save_, kDevice, kEarly);
  pack(kDevice, kEarly);
  std::string said = start(save_ + "//");
  EXPECT_NE(said.find("in step with the cloud"), std::string::npos) << said;
  EXPECT_TRUE(fs::exists(save_ + ".sync"));
  EXPECT_EQ(files_of(save_), kDevice) << "nothing of the synchroniser inside the save";
  EXPECT_STREQ(target_.save, save_.c_str());
}

TEST_F(StartTest, OffWithoutTheCloudAStagingFolderOrAReadableSave) {
  unsetenv("TQ_SAVE_SYNC");
  EXPECT_EQ(start(save_), "");
  EXPECT_FALSE(ok_);
  EXPECT_FALSE(fs::exists(save_ + ".sync-tmp"));
  setenv("TQ_SAVE_SYNC", path("cloud").c_str(), 1);

  write_file(path("file"), "a file where a folder should be");
  std::string said = start(path("file/save"));
  EXPECT_FALSE(ok_);
  EXPECT_NE(said.find("[tq] [RED] save sync: cannot make " + path("file/save") +
                      ".sync-tmp (errno=20): off\n"),
            std::string::npos)
      << said;

  // A path inside the save longer than the synchroniser's paths.
  put_save(save_, kDevice, kEarly);
  fs::create_directories(save_ + "/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
                         std::string(250, 'c') + "/" + std::string(250, 'd') + "/e");
  said = start(save_);
  EXPECT_FALSE(ok_);
  EXPECT_NE(said.find("[tq] [RED] save sync: this device's save " + save_ +
                      " cannot be read (errno=36): off\n"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(save_ + ".sync-tmp"));
}

// A bring-in cut short (the process killed after "save" was swapped, before
// this device's "save_device" went into the backup) is undone by the next
// start, which says where the cloud's copy went.
TEST_F(StartTest, UndoingACutShortBringInSaysWhereTheCloudsCopyIsKept) {
  ASSERT_NO_FATAL_FAILURE(kill_bring_in("rename", 2));

  std::string said = start(save_);
  EXPECT_TRUE(ok_);
  expect_undone(said, kCloud);
}

// A start that cannot finish undoing a bring-in (here the second of the
// cloud's folders cannot be moved into its "cloud" backup) turns save sync
// off and says nothing of an undoing done; the start after it finishes,
// and says where the cloud's save went.
TEST_F(StartTest, AnUndoingCutShortIsNotToldAsDone) {
  const save_files cloud = {{"save/slot", "cloud"}, {"save_device/state", "cloud state"}};
  ASSERT_NO_FATAL_FAILURE(kill_bring_in("rename", 3, cloud));
  proc_result cut = run_env({bin("sync_driver"), "mount", save_, "0100TEST"},
                            {{"LD_PRELOAD", fault_lib()},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
                             {"TQ_SAVE_SYNC", path("cloud")},
                             {"TQFAULT_OP", "rename"},
                             {"TQFAULT_AT", "2"},
                             {"TQFAULT_ERRNO", "EIO"},
                             {"TQFAULT_MODE", "always"}});
  ASSERT_NE(
      cut.out.find("[tq] [RED] save sync: cannot make " + save_ + ".sync-tmp (errno=5): off\n"),
      std::string::npos)
      << cut.out;
  EXPECT_EQ(cut.out.find("was undone"), std::string::npos) << cut.out;

  expect_undone(start(save_), cloud);
}

// Until that start, the save folders hold the cloud's "save" beside this
// device's "save_device": the send after the host exits sends nothing,
// even when this device's save looks changed since the last sync.
TEST_F(StartTest, NothingIsSentFromACutShortBringIn) {
  put_save(save_, kDevice, kEarly);
  std::string cloud_hash = pack(kCloud, kLate);
  savesync::write_base(save_.c_str(), cloud_hash.c_str());
  proc_result r = pull_with_fault(save_, cloud_, "rename", 2, "kill");
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.out;
  ASSERT_NE(files_of(save_), kDevice);

  StderrPipe err;
  EXPECT_EQ(save_sync_after_exit(save_.c_str(), "0100TEST"), 0);
  EXPECT_EQ(err.take(),
            "[tq] [RED] save sync: a bring-in of the cloud's save has not finished: the save "
            "folders are not sent until the next start puts them back\n");
  ss_info cloud;
  ASSERT_EQ(ss_read(cloud_.c_str(), nullptr, &cloud), 0);
  EXPECT_EQ(cloud.hash, cloud_hash);
  EXPECT_EQ(base(), cloud_hash);

  start(save_);
  EXPECT_EQ(files_of(save_), kDevice);
}

// A pull killed before its first exchange put nothing of the cloud's save
// in place: the next start has nothing to keep and says nothing of it.
TEST_F(StartTest, UndoingABringInThatMovedNothingKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(kill_bring_in("renameat2", 1));
  ASSERT_EQ(files_of(save_), kDevice);

  std::string said = start(save_);
  EXPECT_TRUE(ok_);
  EXPECT_EQ(said.find("was undone"), std::string::npos) << said;
  EXPECT_TRUE(backups_of(save_, "cloud").empty());
  EXPECT_FALSE(fs::exists(save_ + ".sync-tmp/in.journal"));
}

// Runs the start in a child process: what it wrote, with "(off)" when save
// sync did not go on, or "(hung)" when it had not ended within 20 seconds.
std::string start_in_child(const std::string &save) {
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    savesync::sync_target t{};
    if (!savesync::reconcile(save.c_str(), "0100TEST", &t)) std::fputs("(off)\n", stderr);
    std::fflush(stderr);
    _exit(0);
  }
  close(fds[1]);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return drain(fds[0]);
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  return "(hung)";
}

// Something odd where the staging folder, the journal of a bring-in, the
// base file or a save folder goes: the start neither hangs nor turns save
// sync off, and the cloud's save (the only one changed) comes in. Nothing
// that stood there is lost.
TEST_F(StartTest, OddEntriesBesideTheSaveLeaveSyncWorking) {
  const save_files device = {{"save/slot", "device"}};
  struct Case {
    const char *name;
    std::function<void(const std::string &)> arrange, check;
  } const cases[] = {
      {"a file where the staging folder goes",
       [](const std::string &s) { write_file(s + ".sync-tmp", "left over"); },
       [](const std::string &s) { EXPECT_FALSE(fs::exists(s + ".sync-tmp")); }},
      {"a FIFO where the base file goes",
       [](const std::string &s) {
         fs::remove(s + ".sync");
         ASSERT_EQ(mkfifo((s + ".sync").c_str(), 0644), 0);
       },
       [](const std::string &) {}},
      {"a FIFO where the journal of a bring-in goes",
       [](const std::string &s) {
         fs::create_directories(s + ".sync-tmp");
         ASSERT_EQ(mkfifo((s + ".sync-tmp/in.journal").c_str(), 0644), 0);
       },
       [](const std::string &s) { EXPECT_FALSE(fs::exists(s + ".sync-tmp")); }},
      {"a folder where the journal of a bring-in goes",
       [](const std::string &s) { fs::create_directories(s + ".sync-tmp/in.journal"); },
       [](const std::string &s) { EXPECT_FALSE(fs::exists(s + ".sync-tmp")); }},
      {"a file where the device folder goes",
       [](const std::string &s) { write_file(s + "_device", "not a folder"); },
       [](const std::string &s) { EXPECT_EQ(read_file(s + "_device"), "not a folder"); }},
      {"a link in place of the save folder",
       [&](const std::string &s) {
         fs::rename(s, path("elsewhere"));
         fs::create_directory_symlink(path("elsewhere"), s);
       },
       [&](const std::string &s) {
         EXPECT_FALSE(fs::is_symlink(s));
         EXPECT_EQ(read_file(path("elsewhere/slot")), "device");
         auto kept = backups_of(s, "local");
         ASSERT_EQ(kept.size(), 1u);
         EXPECT_TRUE(fs::is_symlink(kept[0] + "/save"));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("0100TEST"));
    fs::remove_all(path("elsewhere"));
    put_save(save_, device, kEarly);
    pack(kCloud, kLate);
    savesync::write_base(save_.c_str(), hash_of(save_).c_str());
    c.arrange(save_);
    std::string said = start_in_child(save_);
    EXPECT_NE(said.find("brought in the cloud's save"), std::string::npos) << said;
    EXPECT_EQ(said.find("(off)"), std::string::npos) << said;
    EXPECT_EQ(files_of(save_), kCloud) << said;
    c.check(save_);
  }
}

TEST_F(StartTest, ASecondStartInTheSameProcessDoesNothing) {
  StderrPipe err;
  save_sync_mount(save_.c_str(), "0100TEST");
  std::string first = err.take();
  EXPECT_NE(first.find("no save here or in the cloud yet"), std::string::npos) << first;
  StderrPipe again;
  save_sync_mount(save_.c_str(), "0100TEST");
  EXPECT_EQ(again.take(), "");
  EXPECT_EQ(savesync::g_on.load(), 1);
}

}  // namespace
