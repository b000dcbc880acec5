// The tqromfs tool, run as a process on real folder trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/romfs_image.h"

namespace {

struct run_result {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class TqromfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqromfs_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = dir_ + "/tree";
    image_ = dir_ + "/out/romfs.img";
    mkdir(tree_.c_str(), 0755);
    mkdir((dir_ + "/out").c_str(), 0755);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs build/bin/tqromfs with args; stdout and stderr are captured in files.
  // A file_limit above 0 caps the size of any file it writes (RLIMIT_FSIZE),
  // so that writing the image fails part of the way.
  run_result tool(const std::vector<std::string> &args, rlim_t file_limit = 0) {
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    std::string bin = std::string(TQ_BIN_DIR) + "/tqromfs";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (file_limit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char *> argv{bin.data()};
      std::vector<std::string> copy = args;
      for (std::string &a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    run_result r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  void file(const std::string &rel, const std::string &bytes) { spit(tree_ + "/" + rel, bytes); }
  void folder(const std::string &rel) { mkdir((tree_ + "/" + rel).c_str(), 0755); }

  std::vector<std::string> out_folder() {
    std::vector<std::string> names;
    DIR *d = opendir((dir_ + "/out").c_str());
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
  }

  std::string dir_, tree_, image_;
};

// Reads one file's bytes back out of an open image, found by its path.
std::string image_file(const romfs_image *image, const std::string &path) {
  romfs_entry folder = romfs_image_entry(image, 0);
  std::string rest = path;
  while (true) {
    std::string part = rest.substr(0, rest.find('/'));
    rest = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    bool found = false;
    for (uint64_t i = folder.start; i < folder.start + folder.length && !found; ++i) {
      romfs_entry e = romfs_image_entry(image, i);
      std::string name(reinterpret_cast<const char *>(image->names) + e.name_offset, e.name_length);
      if (name != part) continue;
      found = true;
      folder = e;
    }
    if (!found) return "<missing>";
    if (rest.empty()) break;
  }
  std::string data(folder.length, '\0');
  if (!romfs_image_read(image->fd, data.data(), data.size(), folder.start)) return "<unreadable>";
  return data;
}

}  // namespace

TEST_F(TqromfsTest, MakeCheckAndListRoundTrip) {
  folder("sub");
  folder("sub/deeper");
  folder("empty");
  folder("B");
  file("a", "alpha");
  file("ab", "");
  file("a.txt", std::string(5000, 'x'));
  file("B/inner", "upper");
  file("sub/deeper/data.bin", std::string("\0\1\2\3", 4));
  file("sub/z", "zed");
  ASSERT_EQ(symlink("a", (tree_ + "/link").c_str()), 0);

  run_result make = tool({"make", tree_, image_});
  ASSERT_EQ(make.status, 0) << make.err;
  EXPECT_EQ(out_folder(), std::vector<std::string>{"romfs.img"});
  struct stat st;
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  run_result check = tool({"check", image_});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, image_ + ": valid image, 12 entries, 0 flagged files\n");

  run_result ls = tool({"ls", image_});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out,
            "           -  B/\n"
            "           5  B/inner\n"
            "           5  a\n"
            "        5000  a.txt\n"
            "           0  ab\n"
            "           -  empty/\n"
            "           5  link\n"
            "           -  sub/\n"
            "           -  sub/deeper/\n"
            "           4  sub/deeper/data.bin\n"
            "           3  sub/z\n");

  romfs_image *image = romfs_image_open(image_.c_str());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image_file(image, "a.txt"), std::string(5000, 'x'));
  EXPECT_EQ(image_file(image, "sub/deeper/data.bin"), std::string("\0\1\2\3", 4));
  EXPECT_EQ(image_file(image, "B/inner"), "upper");
  EXPECT_EQ(image_file(image, "link"), "alpha");
  romfs_image_close(image);
}

TEST_F(TqromfsTest, EmptyFolderMakesARootOnlyImage) {
  ASSERT_EQ(tool({"make", tree_, image_}).status, 0);
  EXPECT_EQ(slurp(image_).size(), 32u + 24u);
  EXPECT_EQ(tool({"check", image_}).status, 0);
  EXPECT_EQ(tool({"ls", image_}).out, "");
}

TEST_F(TqromfsTest, CheckReportsWhyInOneLine) {
  file("a", "alpha");
  ASSERT_EQ(tool({"make", tree_, image_}).status, 0);
  std::string bytes = slurp(image_);
  bytes[7] = '2';
  spit(image_, bytes);
  run_result r = tool({"check", image_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tqromfs: " + image_ + ": invalid image (Invalid argument)\n");

  r = tool({"ls", dir_ + "/missing.img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tqromfs: " + dir_ + "/missing.img: cannot read (No such file or directory)\n");
}

TEST_F(TqromfsTest, FailedMakeKeepsTheOldImageAndLeavesNoTemporary) {
  file("a", "alpha");
  ASSERT_EQ(tool({"make", tree_, image_}).status, 0);
  std::string old = slurp(image_);
  ASSERT_EQ(mkfifo((tree_ + "/pipe").c_str(), 0644), 0);
  run_result r = tool({"make", tree_, image_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tqromfs: " + tree_ + "/pipe: neither a regular file nor a folder\n");
  EXPECT_EQ(slurp(image_), old);
  EXPECT_EQ(out_folder(), std::vector<std::string>{"romfs.img"});

  r = tool({"make", dir_ + "/nothing", image_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing: cannot examine (No such file or directory)"), std::string::npos);
}

// A name in the folder being packed comes from the game's files, not from
// whoever runs the tool: a line feed or an escape byte in it stays inside the
// one-line reason, as "?", as it does in a listing.
TEST_F(TqromfsTest, ControlBytesInANameStayInsideTheOneLineReason) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"pipe\ntqromfs: all packed", "pipe?tqromfs: all packed"},
      {"pipe\x1b[31m", "pipe?[31m"},
      {"pipe\r\x7f", "pipe??"},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string tree = tree_ + "/case" + std::to_string(n++);
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((tree + "/" + c.name).c_str(), 0644), 0);
    run_result r = tool({"make", tree, image_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tqromfs: " + tree + "/" + c.shown + ": neither a regular file nor a folder\n");
  }
}

// An image that cannot be written whole (here: past the size a process may
// write) names the file it was writing, keeps the old image and leaves no
// temporary behind.
TEST_F(TqromfsTest, AnImageThatCannotBeWrittenNamesItsFile) {
  file("a", "alpha");
  ASSERT_EQ(tool({"make", tree_, image_}).status, 0);
  const std::string old = slurp(image_);
  file("big", std::string(100000, 'b'));
  run_result r = tool({"make", tree_, image_}, 4096);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("tqromfs: " + image_ + ".")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": cannot write (File too large)\n")) << r.err;
  EXPECT_EQ(slurp(image_), old);
  EXPECT_EQ(out_folder(), std::vector<std::string>{"romfs.img"});
}

// An image whose folder is not there is reported by the name it was given,
// not by a temporary name that was never made.
TEST_F(TqromfsTest, AnImageInAMissingFolderIsNamedAsGiven) {
  file("a", "alpha");
  const std::string image = dir_ + "/no such folder/romfs.img";
  run_result r = tool({"make", tree_, image});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tqromfs: " + image + ": cannot create (No such file or directory)\n");
}

TEST_F(TqromfsTest, LinkedFolderIsRefused) {
  folder("real");
  ASSERT_EQ(symlink("real", (tree_ + "/loop").c_str()), 0);
  run_result r = tool({"make", tree_, image_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tqromfs: " + tree_ + "/loop: neither a regular file nor a folder\n");
}

// The folder to pack may itself be named through a link, with or without a
// trailing "/": the image is the same as from the folder's own path.
TEST_F(TqromfsTest, AFolderNamedThroughALinkIsPacked) {
  file("a", "alpha");
  folder("sub");
  ASSERT_EQ(tool({"make", tree_, image_}).status, 0);
  const std::string direct = slurp(image_);
  const std::string link = dir_ + "/linked game";
  ASSERT_EQ(symlink(tree_.c_str(), link.c_str()), 0);
  for (const std::string &named : {link, link + "/"}) {
    run_result r = tool({"make", named, image_});
    EXPECT_EQ(r.status, 0) << named << ": " << r.err;
    EXPECT_EQ(slurp(image_), direct) << named;
  }
}

// An image inside the folder it is made from would replace a file of the
// game data or be packed into the next image; one over something that is
// no regular file would replace it. Each is refused, the folder untouched.
TEST_F(TqromfsTest, MakeRefusesAnImageItWouldDamage) {
  file("a", "alpha");
  folder("sub");
  ASSERT_EQ(symlink(tree_.c_str(), (dir_ + "/to_tree").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  const std::string inside = "it lies inside what is being packed";
  const struct {
    std::string image, why;
  } cases[] = {
      {tree_ + "/a", inside},
      {tree_ + "/sub/romfs.img", inside},
      {dir_ + "/to_tree/romfs.img", inside},
      {dir_ + "/fifo", "not a regular file"},
      {tree_, "not a regular file"},
  };
  for (const auto &c : cases) {
    run_result r = tool({"make", tree_, c.image});
    EXPECT_EQ(r.status, 1) << c.image;
    EXPECT_EQ(r.err, "tqromfs: " + c.image + ": " + c.why + "\n");
  }
  EXPECT_EQ(slurp(tree_ + "/a"), "alpha");
  EXPECT_NE(access((tree_ + "/sub/romfs.img").c_str(), F_OK), 0);
}

TEST_F(TqromfsTest, AListingThatCannotBeWrittenIsAFailure) {
  file("a", "alpha");
  ASSERT_EQ(tool({"make", tree_, image_}).status, 0);
  pid_t pid = fork();
  if (pid == 0) {
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
    execl((std::string(TQ_BIN_DIR) + "/tqromfs").c_str(), "tqromfs", "check", image_.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(TqromfsTest, UsageErrorsExitTwo) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"make", "x"}, {"check"}, {"ls", "a", "b"}}) {
    run_result r = tool(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("usage: tqromfs"), std::string::npos);
  }
  run_result help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tqromfs make FOLDER IMAGE", 0), 0u);
}
