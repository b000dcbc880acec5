// The cloud file's location, the default fetch and store, and save times.
#include "tq/host/cloud_file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "savesync_fixture.h"
#include "tq/host/save_sync.h"

// While armed, the next fsync first puts g_arriving at g_arrival_path:
// another device's pack arriving while a store copies its own.
std::atomic<bool> g_arrival_armed{false};
std::string g_arrival_path, g_arriving;

// Replaces `fsync` for the whole test binary. `exchange(false)` makes the arrival happen at most
// once per arming, at the first fsync after the flag is set.
extern "C" int fsync(int fd) {
  if (g_arrival_armed.exchange(false)) write_file(g_arrival_path, g_arriving);
  using real_fn = int (*)(int);
  // The next `fsync` in lookup order is found once and cached in the static variable.
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

class CloudFileTest : public TempDirTest {
 protected:
  void TearDown() override {
    // Tests set `TQ_SAVE_SYNC` for the whole process, so it is cleared here to keep it from
    // reaching later tests.
    unsetenv("TQ_SAVE_SYNC");
    TempDirTest::TearDown();
  }
  // iCloud Drive inside this test's own home folder.
  std::string drive() const { return path("home/Library/Mobile Documents/com~apple~CloudDocs"); }
};

TEST_F(CloudFileTest, ValuesOfTqSaveSync) {
  struct Case {
    const char *value;  // nullptr: unset
    const char *title;
    const char *file;  // nullptr: off
  };
  // Unset, empty and `"0"` mean off. Trailing slashes are dropped, and the upper-cased title is
  // added as a folder unless the last folder already matches it ignoring case: `"/c/Abc"` with
  // `"aBC"` gets none, while `"/c/abcd"` gets `ABC`. A 30-character title is cut to its first 23
  // characters. Titles that are empty, contain a slash, or are `.` or `..` turn syncing off.
  const Case cases[] = {
      {nullptr, "abc", nullptr},
      {"", "abc", nullptr},
      {"0", "abc", nullptr},
      {"00", "abc", "00/ABC/save.tqsync"},
      {"0/", "abc", "0/ABC/save.tqsync"},
      {"/c/saves", "abc", "/c/saves/ABC/save.tqsync"},
      {"/c/saves///", "abc", "/c/saves/ABC/save.tqsync"},
      {"/c/abc/", "abc", "/c/abc/save.tqsync"},  // the folder already is the title's
      {"/c/Abc", "aBC", "/c/Abc/save.tqsync"},
      {"/c/abcd", "abc", "/c/abcd/ABC/save.tqsync"},
      {"abc", "abc", "abc/save.tqsync"},
      {"/", "abc", "//ABC/save.tqsync"},
      {"/c", "abcdefghijklmnopqrstuvwxyz0123", "/c/ABCDEFGHIJKLMNOPQRSTUVW/save.tqsync"},
      {"/c", "", nullptr},
      {"/c", "a/b", nullptr},
      {"/c", "..", nullptr},
      {"/c", ".", nullptr},
  };
  for (const Case &c : cases) {
    if (c.value)
      setenv("TQ_SAVE_SYNC", c.value, 1);
    else
      unsetenv("TQ_SAVE_SYNC");
    char file[1024] = "untouched";
    testing::internal::CaptureStderr();
    bool on = savesync::cloud_file(c.title, file);
    // None of these values may print anything, whether the result is on or off.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const char *shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(on, c.file != nullptr) << shown << " " << c.title;
    // The path is compared only when both sides agree it is on, so a disagreeing case never reads
    // a null expectation.
    if (on && c.file) {
      EXPECT_STREQ(file, c.file) << shown << " " << c.title;
    }
  }
  // `"/c/"` plus 1010 characters plus `"/ABC/save.tqsync"` is 1029 characters, more than the
  // 1024-byte buffer, so the result must be off rather than a cut-off path.
  setenv("TQ_SAVE_SYNC", ("/c/" + std::string(1010, 'x')).c_str(), 1);
  char file[1024];
  EXPECT_FALSE(savesync::cloud_file("abc", file));
}

TEST_F(CloudFileTest, ICloudDrive) {
  // `"icloud"` resolves to the drive under HOME; the optional third argument receives the drive
  // root.
  setenv("TQ_SAVE_SYNC", "icloud", 1);
  char file[1024], root[1024];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(savesync::cloud_file("abc", file, root));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tq] save sync: off: iCloud Drive is not on for this Mac (no " + drive() + ")\n");

  fs::create_directories(drive());
  ASSERT_TRUE(savesync::cloud_file("abc", file, root));
  EXPECT_EQ(file, drive() + "/hollowen Saves/ABC/save.tqsync");
  EXPECT_EQ(root, drive());

  // Without HOME the drive path is built from an empty prefix, as the message shows.
  unsetenv("HOME");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(savesync::cloud_file("abc", file));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tq] save sync: off: iCloud Drive is not on for this Mac (no /Library/Mobile "
            "Documents/com~apple~CloudDocs)\n");
}

// A drive root that this process may not open. Root may open anything, so
// the check runs in a child that gives up root first.
TEST_F(CloudFileTest, ICloudDriveClosedToTheApp) {
  fs::create_directories(drive());
  // Leaves the home folder open only to its owner, so a child running as another user cannot enter
  // it.
  fs::permissions(path("home"), fs::perms::owner_all);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stderr goes into the pipe so the parent can compare the message.
    dup2(out[1], 2);
    // Exit code 3 marks a failure to drop root and is told apart from the real result below; 65534
    // is used as both group and user id.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    setenv("TQ_SAVE_SYNC", "icloud", 1);
    char file[1024];
    _exit(savesync::cloud_file("abc", file) ? 1 : 0);
  }
  // The parent closes its copy of the write end so `drain` sees end of file once the child exits.
  close(out[1]);
  std::string err = drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not give up root";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(err,
            "[tq] save sync: off: this app may not open iCloud Drive (System Settings > Privacy & "
            "Security > Files and Folders)\n");
}

TEST_F(CloudFileTest, FetchOfAnAbsentFileIsNoCloudSave) {
  // A missing cloud file returns 0, meaning no cloud save, and creates nothing; the tree check
  // below also shows that no `T` folder was made.
  EXPECT_EQ(front_save_sync_fetch(path("cloud/none.tqsync").c_str(), path("dest").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("dest")));
  fs::create_directories(path("cloud"));
  EXPECT_EQ(savesync::fetch_timed(path("cloud/T/save.tqsync").c_str(), path("dest").c_str()), 0);
  EXPECT_EQ(savesync::fetch_cloud(path("cloud").c_str(), path("cloud/T/save.tqsync").c_str(),
                                  path("dest").c_str()),
            0);
  EXPECT_EQ(tree_of(dir_), (std::vector<std::string>{"cloud", "home"}));
}

TEST_F(CloudFileTest, FetchFromAMissingCloudFolderCannotReadNow) {
  testing::internal::CaptureStderr();
  // A missing cloud folder is an error (-1, ENOENT), unlike a missing file in an existing folder,
  // which returns 0.
  EXPECT_EQ(savesync::fetch_cloud(path("gone").c_str(), path("gone/T/save.tqsync").c_str(),
                                  path("dest").c_str()),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tq] [RED] save sync: the cloud folder " + path("gone") + " is not there\n");
  // The cloud folder itself is never created, only folders below it.
  EXPECT_EQ(savesync::make_cloud_dirs(path("gone").c_str(), path("gone/T/save.tqsync").c_str()),
            -1);
  EXPECT_EQ(tree_of(dir_), std::vector<std::string>{"home"});
}

TEST_F(CloudFileTest, FetchWhoseCopyFailsLeavesNoDestination) {
  // A folder opens like a file but fails when read, which reaches the copy-failure path.
  fs::create_directories(path("cloud/save.tqsync"));  // opens, but cannot be read
  EXPECT_EQ(front_save_sync_fetch(path("cloud/save.tqsync").c_str(), path("dest").c_str()), -1);
  EXPECT_FALSE(fs::exists(path("dest")));
  EXPECT_EQ(savesync::fetch_timed(path("cloud/save.tqsync").c_str(), path("dest").c_str()), -1);
  EXPECT_EQ(tree_of(dir_), (std::vector<std::string>{"cloud", "cloud/save.tqsync", "home"}));
}

TEST_F(CloudFileTest, FetchCopiesTheCloudFile) {
  std::string data(300000, 'p');
  write_file(path("cloud/T/save.tqsync"), data);
  // The stale destination must be replaced, and the stage folder must end with only `dest`, so no
  // temporary is left behind.
  write_file(path("stage/dest"), "stale");
  EXPECT_EQ(savesync::fetch_cloud(path("cloud").c_str(), path("cloud/T/save.tqsync").c_str(),
                                  path("stage/dest").c_str()),
            1);
  EXPECT_EQ(read_file(path("stage/dest")), data);
  EXPECT_EQ(tree_of(path("stage")), std::vector<std::string>{"dest"});
}

TEST_F(CloudFileTest, MakeCloudDirsCreatesOnlyBelowTheCloudFolder) {
  fs::create_directories(path("cloud"));
  ASSERT_EQ(savesync::make_cloud_dirs(path("cloud").c_str(), path("cloud/T/save.tqsync").c_str()),
            0);
  EXPECT_TRUE(fs::is_directory(path("cloud/T")));
  fs::create_directories(path("drive"));
  ASSERT_EQ(savesync::make_cloud_dirs(path("drive").c_str(),
                                      path("drive/hollowen Saves/T/save.tqsync").c_str()),
            0);
  EXPECT_TRUE(fs::is_directory(path("drive/hollowen Saves/T")));
  // A file directly in the cloud folder needs no new folder and still succeeds.
  EXPECT_EQ(savesync::make_cloud_dirs(path("cloud").c_str(), path("cloud/save.tqsync").c_str()), 0);
}

TEST_F(CloudFileTest, StoreReplacesTheCloudFileWhole) {
  write_file(path("cloud/save.tqsync"), "old pack");
  write_file(path("local.tqsync"), "new pack");
  // A store returns 1 on success; a cloud folder holding only the file shows the temporary copy
  // was renamed away.
  ASSERT_EQ(front_save_sync_store(path("local.tqsync").c_str(), path("cloud/save.tqsync").c_str()),
            1);
  EXPECT_EQ(read_file(path("cloud/save.tqsync")), "new pack");
  EXPECT_EQ(tree_of(path("cloud")), std::vector<std::string>{"save.tqsync"});
}

TEST_F(CloudFileTest, FailedStoreKeepsTheOldCloudFileAndNoTemporary) {
  write_file(path("cloud/save.tqsync"), "old pack");
  write_file(path("local.tqsync"), std::string(1 << 20, 'n'));
  {
    // With a 4096-byte limit on file size in this scope, copying the 1 MiB pack fails with EFBIG.
    FileSizeLimit limit(4096);
    EXPECT_EQ(
        front_save_sync_store(path("local.tqsync").c_str(), path("cloud/save.tqsync").c_str()), 0);
    EXPECT_EQ(errno, EFBIG);
  }
  // A missing source also fails with 0 and leaves the old pack.
  EXPECT_EQ(front_save_sync_store(path("absent").c_str(), path("cloud/save.tqsync").c_str()), 0);
  EXPECT_EQ(read_file(path("cloud/save.tqsync")), "old pack");
  EXPECT_EQ(tree_of(path("cloud")), std::vector<std::string>{"save.tqsync"});
}

// A pack that another device stored while this store copied its own is
// left in place (EAGAIN), whether or not a cloud file was there before.
TEST_F(CloudFileTest, StoreLeavesAPackThatArrivedMeanwhile) {
  const std::string cloud = path("cloud/save.tqsync");
  write_file(path("local.tqsync"), "this device's pack");
  fs::create_directories(path("cloud"));
  for (bool was_there : {false, true}) {
    SCOPED_TRACE(was_there ? "over an older cloud file" : "where there was none");
    // Clears the pack that arrived during the previous round.
    fs::remove(cloud);
    if (was_there) write_file(cloud, "old");
    g_arrival_path = cloud;
    g_arriving = "the other device's pack";
    // The fsync interposed above writes the other device's pack while the store is copying its
    // own.
    g_arrival_armed = true;
    EXPECT_EQ(front_save_sync_store(path("local.tqsync").c_str(), cloud.c_str()), 0);
    EXPECT_EQ(errno, EAGAIN);
    // A cleared flag shows the store reached fsync, so the arrival happened during the store.
    EXPECT_FALSE(g_arrival_armed);
    EXPECT_EQ(read_file(cloud), "the other device's pack");
    EXPECT_EQ(tree_of(path("cloud")), std::vector<std::string>{"save.tqsync"});
  }
}

// Stores killed part-way leave their temporary copies; the next store
// removes those whose process is gone, and nothing else.
TEST_F(CloudFileTest, StoreRemovesTheTemporariesOfStoresThatDied) {
  // A child that exits at once and is reaped leaves a pid whose process is gone.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string dead_tmp = "save.tqsync." + std::to_string(dead) + ".nosync";
  // The parent of the test process is alive, so its temporary must be kept.
  const std::string live_tmp = "save.tqsync." + std::to_string(getppid()) + ".nosync";
  // Near misses: a live pid, another base name, an extra suffix, pid 0 and a pid that is not a
  // number.
  const std::vector<std::string> kept = {live_tmp,
                                         "other.tqsync." + std::to_string(dead) + ".nosync",
                                         "save.tqsync." + std::to_string(dead) + ".nosync.txt",
                                         "save.tqsync.0.nosync", "save.tqsync.x1.nosync"};
  write_file(path("cloud/" + dead_tmp), "part of a pack");
  for (const std::string &name : kept) write_file(path("cloud/" + name), "not ours to remove");
  write_file(path("local.tqsync"), "new pack");

  ASSERT_EQ(front_save_sync_store(path("local.tqsync").c_str(), path("cloud/save.tqsync").c_str()),
            1);
  EXPECT_EQ(read_file(path("cloud/save.tqsync")), "new pack");
  EXPECT_FALSE(fs::exists(path("cloud/" + dead_tmp)));
  for (const std::string &name : kept) EXPECT_TRUE(fs::exists(path("cloud/" + name))) << name;
}

// A reader of the cloud file during stores sees one whole pack or the
// other, never a part.
TEST_F(CloudFileTest, ReadersNeverSeeAPartialCloudFile) {
  // The packs have different sizes (2 MiB and 3 MiB), so a partly replaced file cannot equal
  // either one.
  const std::string one(2 << 20, '1'), two(3 << 20, '2');
  write_file(path("one"), one);
  write_file(path("two"), two);
  write_file(path("cloud/save.tqsync"), one);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = read_file(path("cloud/save.tqsync"));
      if (got != one && got != two) bad++;
      reads++;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Odd passes store `one` and even passes store `two`; the file starts as `one`, so the first
    // store already changes it.
    const std::string &from = i % 2 ? path("one") : path("two");
    ASSERT_EQ(front_save_sync_store(from.c_str(), path("cloud/save.tqsync").c_str()), 1);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(tree_of(path("cloud")), std::vector<std::string>{"save.tqsync"});
}

TEST(When, Text) {
  char out[32];
  // Time 0 is shown as `"unknown"` rather than formatted.
  savesync::when(0, out);
  EXPECT_STREQ(out, "unknown");
  // TZ is saved and restored around the check. `tzset` follows each change so the local-time
  // conversion picks it up.
  const char *tz = std::getenv("TZ");
  std::string old = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // With TZ set to UTC the time is formatted as `YYYY-MM-DD HH:MM:SS`.
  savesync::when(1700000000, out);
  EXPECT_STREQ(out, "2023-11-14 22:13:20");
  if (tz)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
