// The default clone of a save folder: an independent, consistent copy.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "savesync_fixture.h"
#include "tq/host/cloud_file.h"
#include "tq/host/save_sync.h"
#include "tq/host/sync_send.h"

// While not 0, reading an attribute of an open file fails with this errno:
// the definition here takes the place of the C library's for the library
// under test.
std::atomic<int> g_fgetxattr_errno{0};

extern "C" ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
  if (int err = g_fgetxattr_errno.load()) {
    errno = err;
    return -1;
  }
  using real_fn = ssize_t (*)(int, const char *, void *, size_t);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "fgetxattr"));
  return real(fd, name, value, size);
}

// While not 0, counts allocations down and fails the one that reaches 0:
// the definitions here take the place of the C++ library's.
std::atomic<int> g_allocations_left{0};

// Not inlined, so that the compiler sees no new paired with free.
__attribute__((noinline)) void *operator new(std::size_t n) {
  if (g_allocations_left.load() > 0 && --g_allocations_left == 0) throw std::bad_alloc();
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
__attribute__((noinline)) void operator delete(void *p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}

// While set, runs once at the first copy of file data: a commit that lands
// while the clone copies.
std::function<void()> g_on_first_copy;

extern "C" ssize_t copy_file_range(int in, off64_t *in_at, int out, off64_t *out_at, size_t len,
                                   unsigned flags) {
  if (g_on_first_copy) {
    auto commit = std::move(g_on_first_copy);
    g_on_first_copy = nullptr;
    commit();
  }
  using real_fn = ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned);
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "copy_file_range"));
  return real(in, in_at, out, out_at, len, flags);
}

namespace {

class CloneTest : public TempDirTest {};

int open_descriptors() {
  int n = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

struct stat status_of(const std::string &p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

TEST_F(CloneTest, CopiesTheTreeWithModesTimesAttributesAndLinks) {
  write_file(path("src/a/data.bin"), std::string(3 << 20, 'd'));
  write_file(path("src/top"), "top");
  write_file(path("src/empty"), "");
  fs::create_directories(path("src/a/deeper/deepest"));
  fs::create_symlink("a/data.bin", path("src/rel-link"));
  fs::create_directory_symlink(path("elsewhere"), path("src/dangling-link"));
  chmod(path("src/top").c_str(), 0600);
  chmod(path("src/a/deeper").c_str(), 0700);
  set_attr(path("src/a/data.bin"), "guest name");
  set_attr(path("src/a"), "folder name");
  set_mtime(path("src/top"), 1600000000);
  set_mtime(path("src/a/deeper"), 1600000100);
  set_mtime(path("src/rel-link"), 1600000200);

  ASSERT_EQ(tq_fs_clone_committed(path("src").c_str(), path("dst").c_str()), 0);
  EXPECT_EQ(tree_of(path("dst")), tree_of(path("src")));
  EXPECT_EQ(read_file(path("dst/a/data.bin")), read_file(path("src/a/data.bin")));
  EXPECT_EQ(read_file(path("dst/empty")), "");
  EXPECT_EQ(status_of(path("dst/top")).st_mode & 07777, 0600u);
  EXPECT_EQ(status_of(path("dst/a/deeper")).st_mode & 07777, 0700u);
  EXPECT_EQ(status_of(path("dst/top")).st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(status_of(path("dst/a/deeper")).st_mtim.tv_sec, 1600000100);
  EXPECT_EQ(status_of(path("dst/rel-link")).st_mtim.tv_sec, 1600000200);
  EXPECT_EQ(status_of(path("dst/a/data.bin")).st_mtim.tv_nsec,
            status_of(path("src/a/data.bin")).st_mtim.tv_nsec);
  EXPECT_EQ(get_attr(path("dst/a/data.bin")), "guest name");
  EXPECT_EQ(get_attr(path("dst/a")), "folder name");
  EXPECT_TRUE(fs::is_symlink(path("dst/rel-link")));
  EXPECT_EQ(fs::read_symlink(path("dst/rel-link")), "a/data.bin");
  EXPECT_EQ(fs::read_symlink(path("dst/dangling-link")), path("elsewhere"));

  // Independent: later writes to the source do not show in the clone.
  write_file(path("src/top"), "changed");
  EXPECT_EQ(read_file(path("dst/top")), "top");
}

TEST_F(CloneTest, RefusesAnExistingDestinationAndLeavesIt) {
  write_file(path("src/f"), "f");
  write_file(path("dst/mine"), "mine");
  EXPECT_EQ(tq_fs_clone_committed(path("src").c_str(), path("dst").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(tree_of(path("dst")), std::vector<std::string>{"mine"});
  EXPECT_EQ(tq_fs_clone_committed(path("absent").c_str(), path("new").c_str()), -1);
  EXPECT_FALSE(fs::exists(path("new")));
}

// An attribute that cannot be read fails the clone rather than leaving it
// out, which would change the save that is packed from the clone.
TEST_F(CloneTest, AnUnreadableAttributeFailsTheClone) {
  write_file(path("src/f"), "data");
  set_attr(path("src/f"), "guest");
  g_fgetxattr_errno = EIO;
  EXPECT_EQ(tq_fs_clone_committed(path("src").c_str(), path("dst").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(fs::exists(path("dst")));
  g_fgetxattr_errno = ENOTSUP;  // a file system without attributes
  EXPECT_EQ(tq_fs_clone_committed(path("src").c_str(), path("dst").c_str()), 0);
  g_fgetxattr_errno = 0;
}

TEST_F(CloneTest, AFailedCloneLeavesNothing) {
  write_file(path("src/small"), "s");
  write_file(path("src/big"), std::string(1 << 20, 'b'));
  {
    FileSizeLimit limit(4096);
    EXPECT_EQ(tq_fs_clone_committed(path("src").c_str(), path("dst").c_str()), -1);
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("dst"))));
}

// A file that grows while it is copied makes the clone start again; when it
// never holds still, the clone gives up with EAGAIN and leaves nothing.
// Whether the writes meet a copy depends on the scheduler, so the test
// skips when they never did.
TEST_F(CloneTest, AFileThatKeepsGrowingGivesUpCleanly) {
  write_file(path("src/busy"), std::string(32 << 20, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    int fd = open(path("src/busy").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (!stop && write(fd, "x", 1) == 1) writes++;
    close(fd);
  });
  while (writes == 0) std::this_thread::yield();
  int gave_up = 0;
  for (int i = 0; i < 20 && gave_up == 0; ++i) {
    std::string dst = path("dst" + std::to_string(i));
    if (tq_fs_clone_committed(path("src").c_str(), dst.c_str()) == 0) {
      std::string got = read_file(dst + "/busy");
      EXPECT_EQ(got.find_first_not_of('a'), size_t(32 << 20));
      EXPECT_EQ(got.find_first_not_of('x', 32 << 20), std::string::npos);
      fs::remove_all(dst);
    } else {
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
      gave_up++;
    }
  }
  stop = true;
  writer.join();
  if (gave_up == 0) GTEST_SKIP() << "the writes never met a copy";
}

// The clone is the tree as it was at one moment, even when a commit that
// rewrites several files lands while other files are being copied. A
// commit here rewrites six slots in order, each replaced whole, so every
// moment of the tree holds the slots of at most two neighbouring commits,
// the later ones first. A clone that saw a commit land starts again, or
// gives up with EAGAIN.
TEST_F(CloneTest, ACommitDuringTheCloneIsNeverMixedIn) {
  constexpr int kSlots = 6;
  // Large files among the slots keep each copy busy for a while.
  for (int i = 0; i < 4; ++i)
    write_file(path("src/big" + std::to_string(i)), std::string(2 << 20, 'b'));
  auto commit = [&](int gen) {
    for (int k = 0; k < kSlots; ++k) {
      std::string slot = path("src/slot" + std::to_string(k));
      write_file(slot + ".new", std::to_string(gen));
      fs::rename(slot + ".new", slot);
    }
  };
  commit(0);
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    for (int gen = 1; !stop; ++gen) {
      commit(gen);
      commits++;
      std::this_thread::sleep_for(std::chrono::milliseconds(gen % 3 == 0 ? 25 : 4));
    }
  });
  int cloned = 0;
  for (int i = 0; i < 40; ++i) {
    std::string dst = path("dst" + std::to_string(i));
    if (tq_fs_clone_committed(path("src").c_str(), dst.c_str()) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
      continue;
    }
    ++cloned;
    std::vector<int> gens;
    for (int k = 0; k < kSlots; ++k)
      gens.push_back(std::stoi(read_file(dst + "/slot" + std::to_string(k))));
    bool one_moment = gens.front() - gens.back() <= 1;
    for (int k = 1; k < kSlots; ++k) one_moment = one_moment && gens[k] <= gens[k - 1];
    std::string seen;
    for (int g : gens) seen += std::to_string(g) + " ";
    EXPECT_TRUE(one_moment) << "clone " << i << " holds slots of commits " << seen;
    fs::remove_all(dst);
  }
  stop = true;
  writer.join();
  if (cloned == 0) GTEST_SKIP() << "no clone found a quiet moment among " << commits << " commits";
}

// A game that commits by putting a whole new folder in the save's place and
// removing the old one: a clone that meets such a commit copies the save
// that is there, either one, never what is left of the removed folder.
TEST_F(CloneTest, ACommitThatReplacesTheWholeFolderIsNeverCopiedHalf) {
  auto save = [&](const std::string &dir, const std::string &gen) {
    write_file(dir + "/slot0", "slot 0 of " + gen);
    write_file(dir + "/user/slot1", "slot 1 of " + gen);
  };
  save(path("src"), "one");
  g_on_first_copy = [&] {
    save(path("src.new"), "two");
    fs::rename(path("src"), path("src.old"));
    fs::rename(path("src.new"), path("src"));
    fs::remove_all(path("src.old"));
  };
  int r = tq_fs_clone_committed(path("src").c_str(), path("dst").c_str());
  g_on_first_copy = nullptr;
  if (r != 0) {
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("dst"))));
    return;
  }
  std::string got = read_file(path("dst/slot0")) + " / " + read_file(path("dst/user/slot1"));
  EXPECT_TRUE(got == "slot 0 of one / slot 1 of one" || got == "slot 0 of two / slot 1 of two")
      << "the clone holds " << testing::PrintToString(tree_of(path("dst"))) << ": " << got;
}

// Memory that runs out at any allocation of a clone fails it with ENOMEM,
// leaving nothing at the destination and no descriptor open.
TEST_F(CloneTest, RunningOutOfMemoryFailsCleanly) {
  for (int i = 0; i < 3; ++i) write_file(path("src/d" + std::to_string(i) + "/f"), "data");
  fs::create_symlink("d0/f", path("src/link"));
  int failed = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    std::string src = path("src"), dst = path("dst" + std::to_string(nth));
    int before = open_descriptors();
    g_allocations_left = nth;
    int r = tq_fs_clone_committed(src.c_str(), dst.c_str());
    int err = errno;
    bool reached = g_allocations_left.exchange(0) == 0;
    EXPECT_EQ(open_descriptors(), before);
    if (!reached) {
      ASSERT_EQ(r, 0) << "the clone failed without running out";
      break;
    }
    ASSERT_EQ(r, -1);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
    ++failed;
  }
  EXPECT_GT(failed, 0);
}

}  // namespace

namespace {

class ThreadStartTest : public TempDirTest {};

// Memory that runs out as one of the synchroniser's threads starts is a
// thread that cannot start, never the end of the process: the fetch cannot
// read the cloud now, the pack is written without its writer thread, and
// the sender does not run. Each allocation of the three fails in turn.
TEST_F(ThreadStartTest, RunningOutOfMemoryIsAThreadThatCannotStart) {
  const std::string cloud = path("cloud/save.tqsync"), save = path("save");
  write_file(cloud, "the cloud's pack");
  write_file(save + "/slot", std::string(300000, 's'));
  std::string sender_said;
  for (std::string what : {"fetch", "pack", "sender"}) {
    int failed = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(what + ", allocation " + std::to_string(nth));
      std::string dest = path("stage" + std::to_string(nth) + "/in.tqsync");
      fs::create_directories(fs::path(dest).parent_path());
      ss_info info{};
      savesync::sync_target target{};
      StderrPipe err;
      g_allocations_left = nth;
      int r = what == "fetch"  ? savesync::fetch_timed(cloud.c_str(), dest.c_str())
              : what == "pack" ? ss_pack(save.c_str(), "T", dest.c_str(), &info) == 0
                               : savesync::start_sender(target);
      bool reached = g_allocations_left.exchange(0) == 0;
      std::string said = err.take();
      if (!reached) {
        EXPECT_EQ(r, 1) << "failed without running out";
        break;
      }
      ++failed;
      if (what == "fetch") {
        EXPECT_TRUE(r == -1 && !fs::exists(dest)) << said;
      } else if (what == "pack") {
        // Packed in the caller's thread, or refused for want of memory.
        EXPECT_TRUE(r == 1 || errno == ENOMEM) << said;
      } else {
        EXPECT_EQ(r, 0);
        sender_said = said;
      }
    }
    EXPECT_GT(failed, 0);
  }
  EXPECT_EQ(sender_said,
            "[tq] [RED] save sync: cannot start the sender: saves are not sent this session\n");
}

}  // namespace
