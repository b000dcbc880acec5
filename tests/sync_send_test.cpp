// Sending saves: one send against every state of the cloud, and the sender
// of a real host process: the pause after a burst of commits, the flush,
// and the messages of refused sends.
#include "tq/host/sync_send.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "sync_test_util.h"
#include "tq/host/sync_base.h"

// While armed, making the folder g_arrival_dir first puts the pack at
// g_arrival_pack in g_arrival_dir/save.tqsync: another device storing its
// save between this send's fetch and its store.
std::atomic<bool> g_arrival_armed{false};
std::string g_arrival_dir, g_arrival_pack;
// While armed, making the folder g_end_dir ends the process instead: a host
// that ends while its send is about to store.
std::atomic<bool> g_end_armed{false};
std::string g_end_dir;

extern "C" int mkdir(const char *path, mode_t mode) {
  if (g_arrival_armed && g_arrival_dir == path && g_arrival_armed.exchange(false))
    fs::copy_file(g_arrival_pack, g_arrival_dir + "/save.tqsync",
                  fs::copy_options::overwrite_existing);
  if (g_end_armed && g_end_dir == path) _exit(0);
  using real_fn = int (*)(const char *, mode_t);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "mkdir"));
  return real(path, mode);
}

namespace {

const save_files kDevice = {{"save/slot", "device"}, {"save_device/state", "device state"}};
const save_files kCloud = {{"save/slot", "cloud"}};

class SendTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    save_ = path("0100TEST/save");
    root_ = path("cloud");
    cloud_ = root_ + "/0100TEST/save.tqsync";
    fs::create_directories(root_);
  }
  std::string base() {
    char b[33];
    savesync::read_base(save_.c_str(), b);
    return b;
  }
  int send(bool force = false) {
    StderrPipe err;
    int r = savesync::send_save(save_.c_str(), "0100TEST", cloud_.c_str(), root_.c_str(), force);
    said_ = err.take();
    return r;
  }

  std::string save_, root_, cloud_, said_;
};

TEST_F(SendTest, AgainstEachStateOfTheCloud) {
  struct Case {
    const char *name;
    const char
        *cloud;  // "none", "same", "base", "other", "damaged", "newer", "no folder", "blocked"
    const char *base;  // "device", "cloud", ""
    bool force;
    int result;
    const char *says;         // "" for silence
    const char *cloud_after;  // "device", "before"
    const char *base_after;   // "device", "before"
  };
  const Case cases[] = {
      {"the save equals the base: nothing to send, cloud not even read", "no folder", "device",
       false, 1, "", "before", "before"},
      {"no cloud file", "none", "", false, 1, "sent: 2 files, saved ", "device", "device"},
      {"the cloud holds this save already", "same", "", false, 1, "", "before", "device"},
      {"only this device changed", "base", "cloud", false, 1, "sent: 2 files", "device", "device"},
      {"both changed", "other", "", false, 0, "", "before", "before"},
      {"a damaged cloud file", "damaged", "", false, 1,
       "is damaged; this device's replaces it, and the damaged file is kept in ", "device",
       "device"},
      {"a pack of a newer format", "newer", "", false, 0, "cannot be read now; sending later",
       "before", "before"},
      {"the cloud folder is not there", "no folder", "", false, 0,
       "cannot be read now; sending later", "before", "before"},
      {"the cloud file's folder cannot be made", "blocked", "", false, 0,
       "[tq] [RED] save sync: sending to ", "before", "before"},
      {"asked to send a save equal to the base into an empty cloud", "none", "device", true, 1,
       "sent: 2 files", "device", "device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("0100TEST"));
    fs::remove_all(root_);
    fs::create_directories(root_);
    put_save(save_, kDevice, 1600000000);
    std::string device = hash_of(save_), kind = c.cloud, cloud_hash;
    if (kind == "same") cloud_hash = make_pack(path("scratch/save"), kDevice, "0100TEST", cloud_);
    if (kind == "base" || kind == "other" || kind == "newer")
      cloud_hash = make_pack(path("scratch/save"), kCloud, "0100TEST", cloud_);
    if (kind == "damaged") write_file(cloud_, "TQSYNC1\ndamaged");
    if (kind == "newer") {
      std::string bytes = read_file(cloud_);
      bytes[8] = 2;
      write_file(cloud_, bytes);
    }
    if (kind == "no folder") fs::remove_all(root_);
    if (kind == "blocked") fs::create_symlink(path("nowhere"), root_ + "/0100TEST");
    std::string b = c.base;
    if (!b.empty())
      savesync::write_base(save_.c_str(), (b == "device" ? device : cloud_hash).c_str());
    std::string base_before = base(), cloud_before = read_file(cloud_);

    EXPECT_EQ(send(c.force), c.result) << said_;
    if (*c.says) {
      EXPECT_NE(said_.find(c.says), std::string::npos) << said_;
    } else {
      EXPECT_EQ(said_.find("[RED]"), std::string::npos) << said_;
      EXPECT_EQ(said_.find("save sync: sent:"), std::string::npos) << said_;
    }
    ss_info now{};
    if (std::string(c.cloud_after) == "device") {
      ASSERT_EQ(ss_read(cloud_.c_str(), nullptr, &now), 0);
      EXPECT_EQ(now.hash, device);
    } else {
      EXPECT_EQ(read_file(cloud_), cloud_before);
    }
    EXPECT_EQ(base(), std::string(c.base_after) == "device" ? device : base_before);
    if (kind == "damaged") {
      auto kept = backups_of(save_, "cloud");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_file(kept[0] + "/save.tqsync"), "TQSYNC1\ndamaged");
    } else {
      EXPECT_TRUE(backups_of(save_, "cloud").empty());
    }
    EXPECT_FALSE(fs::exists(save_ + ".sync-tmp")) << "the staging folder goes at the end";
  }
}

// A folder of the save that its owner may not write is copied as it is into
// the send's staging folder, which must still go at the end, so that the
// next send goes out too.
TEST_F(SendTest, ReadOnlyFoldersInTheSaveDoNotStopLaterSends) {
  for (const char *folder :
       {"0100TEST/save/extra", "0100TEST/save_device/extra", "0100TEST/save"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(path("0100TEST"));
    fs::remove_all(root_);
    fs::create_directories(root_);
    put_save(save_, {{"save/slot", "first"},
                     {"save/extra/kept", "kept"},
                     {"save_device/state", "state"},
                     {"save_device/extra/kept", "kept"}});
    chmod(path(folder).c_str(), 0555);
    int sent = as_user([&] {
      int first = send();
      write_file(save_ + "/slot", "second");
      return first + 2 * send();
    });
    EXPECT_EQ(sent, 3) << "1: the first send went out, 2: the second";
    ss_info cloud{};
    ASSERT_EQ(ss_read(cloud_.c_str(), nullptr, &cloud), 0);
    EXPECT_EQ(cloud.hash, hash_of(save_));
    EXPECT_FALSE(fs::exists(save_ + ".sync-tmp")) << "the staging folder goes at the end";
  }
}

// A damaged cloud file that cannot be replaced (its folder may not be
// written) is kept in a backup once it is replaced, not at every send that
// fails, and no failed send prunes a real backup: all ten stay.
TEST_F(SendTest, FailedSendsOverADamagedCloudFileKeepNoCopiesOfIt) {
  put_save(save_, kDevice);
  std::vector<std::string> real;
  for (int i = 1; i <= 10; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "-backups/2024-01-%02d 10.00.00 cloud", i);
    real.push_back(save_ + name);
    write_file(real.back() + "/save.tqsync", "the phone's save " + std::to_string(i));
  }
  write_file(cloud_, "TQSYNC1\ntorn");
  chmod((root_ + "/0100TEST").c_str(), 0555);
  int failed = as_user([&] {
    int n = 0;
    for (int i = 0; i < 12; ++i) n += send() == 0;
    return n;
  });
  EXPECT_EQ(failed, 12);
  EXPECT_EQ(read_file(cloud_), "TQSYNC1\ntorn");
  EXPECT_EQ(backups_of(save_, "cloud"), real);

  // Replaced at last: the damaged file is kept, and the oldest backup goes.
  chmod((root_ + "/0100TEST").c_str(), 0755);
  EXPECT_EQ(as_user([&] { return send(); }), 1);
  auto kept = backups_of(save_, "cloud");
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 9),
            std::vector<std::string>(real.begin() + 1, real.end()));
  EXPECT_EQ(read_file(kept[9] + "/save.tqsync"), "TQSYNC1\ntorn");
}

// A save that another device stores after this send fetched the cloud file
// is not replaced: the send says so and tries later, and the next send
// compares with it (here both changed since the last sync: not sent).
TEST_F(SendTest, APackStoredMeanwhileByAnotherDeviceIsNotReplaced) {
  put_save(save_, kDevice);
  std::string base_hash = make_pack(path("scratch/save"), kCloud, "0100TEST", cloud_);
  savesync::write_base(save_.c_str(), base_hash.c_str());
  save_files phone = kCloud;
  phone["save/slot"] = "played on the phone";
  std::string phone_hash = make_pack(path("scratch/save"), phone, "0100TEST", path("phone.tqsync"));
  std::string phone_pack = read_file(path("phone.tqsync"));

  g_arrival_dir = root_ + "/0100TEST";
  g_arrival_pack = path("phone.tqsync");
  g_arrival_armed = true;
  EXPECT_EQ(send(), 0);
  EXPECT_FALSE(g_arrival_armed) << "the store did not make the cloud's folder";
  EXPECT_EQ(said_, "[tq] save sync: the cloud's save " + cloud_ +
                       " changed while this device's was being sent; sending later\n");
  EXPECT_EQ(read_file(cloud_), phone_pack);
  EXPECT_EQ(base(), base_hash);

  savesync::told = 0;  // told once per process: an earlier test may have told it
  EXPECT_EQ(send(), 0);
  EXPECT_NE(said_.find("[tq] save sync: not sent: the cloud's save"), std::string::npos) << said_;
  EXPECT_EQ(read_file(cloud_), phone_pack);
  EXPECT_NE(phone_hash, base_hash);
}

// A host that ends while its send replaces a damaged cloud file (the limit
// of its flush passed during the store, say) has already kept that file in
// a backup; the launcher's send that follows replaces it without keeping a
// second copy, which would push a real backup out of the ten kept.
TEST_F(SendTest, ADamagedCloudFileKeptByASendThatWasCutShortIsNotKeptTwice) {
  put_save(save_, kDevice);
  write_file(cloud_, "TQSYNC1\ntorn");
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    g_end_dir = root_ + "/0100TEST";
    g_end_armed = true;
    savesync::send_save(save_.c_str(), "0100TEST", cloud_.c_str(), root_.c_str(), false);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the send did not reach its store";
  ASSERT_EQ(backups_of(save_, "cloud").size(), 1u);
  ASSERT_EQ(read_file(cloud_), "TQSYNC1\ntorn");

  setenv("TQ_SAVE_SYNC", root_.c_str(), 1);
  StderrPipe err;
  int sent = save_sync_after_exit(save_.c_str(), "0100TEST");
  said_ = err.take();
  unsetenv("TQ_SAVE_SYNC");
  EXPECT_EQ(sent, 1) << said_;
  ss_info now{};
  ASSERT_EQ(ss_read(cloud_.c_str(), nullptr, &now), 0);
  EXPECT_EQ(now.hash, hash_of(save_));
  auto kept = backups_of(save_, "cloud");
  ASSERT_EQ(kept.size(), 1u) << said_;
  EXPECT_EQ(read_file(kept[0] + "/save.tqsync"), "TQSYNC1\ntorn");
  EXPECT_NE(said_.find("the damaged file is kept in " + kept[0] + "\n"), std::string::npos)
      << said_;
  EXPECT_FALSE(fs::exists(save_ + ".sync-tmp"));
}

// The newest "cloud" backup counts as holding the damaged cloud file only
// when a regular file there holds its bytes. A FIFO named like it holds
// the send for ever; a link to the cloud file shows the damaged bytes only
// until this send replaces them. Either way the send keeps its own copy.
TEST_F(SendTest, OnlyARegularFileInABackupIsADamagedCloudFileKept) {
  const std::string older = save_ + "-backups/2020-01-01 10.00.00 cloud";
  struct Case {
    const char *name;
    std::function<void(const std::string &)> make;
  } cases[] = {
      {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"a link to the cloud file", [this](const std::string &p) { fs::create_symlink(cloud_, p); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(save_ + "-backups");
    fs::remove(save_ + ".sync");  // the base a case before wrote
    put_save(save_, kDevice);
    write_file(cloud_, "TQSYNC1\ntorn");
    fs::create_directories(older);
    c.make(older + "/save.tqsync");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      savesync::send_save(save_.c_str(), "0100TEST", cloud_.c_str(), root_.c_str(), false);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the send hung";
      continue;
    }
    ss_info now{};
    ASSERT_EQ(ss_read(cloud_.c_str(), nullptr, &now), 0);
    EXPECT_EQ(now.hash, hash_of(save_));
    auto kept = backups_of(save_, "cloud");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], older);
    EXPECT_EQ(read_file(kept[1] + "/save.tqsync"), "TQSYNC1\ntorn");
  }
}

TEST_F(SendTest, AnEmptySaveIsNeverSent) {
  fs::create_directories(save_);
  write_file(save_ + "/.DS_Store", "finder");
  EXPECT_EQ(send(true), 1);
  EXPECT_FALSE(fs::exists(cloud_));
}

TEST_F(SendTest, AfterExitWithoutASavePathOrWithoutTheCloudDoesNothing) {
  put_save(save_, kDevice);
  setenv("TQ_SAVE_SYNC", root_.c_str(), 1);
  EXPECT_EQ(save_sync_after_exit(nullptr, "0100TEST"), 1);
  EXPECT_EQ(save_sync_after_exit("", "0100TEST"), 1);
  // Without a title there is no cloud file to send to, as at the start.
  EXPECT_EQ(save_sync_after_exit(save_.c_str(), nullptr), 1);
  EXPECT_EQ(save_sync_after_exit(save_.c_str(), ""), 1);
  unsetenv("TQ_SAVE_SYNC");
  EXPECT_EQ(save_sync_after_exit(save_.c_str(), "0100TEST"), 1);
  EXPECT_FALSE(fs::exists(cloud_));
  setenv("TQ_SAVE_SYNC", root_.c_str(), 1);
  EXPECT_EQ(save_sync_after_exit((save_ + "/").c_str(), "0100TEST"), 1);
  EXPECT_TRUE(fs::exists(cloud_));
  EXPECT_TRUE(fs::exists(save_ + ".sync"));
  unsetenv("TQ_SAVE_SYNC");
}

// While save sync is off in a process, the host's calls change nothing.
TEST_F(SendTest, CommitsAndFlushesWhileOffDoNothing) {
  ASSERT_EQ(savesync::g_on.load(), 0);
  save_sync_committed();
  EXPECT_EQ(save_sync_flush(0), 1);
  std::lock_guard<std::mutex> lock(savesync::g_mu());
  EXPECT_EQ(savesync::g_commits, 0u);
}

// ---- the sender of a real host process ----

struct host_run {
  proc_result r;
  std::vector<double> commits;  // the times of the commits, in seconds
};

class SenderTest : public SendTest {
 protected:
  host_run host(std::map<std::string, std::string> vars) {
    vars["TQ_ROOT"] = path("0100TEST");
    vars["TQ_SAVE"] = save_;
    if (!vars.count("TQ_SAVE_SYNC")) vars["TQ_SAVE_SYNC"] = root_;
    host_run run;
    run.r = run_env({bin("tqhost"), path("tq")}, vars);
    EXPECT_EQ(run.r.status, 0) << run.r.out;
    EXPECT_EQ(run.r.out.find("Sanitizer"), std::string::npos) << run.r.out;
    for (const std::string &line : split_lines(run.r.out)) {
      if (line.rfind("tqhost: commit ", 0) == 0)
        run.commits.push_back(std::atof(line.substr(line.find(" at ") + 4).c_str()));
    }
    return run;
  }
  static std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // When the cloud file was last written, in seconds.
  double stored_at() {
    struct stat st {};
    if (stat(cloud_.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  }
};

TEST_F(SenderTest, ABurstOfCommitsIsSentOnceAfterTheLastOne) {
  host_run run =
      host({{"TQHOST_COMMITS", "5"}, {"TQHOST_COMMIT_MS", "150"}, {"TQHOST_WAIT", "5.5"}});
  ASSERT_EQ(run.commits.size(), 5u) << run.r.out;
  EXPECT_EQ(count_of(run.r.out, "[tq] save sync: sent: "), 1) << run.r.out;
  double after = stored_at() - run.commits.back();
  EXPECT_GT(after, 2.5) << "sent before the pause after the last commit";
  EXPECT_LT(after, 5.5);
  EXPECT_NE(run.r.out.find("tqhost: flush 1\n"), std::string::npos) << run.r.out;
}

TEST_F(SenderTest, CommitsCloserThanThePausePostponeTheSend) {
  host_run run =
      host({{"TQHOST_COMMITS", "3"}, {"TQHOST_COMMIT_MS", "2000"}, {"TQHOST_WAIT", "5"}});
  ASSERT_EQ(run.commits.size(), 3u) << run.r.out;
  EXPECT_EQ(count_of(run.r.out, "[tq] save sync: sent: "), 1) << run.r.out;
  EXPECT_GT(stored_at() - run.commits.back(), 2.5);
  EXPECT_NE(run.r.out.find("tqhost: flush 1\n"), std::string::npos) << run.r.out;
}

TEST_F(SenderTest, AFlushSendsAtOnce) {
  host_run run = host({{"TQHOST_COMMITS", "1"}});
  ASSERT_EQ(run.commits.size(), 1u) << run.r.out;
  EXPECT_LT(stored_at() - run.commits.back(), 2.5) << "the flush did not wait for the pause";
  EXPECT_NE(run.r.out.find("tqhost: flush 1\n"), std::string::npos) << run.r.out;
}

TEST_F(SenderTest, AFlushReportsAFailedSendAndALimitThatPassed) {
  fs::create_symlink(path("nowhere"), root_ + "/0100TEST");  // no cloud file, no folder for one
  host_run failed = host({{"TQHOST_COMMITS", "1"}});
  EXPECT_NE(failed.r.out.find("[tq] [RED] save sync: sending to "), std::string::npos);
  EXPECT_NE(failed.r.out.find("tqhost: flush 0\n"), std::string::npos) << failed.r.out;
  fs::remove(root_ + "/0100TEST");
  host_run late = host({{"TQHOST_COMMITS", "1"}, {"TQHOST_FLUSH_MS", "0"}});
  EXPECT_NE(late.r.out.find("tqhost: flush 0\n"), std::string::npos) << late.r.out;
}

TEST_F(SenderTest, ARefusedSendIsReportedOncePerProcess) {
  put_save(save_, kDevice);
  make_pack(path("scratch/save"), kCloud, "0100TEST", cloud_);
  std::string before = read_file(cloud_);
  host_run run =
      host({{"TQ_SAVE_SYNC_CHOICE", "ask"}, {"TQHOST_COMMITS", "2"}, {"TQHOST_COMMIT_MS", "3600"}});
  EXPECT_NE(run.r.out.find("both changed: the cloud's save"), std::string::npos) << run.r.out;
  EXPECT_EQ(count_of(run.r.out, "[tq] save sync: not sent: the cloud's save (from "), 1)
      << run.r.out;
  EXPECT_NE(run.r.out.find("tqhost: flush 0\n"), std::string::npos) << run.r.out;
  EXPECT_EQ(read_file(cloud_), before);
}

TEST_F(SenderTest, OffTheHostCommitsWithoutTheSynchroniser) {
  fs::create_directories(save_);
  host_run run = host({{"TQ_SAVE_SYNC", "0"}, {"TQHOST_COMMITS", "2"}});
  EXPECT_EQ(run.commits.size(), 2u);
  EXPECT_EQ(run.r.out.find("[tq]"), std::string::npos) << run.r.out;
  EXPECT_NE(run.r.out.find("tqhost: flush 1\n"), std::string::npos) << run.r.out;
  EXPECT_FALSE(fs::exists(save_ + ".sync"));
  EXPECT_FALSE(fs::exists(cloud_));
}

}  // namespace
