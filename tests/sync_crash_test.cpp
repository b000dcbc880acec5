// A process killed at any moment of a start that brings a save in, or of a
// send, loses nothing: the next start finds a whole save (the old or the
// new), every replaced save in a backup, the cloud file absent or sound,
// and no staging folder.
//
// After each kill the launcher's send after the host has ended runs too.
//
// The moments: every call of the file operations that move or publish
// (killed there by the preloaded fault library), a sample of the opens and
// writes, and random times within the length of a whole run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "sync_test_util.h"
#include "tq/host/sync_base.h"

namespace {

std::string big_text(const std::string &seed, size_t n) {
  std::string s;
  while (s.size() < n) s += seed + std::to_string(s.size());
  return s;
}

save_files many_files(const std::string &tag) {
  save_files f;
  for (int i = 0; i < 24; ++i)
    f["save/dir" + std::to_string(i % 4) + "/f" + std::to_string(i)] = big_text(tag, 16384);
  f["save_device/state"] = tag + " state";
  return f;
}

const save_files kOld = many_files("old");
// A base that neither save has: both changed since the last sync.
const char kNeither[] = "0123456789abcdef0123456789abcdef";
const save_files kNew = many_files("new");

// The state a scenario starts from.
struct Scenario {
  const char *name;
  save_files device;   // this device's save
  const char *base;    // "device", "cloud", or "neither" (both changed; this device's is newer)
  bool damaged_cloud;  // the cloud file is damaged (else a pack of kNew)
  bool pulls;          // the start brings the cloud's save in
};

class CrashTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    save_ = path("0100TEST/save");
    root_ = path("cloud");
    cloud_ = root_ + "/0100TEST/save.tqsync";
    new_hash_ = make_pack(path("scratch/save"), kNew, "0100TEST", path("new.tqsync"));
    old_hash_ = make_pack(path("scratch/save"), kOld, "0100TEST", path("old.tqsync"));
    damaged_ = read_file(path("new.tqsync"));
    damaged_[damaged_.size() - 20] ^= 1;
  }

  void prepare(const Scenario &sc) {
    for (const char *p : {"0100TEST", "cloud"}) fs::remove_all(path(p));
    std::string base = sc.base;
    put_save(save_, sc.device, base == "neither" ? 1700000000 : 1600000000);
    write_file(cloud_, sc.damaged_cloud ? damaged_ : read_file(path("new.tqsync")));
    initial_base_ = base == "device" ? hash_of(save_) : base == "cloud" ? new_hash_ : kNeither;
    savesync::write_base(save_.c_str(), initial_base_.c_str());
  }

  std::map<std::string, std::string> env(const std::string &op = "", long at = 0) {
    std::map<std::string, std::string> e{
        {"TQ_SAVE_SYNC", root_},
        {"LD_PRELOAD", fault_lib()},
        {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    if (!op.empty()) {
      e["TQFAULT_OP"] = op;
      e["TQFAULT_AT"] = std::to_string(at);
      e["TQFAULT_MODE"] = "kill";
    }
    return e;
  }
  proc_result start(const std::map<std::string, std::string> &e, long kill_after_us = -1) {
    return run_env({bin("sync_driver"), "mount", save_, "0100TEST"}, e, kill_after_us);
  }

  // The calls of each operation in a whole run.
  std::map<std::string, long> counts(const Scenario &sc) {
    prepare(sc);
    auto e = env();
    e["TQFAULT_COUNTS"] = path("counts.txt");
    proc_result r = start(e);
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, long> out;
    std::ifstream in(path("counts.txt"));
    std::string op;
    long n;
    while (in >> op >> n) out[op] = n;
    return out;
  }

  std::string base() {
    char b[33];
    savesync::read_base(save_.c_str(), b);
    return b;
  }

  // True when the cloud file is absent or a sound pack; its hash in `hash`.
  bool cloud_sound(std::string *hash) {
    hash->clear();
    if (!fs::exists(cloud_)) return true;
    ss_info info;
    if (ss_read(cloud_.c_str(), nullptr, &info) != 0) return read_file(cloud_) == damaged_;
    *hash = info.hash;
    return true;
  }

  bool in_a_backup(const char *kind, const save_files &files) {
    for (const std::string &b : backups_of(save_, kind)) {
      if (files_of(b + "/save") == files) return true;
    }
    return false;
  }
  bool damaged_kept() {
    for (const std::string &b : backups_of(save_, "cloud")) {
      if (read_file(b + "/save.tqsync") == damaged_) return true;
    }
    return false;
  }

  // Every "cloud" backup holds the cloud's whole save, or nothing yet, and
  // a damaged cloud file is kept once, whichever send replaced it.
  void check_cloud_backups() {
    int damaged_copies = 0;
    for (const std::string &b : backups_of(save_, "cloud")) {
      save_files kept = files_of(b + "/save");
      if (fs::exists(b + "/save.tqsync")) {  // a damaged file, kept as it was
        damaged_copies += read_file(b + "/save.tqsync") == damaged_;
        continue;
      }
      EXPECT_TRUE(kept.empty() || kept == kNew) << b << " holds part of a save";
    }
    EXPECT_LE(damaged_copies, 1) << "the damaged cloud file is kept more than once";
  }

  // The save is whole, the old one or the new, and a replaced one is kept.
  void check_save(const Scenario &sc) {
    save_files now = files_of(save_);
    ASSERT_TRUE(now == sc.device || now == kNew) << "the save is neither the old one nor the new";
    if (now != sc.device) {
      EXPECT_TRUE(in_a_backup("local", sc.device)) << "the replaced save is not in a backup";
    }
  }

  // The cloud file is absent or sound, a damaged one replaced only once
  // kept, and the base never ahead of the cloud: it names a save that the
  // cloud holds or held (the one it held at first is recorded once it is
  // kept in a backup, before it is replaced).
  void check_cloud(const Scenario &sc) {
    std::string cloud_hash;
    ASSERT_TRUE(cloud_sound(&cloud_hash)) << "the cloud file is neither absent nor a sound pack";
    if (sc.damaged_cloud && read_file(cloud_) != damaged_) {
      EXPECT_TRUE(damaged_kept()) << "the damaged cloud file was replaced without a backup";
    }
    std::string b = base();
    bool held = b == cloud_hash || (!sc.damaged_cloud && b == new_hash_);
    EXPECT_TRUE(b == initial_base_ || held)
        << "the base " << b << " is ahead of the cloud " << cloud_hash;
  }

  // Kills one run at a moment; then a start without the cloud must find
  // the save whole, and a start with it must bring both in step.
  void kill_and_recover(const Scenario &sc, const std::map<std::string, std::string> &e,
                        long kill_after_us, const std::string &moment) {
    SCOPED_TRACE(moment);
    prepare(sc);
    start(e, kill_after_us);
    check_cloud(sc);
    // The launcher sends once more after the host has ended, before any
    // next start: what reaches the cloud is one whole save, never a mix.
    proc_result after = run_env({bin("sync_driver"), "after_exit", save_, "0100TEST"}, env());
    std::string sent;
    ASSERT_TRUE(cloud_sound(&sent));
    EXPECT_TRUE(sent.empty() || sent == old_hash_ || sent == new_hash_)
        << "the send after the host ended stored a mix of two saves\n"
        << after.out;
    check_cloud(sc);
    if (sc.pulls) {
      auto offline = env();
      offline["TQ_SAVE_SYNC_CHOICE"] = "offline";
      proc_result r = start(offline);
      ASSERT_EQ(r.status, 0) << r.out;
      check_save(sc);
      EXPECT_FALSE(fs::exists(save_ + ".sync-tmp")) << r.out;
    }
    proc_result next = start(env());
    ASSERT_EQ(next.status, 0) << next.out;
    check_save(sc);
    check_cloud(sc);
    check_cloud_backups();
    EXPECT_FALSE(fs::exists(save_ + ".sync-tmp")) << next.out;
    std::string cloud_hash;
    cloud_sound(&cloud_hash);
    EXPECT_EQ(cloud_hash, hash_of(save_)) << "the next start did not bring the two in step\n"
                                          << next.out;
    ++moments_;
  }

  // How many calls of an operation are tried: every one of those that move
  // or publish, an even sample of the rest.
  static long step_for(const std::string &op, long n) {
    bool moves = op == "rename" || op == "renameat2" || op == "unlink" || op == "rmdir";
    return moves ? 1 : std::max(1L, n / (op == "fsync" || op == "mkdir" ? 12 : 4));
  }

  void sweep(const Scenario &sc) {
    for (const auto &[op, n] : counts(sc)) {
      if (op == "lsetxattr" || op == "copy_file_range") continue;
      for (long at = 1; at <= n; at += step_for(op, n))
        kill_and_recover(sc, env(op, at), -1,
                         op + " " + std::to_string(at) + " of " + std::to_string(n));
    }
    // Random moments within the length of a whole run.
    prepare(sc);
    auto t0 = std::chrono::steady_clock::now();
    start(env());
    long whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<long> when(0, whole);
    for (int i = 0; i < 12; ++i) {
      long us = when(rng);
      kill_and_recover(sc, env(), us, "after " + std::to_string(us) + " us");
    }
    std::printf("%s: %d moments\n", sc.name, moments_);
  }

  std::string save_, root_, cloud_, new_hash_, old_hash_, damaged_, initial_base_;
  int moments_ = 0;
};

TEST_F(CrashTest, BringingTheCloudsSaveIn) {
  sweep({"bring in", kOld, "device", false, true});
}

TEST_F(CrashTest, SendingThisDevicesSave) {
  sweep({"send", kOld, "cloud", false, false});
}

TEST_F(CrashTest, KeepingTheCloudsSaveBeforeReplacingIt) {
  sweep({"keep and replace", kOld, "neither", false, false});
}

TEST_F(CrashTest, ReplacingADamagedCloudFile) {
  sweep({"replace damaged", kOld, "device", true, false});
}

}  // namespace
