// Two devices and one cloud folder, end to end: each device is a bundle
// with the real launcher and stand-in host and a home of its own; the
// second one stands in for the phone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "tests/bundle_fixture.h"
#include "tq/host/save_sync.h"

namespace {

namespace fs = std::filesystem;

// Title id used by the host; the cloud copy lives at <cloud folder>/0100TEST/save.tqsync.
constexpr char kTitle[] = "0100TEST";

struct Device {
  BundleFixture b;
  std::string save() const { return b.title_dir + "/save"; }
  std::string slot() const { return read_file(save() + "/slot.dat"); }
  std::string hash() const {
    ss_info info;
    // "?" when the save cannot be scanned.
    return ss_scan(save().c_str(), &info) == 0 ? info.hash : "?";
  }
  // The error_code overload makes a missing backups folder yield an empty list instead of
  // throwing.
  std::vector<std::string> backups(const std::string &kind) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(save() + "-backups", ec)) {
      std::string name = e.path().filename();
      // Keeps entries whose name, past its first 20 characters, is exactly `kind` ("local" or
      // "cloud"). The size check skips names too short to have that part.
      if (name.size() > 20 && name.compare(20, std::string::npos, kind) == 0)
        out.push_back(e.path());
    }
    return out;
  }
};

class DevicesTest : public ::testing::Test {
 protected:
  // The devices are held through unique_ptr so a test can swap in fresh ones. The shared cloud
  // folder is created before any run.
  DevicesTest() : a_(std::make_unique<Device>()), phone_(std::make_unique<Device>()) {
    make_dirs(cloud_dir());
  }
  std::string cloud_dir() const { return cloud_tmp_ / "cloud"; }
  std::string cloud() const { return cloud_dir() + "/" + kTitle + "/save.tqsync"; }
  std::string cloud_hash() const {
    ss_info info;
    return ss_read(cloud().c_str(), nullptr, &info) == 0 ? info.hash : "?";
  }

  // Runs the game on a device; `commits` saves written as "<text> <n>".
  // Returns the run's log.
  std::string play(Device &d, const std::string &text, int commits,
                   std::map<std::string, std::string> env = {}) {
    env["TQHOST_COMMITS"] = std::to_string(commits);
    env["TQHOST_SAVE_TEXT"] = text;
    // The caller's TQ_SAVE_SYNC wins: "0" plays without the cloud, and another folder points the
    // sync elsewhere.
    env["TQHOST_FLUSH_MS"] = "20000";
    if (!env.count("TQ_SAVE_SYNC")) env["TQ_SAVE_SYNC"] = cloud_dir();
    // --no-launcher starts the host without the settings window.
    RunResult r = d.b.launch({"--no-launcher"}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    return d.b.log();
  }
  // Both devices hold "A 1" and agree with the cloud; then each changes it
  // on its own: this device without the cloud, the phone through it.
  void both_change() {
    // Order matters. This device sends "A 1", and the phone, with no save, brings it in. This
    // device then writes "A2 1" with sync off, so its base is still "A 1". The phone writes and
    // sends "P2 1". At this device's next start, both its save and the cloud's differ from its
    // base.
    play(*a_, "A", 1);
    play(*phone_, "", 0);
    play(*a_, "A2", 1, {{"TQ_SAVE_SYNC", "0"}});
    play(*phone_, "P2", 1);
    ASSERT_EQ(a_->slot(), "A2 1\n");
    ASSERT_EQ(phone_->slot(), "P2 1\n");
    ASSERT_EQ(cloud_hash(), phone_->hash());
  }
  // Sets both access and modification time of slot.dat to t seconds. 1600000000 is before the
  // phone's save and 4000000000 is after it, so the newer side is fixed in each case.
  void set_slot_time(Device &d, int64_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d.save() + "/slot.dat").c_str(), times, 0), 0);
  }
  static bool says(const std::string &log, const std::string &text) {
    return log.find(text) != std::string::npos;
  }

  // Declared before the devices, so the cloud folder exists for their whole life and outlives
  // them.
  TempDir cloud_tmp_;
  std::unique_ptr<Device> a_, phone_;
};

// The first run finds nothing anywhere and sends. The phone then brings that save in, with nothing
// of its own to back up. When the phone's later save comes back, this device's "A 2" is kept in
// one local backup.
TEST_F(DevicesTest, ASaveTravelsBothWaysAndWhatItReplacesIsKept) {
  std::string log = play(*a_, "A", 2);
  EXPECT_TRUE(says(log, "[tq] save sync: no save here or in the cloud yet")) << log;
  EXPECT_TRUE(says(log, "[tq] save sync: sent: 1 files, saved ")) << log;
  EXPECT_TRUE(says(log, "tqhost: flush 1")) << log;
  EXPECT_FALSE(says(log, "did not reach the cloud")) << log;
  EXPECT_EQ(cloud_hash(), a_->hash());

  log = play(*phone_, "", 0);
  EXPECT_TRUE(says(log, "[tq] save sync: brought in the cloud's save (from ")) << log;
  EXPECT_EQ(phone_->slot(), "A 2\n");
  EXPECT_TRUE(phone_->backups("local").empty()) << "the phone had no save to keep";

  play(*phone_, "P", 1);
  log = play(*a_, "", 0);
  EXPECT_TRUE(says(log, "); this device's is kept in " + a_->save() + "-backups/")) << log;
  EXPECT_EQ(a_->slot(), "P 1\n");
  ASSERT_EQ(a_->backups("local").size(), 1u);
  EXPECT_EQ(read_file(a_->backups("local")[0] + "/save/slot.dat"), "A 2\n");
  EXPECT_FALSE(exists(a_->save() + ".sync-tmp"));
}

TEST_F(DevicesTest, WhenBothChangedTheNewerWins) {
  struct Case {
    const char *name;
    int64_t local_time;  // of this device's save; the phone's was saved now
    const char *says;
    const char *slot;   // this device's save afterwards
    const char *cloud;  // "mine" or "phone's"
  };
  for (Case c :
       {Case{"the phone's is newer", 1600000000,
             ", the newer of two that both changed); this device's is kept in ", "P2 1\n",
             "phone's"},
        Case{"this device's is newer", 4000000000,
             ") is the newer of two that both changed: it goes to the cloud", "A2 1\n", "mine"}}) {
    SCOPED_TRACE(c.name);
    // Fresh devices and an empty cloud for each case, so the backup counts start at zero.
    a_ = std::make_unique<Device>();
    phone_ = std::make_unique<Device>();
    remove_tree(cloud_dir());
    make_dirs(cloud_dir());
    both_change();
    set_slot_time(*a_, c.local_time);
    // Taken before this device runs, so the phone's-newer case can check that the cloud was left
    // as it was.
    std::string phone_hash = cloud_hash();
    std::string log = play(*a_, "", 0);
    EXPECT_TRUE(says(log, c.says)) << log;
    EXPECT_EQ(a_->slot(), c.slot);
    if (std::string(c.cloud) == "mine") {
      EXPECT_EQ(cloud_hash(), a_->hash());
      ASSERT_EQ(a_->backups("cloud").size(), 1u) << "the replaced cloud save is kept";
      EXPECT_EQ(read_file(a_->backups("cloud")[0] + "/save/slot.dat"), "P2 1\n");
      EXPECT_TRUE(says(log, "[tq] save sync: the cloud's save it replaces (from ")) << log;
    } else {
      EXPECT_EQ(cloud_hash(), phone_hash);
      ASSERT_EQ(a_->backups("local").size(), 1u);
      EXPECT_EQ(read_file(a_->backups("local")[0] + "/save/slot.dat"), "A2 1\n");
    }
  }
}

TEST_F(DevicesTest, ThePlayersChoice) {
  both_change();
  std::string phone_hash = cloud_hash();

  // "ask" leaves both; every send is refused until the player chooses.
  std::string log = play(*a_, "", 0, {{"TQ_SAVE_SYNC_CHOICE", "ask"}});
  EXPECT_TRUE(says(log, "[tq] save sync: both changed: the cloud's save (from ")) << log;
  EXPECT_TRUE(says(log, "[tq] save sync: not sent: the cloud's save")) << log;
  EXPECT_TRUE(says(log, "tqhost: flush 0")) << log;
  EXPECT_TRUE(says(log, "launcher: the save did not reach the cloud; it goes at the next start\n"))
      << log;
  EXPECT_EQ(a_->slot(), "A2 1\n");
  EXPECT_EQ(cloud_hash(), phone_hash);

  // A choice made against a cloud save that has changed since is not used.
  log = play(*a_, "", 0, {{"TQ_SAVE_SYNC_CHOICE", "cloud:0123456789abcdef0123456789abcdef"}});
  EXPECT_TRUE(says(log, "changed after the player chose (now " + phone_hash + ")")) << log;
  EXPECT_TRUE(says(log, "[tq] save sync: both changed: ")) << log;
  EXPECT_EQ(a_->slot(), "A2 1\n");

  // "local:<hash>" while the cloud still has that save sends this device's.
  log = play(*a_, "", 0, {{"TQ_SAVE_SYNC_CHOICE", "local:" + phone_hash}});
  EXPECT_TRUE(says(log, ") is the player's choice: it goes to the cloud")) << log;
  EXPECT_EQ(cloud_hash(), a_->hash());
  ASSERT_EQ(a_->backups("cloud").size(), 1u);
  EXPECT_EQ(read_file(a_->backups("cloud")[0] + "/save/slot.dat"), "P2 1\n");

  // "cloud:<hash>" on the phone, while the cloud has that save, brings it
  // in even though only the phone changed.
  log = play(*phone_, "", 0, {{"TQ_SAVE_SYNC_CHOICE", "cloud:" + cloud_hash()}});
  EXPECT_TRUE(says(log, ", the player's choice); this device's is kept in ")) << log;
  EXPECT_EQ(phone_->slot(), "A2 1\n");
}

TEST_F(DevicesTest, OfflineSkipsTheCloudAtTheStart) {
  play(*a_, "A", 1);
  play(*phone_, "", 0);
  play(*phone_, "P", 1);
  // Offline plays on this device's "A 1" and leaves the phone's newer save in the cloud untouched.
  std::string log = play(*a_, "", 0, {{"TQ_SAVE_SYNC_CHOICE", "offline"}});
  EXPECT_TRUE(says(log,
                   "[tq] save sync: playing on with this device's save; it is not sent until it "
                   "has been compared with the cloud's\n[tq] save sync: the player chose to play "
                   "with this device's save without the cloud's\n"))
      << log;
  EXPECT_EQ(a_->slot(), "A 1\n");
}

TEST_F(DevicesTest, ADamagedCloudPackIsKeptBeforeItIsReplaced) {
  play(*a_, "A", 1);
  std::string damaged = read_file(cloud());
  // Flipping one bit near the end makes ss_read reject the pack. This device's save, although
  // equal to its base, is sent, and the damaged bytes are kept as save.tqsync in one cloud backup.
  damaged[damaged.size() - 10] ^= 0x20;
  write_file(cloud(), damaged);
  std::string log = play(*a_, "", 0);
  EXPECT_TRUE(says(log, "is damaged: playing on with this device's, which replaces it")) << log;
  EXPECT_TRUE(says(log, "is damaged; this device's replaces it, and the damaged file is kept in "))
      << log;
  ASSERT_EQ(a_->backups("cloud").size(), 1u);
  EXPECT_EQ(read_file(a_->backups("cloud")[0] + "/save.tqsync"), damaged);
  EXPECT_EQ(cloud_hash(), a_->hash()) << "this device's save equal to the base still went out";
}

TEST_F(DevicesTest, APackOfAnotherTitleIsNotUsed) {
  play(*a_, "A", 1);
  std::string other = cloud_tmp_ / "other";
  write_file(other + "/slot.dat", "another game");
  ss_info info;
  // A sound pack, but of another title, written at this title's cloud path. It must be left byte
  // for byte, and the local save must stay as it is.
  ASSERT_EQ(ss_pack(other.c_str(), "OTHERGAME", cloud().c_str(), &info), 0);
  std::string before = read_file(cloud());
  std::string log = play(*a_, "", 0);
  EXPECT_TRUE(says(log, "is OTHERGAME's, not 0100TEST's: not used")) << log;
  EXPECT_EQ(a_->slot(), "A 1\n");
  EXPECT_EQ(read_file(cloud()), before);
}

TEST_F(DevicesTest, AnEmptyCloudFolderGetsTheSaveEvenWhenItEqualsTheBase) {
  play(*a_, "A", 1);
  std::string fresh = cloud_tmp_ / "fresh";
  make_dirs(fresh);
  // The save equals the base, but the new folder has no copy, so it is still sent ("flush 1") and
  // the pack there has this device's hash.
  std::string log = play(*a_, "", 0, {{"TQ_SAVE_SYNC", fresh}});
  EXPECT_TRUE(says(log, ") is not in the cloud yet: it goes to the cloud")) << log;
  EXPECT_TRUE(says(log, "tqhost: flush 1")) << log;
  ss_info info;
  ASSERT_EQ(ss_read((fresh + "/0100TEST/save.tqsync").c_str(), nullptr, &info), 0);
  EXPECT_EQ(info.hash, a_->hash());
}

}  // namespace
