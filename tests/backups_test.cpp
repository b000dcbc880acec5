// Dated backups, their pruning, and tree removal.
#include "tq/host/backups.h"

#include <fcntl.h>
#include <chrono>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "savesync_fixture.h"
#include "tests/immutable_flag.h"

namespace {

// Every path lives in the fixture's temporary folder: the save is "s" and its backups go in the
// folder beside it named "s-backups", which is the folder the listing and pruning checks read.
class BackupsTest : public TempDirTest {
 protected:
  std::string save() const { return path("s"); }
  std::string backups() const { return save() + "-backups"; }
  // A backup that holds a save.
  void make(const std::string &name) {
    // The empty file under "save" makes the backup non-empty, which the tests below rely on to
    // tell real backups from folders left empty.
    fs::create_directories(backups() + "/" + name + "/save");
    std::FILE *f = std::fopen((backups() + "/" + name + "/save/data").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // backup_dir writes the new backup's path into the 1024-byte buffer; a non-zero result fails the
  // test but still returns whatever the buffer holds.
  std::string backup(const char *kind) {
    char out[1024];
    EXPECT_EQ(savesync::backup_dir(save().c_str(), kind, out), 0);
    return out;
  }
  // Sorted so that the listing does not depend on the order in which the directory yields its
  // entries.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(backups())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Local time in the same form the backup names use, with dots in the time, for example "2020-01-01
// 10.00.12".
std::string stamp_now() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char s[32];
  strftime(s, sizeof s, "%Y-%m-%d %H.%M.%S", &local);
  return s;
}

// The first backup of a second gets no counter, and later ones in the same second get " 2", " 3"
// and so on.
TEST_F(BackupsTest, SameSecondBackupsGetCounters) {
  // Three backups within one second; tried again if a second ends between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt starts from an empty folder, so backups left by an earlier attempt cannot push
    // the counters up.
    fs::remove_all(backups());
    std::string stamp = stamp_now();
    std::string a = backup("cloud"), b = backup("cloud"), c = backup("cloud");
    // If the second changed while the three were being made, the names may belong to two seconds,
    // so the attempt is discarded.
    if (stamp_now() != stamp) continue;
    EXPECT_EQ(a, backups() + "/" + stamp + " cloud");
    EXPECT_EQ(b, backups() + "/" + stamp + " cloud 2");
    EXPECT_EQ(c, backups() + "/" + stamp + " cloud 3");
    EXPECT_TRUE(fs::is_directory(c));
    // backup_dir only makes the folder; filling it is the caller's job.
    EXPECT_TRUE(fs::is_empty(c));
    return;
  }
  FAIL() << "no three backups within one second";
}

TEST_F(BackupsTest, PrunesToTheNewestTenOfTheKind) {
  struct Case {
    int present;
    std::string message;
  };
  // With 12 old backups plus the new one there are 13, so 3 go. With 10 there are 11, so 1 goes
  // and the message uses the singular. With 9 there are 10, so nothing goes and nothing is
  // printed.
  const Case cases[] = {
      {12, "[tq] save sync: removed 3 old cloud backups (the newest 10 stay)\n"},
      {10, "[tq] save sync: removed 1 old cloud backup (the newest 10 stay)\n"},
      {9, ""},
  };
  for (const Case &c : cases) {
    fs::remove_all(backups());
    for (int i = 0; i < c.present; ++i)
      make("2020-01-01 10.00." + std::to_string(10 + i) + " cloud");
    for (int i = 0; i < 12; ++i) make("2020-01-01 10.00." + std::to_string(10 + i) + " local");
    testing::internal::CaptureStderr();
    std::string made = backup("cloud");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.present;
    std::vector<std::string> n = names();
    int clouds = 0, locals = 0;
    for (const std::string &name : n) {
      clouds += savesync::is_backup(name.c_str(), "cloud");
      locals += savesync::is_backup(name.c_str(), "local");
    }
    // The new backup counts among the ten that stay: 12 + 1 leaves 10, and 9 + 1 leaves 10.
    EXPECT_EQ(clouds, std::min(c.present + 1, 10)) << c.present;
    EXPECT_EQ(locals, 12) << c.present;  // the other kind is left alone
    EXPECT_TRUE(fs::exists(made));
    if (c.present == 12) {
      // The names run from 10.00.10 to 10.00.21, so with 12 present the three oldest (10, 11, 12)
      // go and 10.00.13 is the oldest left.
      EXPECT_FALSE(fs::exists(backups() + "/2020-01-01 10.00.12 cloud"));
      EXPECT_TRUE(fs::exists(backups() + "/2020-01-01 10.00.13 cloud"));
    }
  }
}

// A backup left empty by an operation that died before filling it is
// removed, and never takes the place of a real one.
TEST_F(BackupsTest, EmptyBackupsNeverPushRealOnesOut) {
  for (int i = 0; i < 8; ++i) make("2020-01-01 10.00." + std::to_string(10 + i) + " cloud");
  for (int i = 0; i < 3; ++i) {
    std::string empty = backups() + "/2020-01-01 11.00." + std::to_string(10 + i) + " cloud";
    fs::create_directories(empty);
    // Backdating by five minutes marks these empty folders as abandoned; the one on the next line
    // but one keeps the current time and counts as still filling.
    fs::last_write_time(empty, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  fs::create_directories(backups() + "/2020-01-01 11.00.00 local");
  fs::create_directories(backups() + "/2020-01-01 11.00.00 cloud");  // just made: may be filling
  testing::internal::CaptureStderr();
  std::string made = backup("cloud");
  // 8 real backups plus the new one stay under ten, so removing the abandoned empty ones prints
  // nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(fs::exists(backups() + "/2020-01-01 10.00." + std::to_string(10 + i) + " cloud"));
  EXPECT_FALSE(fs::exists(backups() + "/2020-01-01 11.00.10 cloud"));
  EXPECT_TRUE(fs::exists(backups() + "/2020-01-01 11.00.00 cloud"));
  EXPECT_TRUE(fs::exists(made)) << "the backup being made stays, empty as it is";
  EXPECT_TRUE(fs::exists(backups() + "/2020-01-01 11.00.00 local")) << "only its own kind";
}

// A backup that another operation has just made and not yet filled, or
// that a start killed a moment ago left empty, is neither removed nor one
// of the ten: the ten real ones before it are pruned as if it were not there.
TEST_F(BackupsTest, AnEmptyBackupMadeMomentsAgoTakesNoRealOnesPlace) {
  // Ten real backups plus the new one make eleven once the fresh empty folder is left out, so
  // exactly one, the oldest, goes.
  for (int i = 0; i < 10; ++i) make("2020-01-01 10.00." + std::to_string(10 + i) + " cloud");
  std::string filling = backups() + "/2020-01-01 11.00.00 cloud";
  fs::create_directories(filling);
  testing::internal::CaptureStderr();
  std::string made = backup("cloud");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tq] save sync: removed 1 old cloud backup (the newest 10 stay)\n");
  EXPECT_FALSE(fs::exists(backups() + "/2020-01-01 10.00.10 cloud"));
  for (int i = 1; i < 10; ++i)
    EXPECT_TRUE(fs::exists(backups() + "/2020-01-01 10.00." + std::to_string(10 + i) + " cloud"))
        << i;
  EXPECT_TRUE(fs::exists(filling));
  EXPECT_TRUE(fs::exists(made));
}

// Within one second the counters are the order: "cloud 10" is newer than
// "cloud 9", whatever their byte order.
TEST_F(BackupsTest, PrunesCountersInNumberOrder) {
  // There are 12 backups in one second, so with the new one 13 means 3 go. In byte order "cloud
  // 10" to "cloud 12" would sort before "cloud 2" and the wrong three would be removed.
  make("2020-01-01 10.00.00 cloud");
  for (int i = 2; i <= 12; ++i) make("2020-01-01 10.00.00 cloud " + std::to_string(i));
  testing::internal::CaptureStderr();
  backup("cloud");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tq] save sync: removed 3 old cloud backups (the newest 10 stay)\n");
  for (const char *gone : {"cloud", "cloud 2", "cloud 3"})
    EXPECT_FALSE(fs::exists(backups() + "/2020-01-01 10.00.00 " + gone)) << gone;
  for (const char *kept : {"cloud 4", "cloud 9", "cloud 10", "cloud 12"})
    EXPECT_TRUE(fs::exists(backups() + "/2020-01-01 10.00.00 " + kept)) << kept;
}

TEST_F(BackupsTest, NamesThatAreNotBackupsAreNeverPruned) {
  // Each name is close to a cloud backup name but differs from it in one way: the kind, the
  // separators, the digits, a suffix or the case.
  const char *others[] = {
      "2020-01-01 10.00.00 clouds",
      "2020-01-01 10.00.00 cloud x",
      "2020-01-01 10.00.00 cloud 2x",
      "2020-01-01 10:00:00 cloud",
      "2020-01-01 10.00.00  cloud",
      "2020-01-01 10.00.00 cloud ",
      "2020-1-01 10.00.00 cloud",
      "x020-01-01 10.00.00 cloud",
      "2020-01-01 10.00.00 local",
      "2020-01-01 10.00.00 Cloud",
      "notes.txt",
      "2020-01-01 10.00.00 cloud-2",
  };
  for (const char *o : others) {
    EXPECT_FALSE(savesync::is_backup(o, "cloud")) << o;
    make(o);
  }
  EXPECT_TRUE(savesync::is_backup("2020-01-01 10.00.00 cloud", "cloud"));
  EXPECT_TRUE(savesync::is_backup("2020-01-01 10.00.00 cloud 17", "cloud"));
  // Fifteen real backups force a prune, so the odd names are checked while pruning actually
  // removes folders.
  for (int i = 0; i < 15; ++i) make("2019-01-01 10.00." + std::to_string(10 + i) + " cloud");
  testing::internal::CaptureStderr();
  backup("cloud");
  // The prune message is read only to stop it from reaching the output; its text is not checked
  // here.
  testing::internal::GetCapturedStderr();
  for (const char *o : others) EXPECT_TRUE(fs::exists(backups() + "/" + o)) << o;
}

TEST_F(BackupsTest, FailsWhenTheFolderCannotBeMade) {
  // A plain file where the backups folder should be stops the folder from being made, and the out
  // buffer is left as an empty string.
  write_file(backups(), "a file in the way");
  char out[1024];
  EXPECT_EQ(savesync::backup_dir(save().c_str(), "local", out), -1);
  EXPECT_STREQ(out, "");
}

TEST_F(BackupsTest, RmTreeOnMissingPathsAndLinks) {
  // A path that does not exist counts as already removed.
  EXPECT_EQ(savesync::rm_tree(path("missing").c_str()), 0);
  write_file(path("target/keep"), "k");
  fs::create_directory_symlink(path("target"), path("link"));
  EXPECT_EQ(savesync::rm_tree(path("link").c_str()), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_EQ(read_file(path("target/keep")), "k");
  // A trailing "/" would make the system follow the link: still only the
  // link goes.
  for (const char *slashes : {"/", "///"}) {
    fs::create_directory_symlink(path("target"), path("link"));
    EXPECT_EQ(savesync::rm_tree((path("link") + slashes).c_str()), 0) << slashes;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("link")))) << slashes;
    EXPECT_EQ(read_file(path("target/keep")), "k") << slashes;
  }
  // A link inside a removed tree is removed, its target is not touched.
  write_file(path("tree/a/b"), "b");
  fs::create_directory_symlink(path("target"), path("tree/a/in"));
  EXPECT_EQ(savesync::rm_tree((path("tree") + "/").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_EQ(read_file(path("target/keep")), "k");
}

TEST_F(BackupsTest, RmTreeRemovesWhatItCanAndReportsTheRest) {
  write_file(path("tree/a/stuck"), "s");
  write_file(path("tree/a/other"), "o");
  write_file(path("tree/b/c"), "c");
  write_file(path("tree/z"), "z");
  // The flag needs system support, so the test is skipped where it cannot be set.
  if (!set_immutable(path("tree/a/stuck"), true))
    GTEST_SKIP() << "the immutable flag cannot be set here";
  int r = savesync::rm_tree(path("tree").c_str());
  // errno is saved at once, before tree_of and set_immutable can overwrite it.
  int err = errno;
  std::vector<std::string> left = tree_of(path("tree"));
  // The flag is cleared after the listing, so the listing shows what rm_tree left, and before the
  // checks, so the temporary folder can still be removed.
  set_immutable(path("tree/a/stuck"), false);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, EPERM);
  // Everything except the stuck file and the folder that holds it is removed, including the
  // sibling "a/other".
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/stuck"}));
}

}  // namespace
