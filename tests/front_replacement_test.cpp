// A host's own file front takes the place of the library's defaults, and the
// timed fetch stays sound however late that front answers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "savesync_fixture.h"
#include "tq/host/cloud_file.h"
#include "tq/host/save_sync.h"

namespace {

// How the replacement front behaves; set by each test.
std::atomic<int> g_delay_ms{0};
std::atomic<int> g_result{1};
std::atomic<int> g_calls{0}, g_finished{0};
std::mutex g_content_mu;  // guards g_content
std::string g_content = "from the replacement";
std::string g_last_dest;                 // guarded by g_content_mu
std::atomic<bool> g_cloud_grows{false};  // the cloud file grows while it is fetched
// The first look at this folder takes g_slow_ms: a volume that does not
// answer at once.
std::atomic<const char *> g_slow_folder{nullptr};
std::atomic<int> g_slow_ms{0};

}  // namespace

// Takes the place of the C library's for the library under test.
extern "C" int stat(const char *path, struct stat *st) {
  const char *slow = g_slow_folder.load();
  if (slow && std::strcmp(path, slow) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms.exchange(0)));
  using real_fn = int (*)(const char *, struct stat *);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "stat"));
  return real(path, st);
}

// The replacement: writes its content (even when it then reports a failure,
// as a careless front might) after the delay.
extern "C" int front_save_sync_fetch(const char *cloud, const char *dest) {
  g_calls++;
  if (g_cloud_grows) write_file(cloud, read_file(cloud) + " and more");
  std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms.load()));
  std::string content;
  {
    std::lock_guard<std::mutex> lock(g_content_mu);
    content = g_content;
    g_last_dest = dest;
  }
  write_file(dest, content);
  int r = g_result;
  g_finished++;
  return r;
}

extern "C" int front_save_sync_store(const char *, const char *) {
  g_calls++;
  return 1;
}

extern "C" int tq_fs_clone_committed(const char *, const char *) {
  g_calls++;
  errno = ENOTSUP;
  return -1;
}

namespace {

class FrontReplacementTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    g_delay_ms = 0;
    g_result = 1;
    g_calls = 0;
    g_finished = 0;
    set_content("from the replacement");
    fs::create_directories(path("stage"));
  }
  static void set_content(const std::string &s) {
    std::lock_guard<std::mutex> lock(g_content_mu);
    g_content = s;
  }
  static void wait_finished(int n) {
    for (int i = 0; i < 1500 && g_finished < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(g_finished, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker's clean-up
  }
  std::string dest() const { return path("stage/in.tqsync"); }
};

TEST_F(FrontReplacementTest, TheHostsFrontIsTheOneCalled) {
  EXPECT_EQ(savesync::fetch_timed("/nowhere/save.tqsync", dest().c_str()), 1);
  EXPECT_EQ(read_file(dest()), "from the replacement");
  EXPECT_EQ(front_save_sync_store("a", "b"), 1);
  EXPECT_EQ(tq_fs_clone_committed("a", "b"), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(g_calls, 3);
  // The front copies into a file of its own beside the destination.
  std::lock_guard<std::mutex> lock(g_content_mu);
  EXPECT_NE(g_last_dest, dest());
  EXPECT_EQ(fs::path(g_last_dest).parent_path(), fs::path(dest()).parent_path());
}

TEST_F(FrontReplacementTest, AFailingFrontLeavesNoDestination) {
  g_result = -1;
  EXPECT_EQ(savesync::fetch_timed("/c/save.tqsync", dest().c_str()), -1);
  g_result = 0;
  EXPECT_EQ(savesync::fetch_timed("/c/save.tqsync", dest().c_str()), 0);
  EXPECT_EQ(tree_of(path("stage")), std::vector<std::string>{});
}

TEST_F(FrontReplacementTest, AnAnswerAfterTheLimitLeavesNoFile) {
  g_delay_ms = 10500;
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(savesync::fetch_timed("/c/save.tqsync", dest().c_str()), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tq] save sync: the cloud's save did not come within 10 s\n");
  EXPECT_GE(waited, std::chrono::seconds(10));
  wait_finished(1);
  EXPECT_EQ(tree_of(path("stage")), std::vector<std::string>{});
}

// An abandoned fetch that answers late does not disturb the next fetch of
// the same destination.
TEST_F(FrontReplacementTest, AnAbandonedWorkerKeepsOffTheNextFetch) {
  g_delay_ms = 600;
  set_content("late and stale");
  testing::internal::CaptureStderr();
  EXPECT_EQ(savesync::fetch_within("/c/save.tqsync", dest().c_str(), 100), -1);
  testing::internal::GetCapturedStderr();
  g_delay_ms = 0;
  set_content("fresh");
  EXPECT_EQ(savesync::fetch_timed("/c/save.tqsync", dest().c_str()), 1);
  wait_finished(2);
  EXPECT_EQ(read_file(dest()), "fresh");
  EXPECT_EQ(tree_of(path("stage")), std::vector<std::string>{"in.tqsync"});
}

// Whether the cloud folder is there is asked within the limit too: a
// volume that does not answer keeps the start waiting no longer than a
// fetch that does not answer.
TEST_F(FrontReplacementTest, ACloudFolderThatDoesNotAnswerIsWithinTheLimit) {
  std::string cloud = path("cloud");
  fs::create_directories(cloud);
  g_slow_ms = 800;
  // A worker may still look at the name after the test has ended.
  static char slow[4096];
  std::snprintf(slow, sizeof slow, "%s", cloud.c_str());
  g_slow_folder = slow;
  testing::internal::CaptureStderr();
  EXPECT_EQ(savesync::fetch_within("/c/save.tqsync", dest().c_str(), 100, cloud.c_str()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  testing::internal::GetCapturedStderr();
  wait_finished(1);  // the front is called once the folder answers
  g_slow_folder = nullptr;
  EXPECT_EQ(tree_of(path("stage")), std::vector<std::string>{});
}

// A cloud file that changed while it was fetched may have been copied
// torn: it cannot be read now, and nothing is left at the destination.
TEST_F(FrontReplacementTest, ACloudFileThatChangesWhileFetchedCannotBeReadNow) {
  std::string cloud = path("cloud.tqsync");
  write_file(cloud, "being written");
  g_cloud_grows = true;
  EXPECT_EQ(savesync::fetch_timed(cloud.c_str(), dest().c_str()), -1);
  EXPECT_EQ(errno, EAGAIN);
  g_cloud_grows = false;
  EXPECT_EQ(tree_of(path("stage")), std::vector<std::string>{});
  EXPECT_EQ(savesync::fetch_timed(cloud.c_str(), dest().c_str()), 1);
}

}  // namespace
