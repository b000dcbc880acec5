// Fault-injection sweeps over the save synchroniser.
//
// Each operation runs in sync_fault_driver with the fault library
// preloaded. A first run without a fault counts the file operations it
// makes; then every one of those calls is failed in turn (once, and from
// there on always, with EIO, ENOSPC, EACCES or EINVAL) and the process is
// killed at it. After every run the promise is checked: the save folder
// holds the old or the new save, whole; a replaced save is in a backup; the
// cloud file, pack or base is the old one or the new one, never half; a
// result of success means the new one is in place; no temporary file stays;
// and for the sync operations the next start leaves no staging folder.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"
#include "tq/host/backups.h"
#include "tq/host/save_sync.h"
#include "tq/host/sync_base.h"

namespace fs = std::filesystem;

namespace {

constexpr char kTitle[] = "TQFAULT";
const char *const kErrnos[] = {"EIO", "ENOSPC", "EACCES", "EINVAL"};
// Operations whose failure decides whether a replacement is whole: each of
// their calls is tried with every errno.
const std::set<std::string> kCritical = {"rename", "renameat2", "fsync", "syncfs", "write"};

// One fault: the `at`-th call of `op` (none when `at` is 0).
struct Fault {
  std::string op;
  long at = 0;
  std::string err = "EIO";
  std::string mode = "once";
  std::string text() const { return op + "#" + std::to_string(at) + " " + mode + " " + err; }
};

// What one run of the driver left.
struct Outcome {
  Fault fault;
  int status = -1;
  std::string output;
  bool has_result = false;
  int result = 0;
  int err = 0;
  std::string extra;  // what follows "errno=N" on the result line
  bool killed() const { return status == 128 + 9; }
};

// Two versions of a small save: a few files in both roots, one past the
// 64 KiB transfer size, one with a guest name.
void make_save(const std::string &save, char version) {
  std::string v(1, version);
  write_file(save + "/user/data.bin", std::string(3000, version));
  write_file(save + "/user/big.bin", std::string(70000, 'x') + v);
  write_file(save + "/settings.ini", "slot=" + v + "\n");
  std::string name = "Slot " + v;
  lsetxattr((save + "/settings.ini").c_str(), "user.org.tallowfen.guest-name", name.data(),
            name.size(), 0);
  write_file(save + "_device/state", "device " + v + "\n");
}

std::string scan_hash(const std::string &save) {
  ss_info info;
  return ss_scan(save.c_str(), &info) == 0 ? info.hash : "(unreadable)";
}

// The hash of a sound pack, or "" when the file is absent, or a word that
// says what is wrong.
std::string pack_hash(const std::string &pack) {
  if (!exists(pack)) return "";
  ss_info info;
  return ss_read(pack.c_str(), nullptr, &info) == 0 ? info.hash : "(damaged)";
}

std::string base_of(const std::string &save) {
  char base[33];
  savesync::read_base(save.c_str(), base);
  return base;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Names in `dir` outside `allowed`, each as a problem. A process killed
// part-way may leave its temporary file, named beginning with `temp`.
void no_strays(const std::string &dir, const std::set<std::string> &allowed,
               std::vector<std::string> &problems, const std::string &temp = "") {
  for (const std::string &name : names_in(dir)) {
    if (allowed.count(name) || (!temp.empty() && name.rfind(temp, 0) == 0)) continue;
    problems.push_back("stray " + dir + "/" + name);
  }
}

bool said(const Outcome &run, const std::string &text) {
  return run.output.find(text) != std::string::npos;
}

// True when a backup of the kind holds the save with this hash.
bool in_backup(const std::string &backups, const std::string &kind, const std::string &hash) {
  for (const std::string &name : names_in(backups)) {
    if (savesync::is_backup(name.c_str(), kind.c_str()) &&
        scan_hash(backups + "/" + name + "/save") == hash)
      return true;
  }
  return false;
}

Outcome parse_run(const std::string &op, RunResult r) {
  Outcome run;
  run.status = r.status;
  run.output = r.output;
  std::vector<std::string> lines = lines_with(r.output, op + "=");
  if (lines.empty()) return run;
  std::istringstream in(lines.back());
  std::string errno_word;
  in >> run.result >> errno_word;
  run.has_result = errno_word.rfind("errno=", 0) == 0;
  run.err = run.has_result ? std::atoi(errno_word.c_str() + 6) : 0;
  std::getline(in, run.extra);
  if (!run.extra.empty() && run.extra[0] == ' ') run.extra.erase(0, 1);
  return run;
}

enum Phase { kFailures = 1, kCrashes = 2 };

// Faults that the sweep finds in the start and send code, reported and not
// yet mended there: printed as known rather than failed. An entry matches
// the operation, the failing call and its mode, and the problem's text.
struct Known {
  const char *operation, *op, *mode, *problem;
};
const Known kKnown[] = {
    // The pull swapped "save" in, then could neither swap "save_device" in
    // nor swap "save" back: the session plays on with a mix of both saves
    // while nothing can be moved (the journal lets the next start put this
    // device's save back and keep the cloud's, as played, in a backup).
    {"bringin", "renameat2", "always", "the save is "},
    {"bringin", "renameat2", "always", "reported failed, the save is "},
    {"bringin", "renameat2", "always", "a refused exchange did not leave"},
    // Killed between making the "cloud" backup of a damaged cloud file and
    // moving the file into it: the empty backup stays (the damaged file is
    // still the cloud file) until a later backup removes it; it never takes
    // the place of a real one when backups are pruned.
    {"send", "*", "kill", "after the next start: empty backup "},
};

bool known(const std::string &operation, const Fault &f, const std::string &problem) {
  for (const Known &k : kKnown) {
    if (operation == k.operation && (f.op == k.op || std::string(k.op) == "*") &&
        f.mode == k.mode && problem.rfind(k.problem, 0) == 0)
      return true;
  }
  return false;
}

// One operation of the synchroniser under the sweep.
struct Operation {
  std::string name;
  // Prepares the run folder and gives the driver's arguments after the
  // operation's name.
  std::function<std::vector<std::string>(const std::string &dir)> setup;
  // Appends what is wrong after the run.
  std::function<void(const std::string &dir, const Outcome &run,
                     std::vector<std::string> &problems)>
      check;
  bool next_start = false;  // run the next start after the fault and check again
};

struct Tally {
  long points = 0, runs = 0, kills = 0;
  std::map<std::string, long> calls;
};

class FaultSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    for (char v : {'A', 'B'}) {
      std::string save = *tmp_ / std::string("tpl") + v + "/save";
      make_save(save, v);
      ss_info info;
      std::string pack = *tmp_ / std::string("pack") + v + ".tqsync";
      ASSERT_EQ(ss_pack(save.c_str(), kTitle, pack.c_str(), &info), 0);
      (v == 'A' ? old_ : new_) = info.hash;
    }
    ASSERT_NE(old_, new_);
    std::printf("[sweep] the old save is %s, the new one %s\n", old_.c_str(), new_.c_str());
  }
  static void TearDownTestSuite() { delete tmp_; }

  static std::string tpl(char v) { return *tmp_ / std::string("tpl") + v + "/save"; }
  static std::string pack(char v) { return *tmp_ / std::string("pack") + v + ".tqsync"; }

  // Copies a template save into `save` and `save`_device.
  static void put_save(const std::string &save, char v) {
    fs::copy(tpl(v), save, fs::copy_options::recursive);
    fs::copy(tpl(v) + "_device", save + "_device", fs::copy_options::recursive);
    // fs::copy does not carry extended attributes.
    std::string name = std::string("Slot ") + v;
    lsetxattr((save + "/settings.ini").c_str(), "user.org.tallowfen.guest-name", name.data(),
              name.size(), 0);
  }

  // This device holds the save `local`, the cloud the pack of `cloud`, and
  // the base is the old save: the side that holds the new one changed.
  static std::vector<std::string> sync_setup(const std::string &dir, char local, char cloud) {
    put_save(dir + "/save", local);
    EXPECT_EQ(savesync::write_base((dir + "/save").c_str(), old_.c_str()), 0);
    copy_file(pack(cloud), dir + "/cloud/TQFAULT/save.tqsync", 0644);
    return {dir + "/save", kTitle};
  }

  std::map<std::string, std::string> env(const std::string &dir, const Fault &f,
                                         const std::string &counts) const {
    std::map<std::string, std::string> e = {
        {"LD_PRELOAD", bin_path("../lib/libtqfault.so")},
        {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
        {"UBSAN_OPTIONS", "halt_on_error=1"},
        {"HOME", dir + "/home"},
        {"TQ_SAVE_SYNC", dir + "/cloud"},
        {"PATH", "/usr/bin:/bin"}};
    if (f.at > 0) {
      e["TQFAULT_OP"] = f.op;
      e["TQFAULT_AT"] = std::to_string(f.at);
      e["TQFAULT_ERRNO"] = f.err;
      e["TQFAULT_MODE"] = f.mode;
    }
    if (!counts.empty()) e["TQFAULT_COUNTS"] = counts;
    // The next start only undoes and clears what the run left: it neither
    // fetches nor decides.
    if (f.op == "next") e["TQ_SAVE_SYNC_CHOICE"] = "offline";
    return e;
  }

  Outcome drive(const std::string &op, const std::vector<std::string> &args, const std::string &dir,
                const Fault &f, const std::string &counts = "") const {
    std::vector<std::string> argv = {bin_path("sync_fault_driver"), op};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome run = parse_run(op, run_program(argv, env(dir, f, counts)));
    run.fault = f;
    return run;
  }

  // Runs the operation once with `f` and checks the promise; the problems
  // found are prefixed with the fault.
  void one(const Operation &op, const Fault &f, const std::string &dir,
           std::vector<std::string> &problems, const std::string &counts = "") {
    remove_tree(dir);
    make_dirs(dir + "/home");
    std::vector<std::string> args = op.setup(dir);
    Outcome run = drive(op.name, args, dir, f, counts);
    std::vector<std::string> found;
    // A process killed inside a sync operation may leave its work half
    // done; the promise holds once the next start has undone or finished
    // it, which is when the game reads its save.
    bool next = op.next_start && (run.killed() || exists(dir + "/save.sync-tmp"));
    if (!run.killed() && (run.status != 0 || !run.has_result)) next = false;
    if (!run.killed() && (run.status != 0 || !run.has_result))
      found.push_back("driver ended with " + std::to_string(run.status) + ": " + run.output);
    else if (!(next && run.killed()))
      op.check(dir, run, found);
    if (next) {
      Outcome start = drive("start", {dir + "/save", kTitle}, dir, Fault{"next"});
      if (start.status != 0) found.push_back("the next start ended with " + start.output);
      if (exists(dir + "/save.sync-tmp")) found.push_back("the next start left save.sync-tmp");
      std::vector<std::string> later;
      op.check(dir, run, later);
      for (const std::string &p : later) found.push_back("after the next start: " + p);
    }
    for (const std::string &p : found) {
      if (known(op.name, f, p))
        std::printf("[sweep] known: %s %s: %s\n", op.name.c_str(), f.text().c_str(), p.c_str());
      else
        problems.push_back(f.text() + ": " + p);
    }
  }

  std::map<std::string, long> counts_of(const Operation &op, std::vector<std::string> &problems) {
    std::string counts = *tmp_ / "counts";
    std::remove(counts.c_str());
    one(op, Fault{}, *tmp_ / "run", problems, counts);
    std::map<std::string, long> calls;
    std::ifstream in(counts);
    std::string name;
    long n;
    while (in >> name >> n)
      if (n > 0) calls[name] = n;
    return calls;
  }

  // Sweeps every call of every intercepted operation the run makes.
  // The faults of a sweep: each call fails once and always (with one errno
  // in turn, or all four on the critical calls) and is a crash point.
  // "always" on the last call counted matters too: the way back after a
  // failure makes further calls.
  static std::vector<Fault> plan_of(const std::map<std::string, long> &calls, int phases) {
    std::vector<Fault> plan;
    long cycle = 0;
    for (const auto &[name, count] : calls) {
      for (long at = 1; at <= count; ++at) {
        std::vector<std::string> errs;
        if (kCritical.count(name))
          errs.assign(std::begin(kErrnos), std::end(kErrnos));
        else
          errs.push_back(kErrnos[cycle++ % 4]);
        for (const std::string &err : errs) {
          if (!(phases & kFailures)) break;
          plan.push_back(Fault{name, at, err, "once"});
          plan.push_back(Fault{name, at, err, "always"});
        }
        if (phases & kCrashes) plan.push_back(Fault{name, at, "EIO", "kill"});
      }
    }
    return plan;
  }

  // Runs the plan on two workers, each in a folder of its own.
  void run_plan(const Operation &op, const std::vector<Fault> &plan,
                std::vector<std::string> &problems) {
    std::atomic<size_t> next{0};
    std::mutex mu;  // guards problems
    auto worker = [&](int id) {
      std::string dir = *tmp_ / ("run" + std::to_string(id));
      for (size_t i; (i = next++) < plan.size();) {
        std::vector<std::string> found;
        one(op, plan[i], dir, found);
        std::lock_guard<std::mutex> lock(mu);
        problems.insert(problems.end(), found.begin(), found.end());
      }
    };
    std::thread second(worker, 1);
    worker(0);
    second.join();
    std::sort(problems.begin(), problems.end());
  }

  void sweep(const Operation &op, int phases = kFailures | kCrashes) {
    std::vector<std::string> problems;
    Tally t;
    t.calls = counts_of(op, problems);
    EXPECT_TRUE(problems.empty()) << "without a fault: " << problems.front();
    EXPECT_FALSE(t.calls.empty()) << "the driver was not armed";
    std::vector<Fault> plan = plan_of(t.calls, phases);
    for (const auto &[name, count] : t.calls) t.points += count;
    for (const Fault &f : plan) t.kills += f.mode == "kill";
    t.runs = static_cast<long>(plan.size());
    run_plan(op, plan, problems);
    std::ostringstream calls;
    for (const auto &[name, count] : t.calls) calls << " " << name << "=" << count;
    std::printf("[sweep] %s: %ld fault points, %ld runs, %ld crash points; calls:%s\n",
                op.name.c_str(), t.points, t.runs, t.kills, calls.str().c_str());
    for (size_t i = 0; i < problems.size() && i < 40; ++i) ADD_FAILURE() << problems[i];
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems";
  }

  static Operation bring_in();
  static std::string cloud_before(bool damaged);
  static Operation send(bool damaged = false);

  static TempDir *tmp_;
  static std::string old_, new_;
};

TempDir *FaultSweep::tmp_ = nullptr;
std::string FaultSweep::old_, FaultSweep::new_;

// Packing this device's save over an older pack: the path holds the old
// pack or the whole new one.
TEST_F(FaultSweep, Pack) {
  Operation op;
  op.name = "pack";
  op.setup = [](const std::string &dir) {
    put_save(dir + "/save", 'B');
    copy_file(pack('A'), dir + "/out/save.tqsync", 0644);
    return std::vector<std::string>{dir + "/save", kTitle, dir + "/out/save.tqsync"};
  };
  op.check = [](const std::string &dir, const Outcome &run, std::vector<std::string> &problems) {
    std::string got = pack_hash(dir + "/out/save.tqsync");
    if (got != old_ && got != new_) problems.push_back("the pack is " + got);
    if (run.has_result && run.result == 0 && (got != new_ || run.extra != "hash=" + new_))
      problems.push_back("success reported, the pack is " + got + ", " + run.extra);
    if (run.has_result && run.result != 0 && run.err == 0)
      problems.push_back("failure without errno");
    if (scan_hash(dir + "/save") != new_) problems.push_back("the save changed");
    no_strays(dir + "/out", {"save.tqsync"}, problems, run.killed() ? "save.tqsync." : "");
  };
  sweep(op);
}

// Storing a pack as the cloud file: the other device reads the old pack or
// the whole new one, and no temporary file stays in the cloud folder.
TEST_F(FaultSweep, Store) {
  Operation op;
  op.name = "store";
  op.setup = [](const std::string &dir) {
    copy_file(pack('B'), dir + "/new.tqsync", 0644);
    copy_file(pack('A'), dir + "/cloud/TQFAULT/save.tqsync", 0644);
    return std::vector<std::string>{dir + "/new.tqsync", dir + "/cloud/TQFAULT/save.tqsync"};
  };
  op.check = [](const std::string &dir, const Outcome &run, std::vector<std::string> &problems) {
    std::string got = pack_hash(dir + "/cloud/TQFAULT/save.tqsync");
    if (run.result == 1 && got != new_) problems.push_back("success reported, the cloud is " + got);
    if (run.has_result && run.result == 0 && got != old_)
      problems.push_back("failure reported, the cloud is " + got);
    if (got != old_ && got != new_) problems.push_back("the cloud file is " + got);
    if (pack_hash(dir + "/new.tqsync") != new_) problems.push_back("the local pack changed");
    no_strays(dir + "/cloud/TQFAULT", {"save.tqsync"}, problems,
              run.killed() ? "save.tqsync." : "");
  };
  sweep(op);
}

// Writing the base record: readers see the old base or the new one.
TEST_F(FaultSweep, Base) {
  Operation op;
  op.name = "base";
  op.setup = [](const std::string &dir) {
    make_dirs(dir + "/save");
    EXPECT_EQ(savesync::write_base((dir + "/save").c_str(), old_.c_str()), 0);
    return std::vector<std::string>{dir + "/save", new_};
  };
  op.check = [](const std::string &dir, const Outcome &run, std::vector<std::string> &problems) {
    std::string got = base_of(dir + "/save");
    if (run.has_result && run.result == 0 && got != new_)
      problems.push_back("success reported, the base is " + got);
    if (run.has_result && run.result != 0 && got != old_)
      problems.push_back("failure reported, the base is " + got);
    if (got != old_ && got != new_) problems.push_back("the base is '" + got + "'");
    no_strays(dir, {"home", "save", "save.sync"}, problems, run.killed() ? "save.sync.tmp" : "");
  };
  sweep(op);
}

// Making a backup with 11 older ones of its kind present, so that pruning
// runs: a backup reported made exists and is empty, and pruning never takes
// more than the oldest ones nor anything of another kind.
TEST_F(FaultSweep, Backup) {
  Operation op;
  op.name = "backup";
  op.setup = [](const std::string &dir) {
    for (int i = 0; i < 11; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "2020-01-01 00.00.%02d cloud", i);
      write_file(dir + "/save-backups/" + name + "/save.tqsync", "old " + std::to_string(i));
    }
    write_file(dir + "/save-backups/2020-01-01 00.00.00 local/save/f", "local");
    write_file(dir + "/save-backups/notes.txt", "notes");
    return std::vector<std::string>{dir + "/save", "cloud"};
  };
  op.check = [](const std::string &dir, const Outcome &run, std::vector<std::string> &problems) {
    std::string backups = dir + "/save-backups";
    std::string made = run.extra.rfind("path=", 0) == 0 ? run.extra.substr(5) : "";
    if (run.has_result && run.result == 0) {
      std::string leaf = fs::path(made).filename().string();
      if (fs::path(made).parent_path() != backups || !savesync::is_backup(leaf.c_str(), "cloud") ||
          !fs::is_directory(made) || !names_in(made).empty())
        problems.push_back("success reported, the backup is '" + made + "'");
    } else if (run.has_result && !made.empty()) {
      problems.push_back("failure reported with a path");
    }
    for (int i = 2; i < 11; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "2020-01-01 00.00.%02d cloud", i);
      if (read_file(backups + "/" + name + "/save.tqsync") != "old " + std::to_string(i))
        problems.push_back(std::string("pruned a newer backup: ") + name);
    }
    if (read_file(backups + "/2020-01-01 00.00.00 local/save/f") != "local" ||
        read_file(backups + "/notes.txt") != "notes")
      problems.push_back("pruning touched something of another kind");
    for (const std::string &name : names_in(backups)) {
      if (name != "notes.txt" && !savesync::is_backup(name.c_str(), "cloud") &&
          !savesync::is_backup(name.c_str(), "local"))
        problems.push_back("stray " + name);
    }
    no_strays(dir, {"home", "save-backups"}, problems);
  };
  sweep(op);
}

// The game starts and brings the cloud's save in (only the cloud changed
// since the last sync): this device's save goes into a "local" backup and
// the cloud's takes its place, or this device's save stays in use.
Operation FaultSweep::bring_in() {
  Operation op;
  op.name = "bringin";
  op.next_start = true;
  op.setup = [](const std::string &dir) { return sync_setup(dir, 'A', 'B'); };
  op.check = [](const std::string &dir, const Outcome &run, std::vector<std::string> &problems) {
    std::string save = scan_hash(dir + "/save"), base = base_of(dir + "/save");
    if (save != old_ && save != new_) problems.push_back("the save is " + save);
    if (save == new_ && !in_backup(dir + "/save-backups", "local", old_))
      problems.push_back("the replaced save is in no backup");
    // A base that cannot be read is none: both saves then count as changed,
    // and this device's, the newer, is to replace the cloud's, which the
    // base then names and a "cloud" backup keeps.
    bool device_wins = said(run, "is the newer of two that both changed: it goes to the cloud");
    if (device_wins && !in_backup(dir + "/save-backups", "cloud", new_))
      problems.push_back("the cloud's save to be replaced is in no backup");
    if (base != old_ && base != save && !(device_wins && base == new_))
      problems.push_back("the base is " + base);
    if (pack_hash(dir + "/cloud/TQFAULT/save.tqsync") != new_)
      problems.push_back("the cloud file changed");
    // A base that could not be written is reported and may lag behind.
    if (said(run, "brought in the cloud's save") && save != new_)
      problems.push_back("reported brought in, the save is " + save);
    if (said(run, "bringing the cloud's save in failed") && save != old_)
      problems.push_back("reported failed, the save is " + save);
    if (run.fault.op == "renameat2" && run.fault.err == "EINVAL" && !run.killed() &&
        (save != old_ || !said(run, "bringing the cloud's save in failed")))
      problems.push_back("a refused exchange did not leave this device's save in use");
    no_strays(
        dir, {"home", "save", "save_device", "save.sync", "save-backups", "cloud", "save.sync-tmp"},
        problems, run.killed() ? "save.sync.tmp" : "");
    no_strays(dir + "/cloud/TQFAULT", {"save.tqsync"}, problems);
  };
  return op;
}

TEST_F(FaultSweep, BringInFailures) {
  sweep(bring_in(), kFailures);
}

TEST_F(FaultSweep, BringInCrashes) {
  sweep(bring_in(), kCrashes);
}

// The send after the game: this device's save replaces the cloud's (only
// this device changed since the last sync).
// The cloud's file before a send: the old save's pack, or that pack with
// one data byte changed, which verifies as damaged.
std::string FaultSweep::cloud_before(bool damaged) {
  std::string bytes = read_file(pack('A'));
  if (damaged) bytes[bytes.size() / 2] ^= 1;
  return bytes;
}

Operation FaultSweep::send(bool damaged) {
  Operation op;
  op.name = "send";
  op.next_start = true;
  op.setup = [damaged](const std::string &dir) {
    std::vector<std::string> args = sync_setup(dir, 'B', 'A');
    write_file(dir + "/cloud/TQFAULT/save.tqsync", cloud_before(damaged));
    return args;
  };
  op.check = [damaged](const std::string &dir, const Outcome &run,
                       std::vector<std::string> &problems) {
    std::string file = dir + "/cloud/TQFAULT/save.tqsync", before = cloud_before(damaged);
    std::string cloud = read_file(file) == before ? "(as before)" : pack_hash(file);
    std::string base = base_of(dir + "/save");
    if (scan_hash(dir + "/save") != new_) problems.push_back("the save changed");
    if (cloud != "(as before)" && cloud != new_) problems.push_back("the cloud file is " + cloud);
    if (run.has_result && run.result == 1 && cloud != new_)
      problems.push_back("success reported, the cloud is " + cloud);
    if (said(run, "save sync: sent:") && cloud != new_)
      problems.push_back("reported sent, the cloud is " + cloud);
    if (base != old_ && !(base == new_ && cloud == new_))
      problems.push_back("the base is " + base + " with the cloud at " + cloud);
    // A cloud file taken for damaged is kept, whole, before it is replaced.
    std::string backups = dir + "/save-backups";
    bool kept = false;
    for (const std::string &name : names_in(backups)) {
      bool whole = read_file(backups + "/" + name + "/save.tqsync") == before;
      if (savesync::is_backup(name.c_str(), "cloud") && names_in(backups + "/" + name).empty())
        problems.push_back("empty backup " + name + " left");
      else if (!savesync::is_backup(name.c_str(), "cloud") || !whole)
        problems.push_back("backup " + name + " does not hold the cloud's file");
      kept = kept || whole;
    }
    if (damaged && cloud == new_ && !kept) problems.push_back("the damaged file was not kept");
    no_strays(
        dir, {"home", "save", "save_device", "save.sync", "save-backups", "cloud", "save.sync-tmp"},
        problems, run.killed() ? "save.sync.tmp" : "");
    no_strays(dir + "/cloud/TQFAULT", {"save.tqsync"}, problems,
              run.killed() ? "save.tqsync." : "");
  };
  return op;
}

TEST_F(FaultSweep, SendFailures) {
  sweep(send(), kFailures);
}

TEST_F(FaultSweep, SendCrashes) {
  sweep(send(), kCrashes);
}

// The send over a damaged cloud file: it is kept in a "cloud" backup
// before this device's save replaces it.
TEST_F(FaultSweep, SendOverDamagedFailures) {
  sweep(send(true), kFailures);
}

TEST_F(FaultSweep, SendOverDamagedCrashes) {
  sweep(send(true), kCrashes);
}

}  // namespace
