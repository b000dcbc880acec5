// tqsync: scans, packs, verifies and unpacks saves, reads the base record
// and shows the sync decision, from the command line.
//
// Exit status: 0 success, 1 failure or damaged pack (with a one-line
// reason on standard error), 2 usage error.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/output_path.h"
#include "tq/host/backups.h"
#include "tq/host/cloud_file.h"
#include "tq/host/save_pack.h"
#include "tq/host/save_sync.h"
#include "tq/host/sync_base.h"
#include "tq/host/sync_pull.h"

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

struct options {
  bool json = false;
  bool ask = false;  // decide: leave a conflict undecided
  bool help = false;
};

struct command {
  const char *name;
  const char *args;
  const char *help;
  size_t nargs;
  int (*run)(const std::vector<std::string> &args, const options &opt);
};

int usage_error(const char *what) {
  std::fprintf(stderr, "tqsync: %s (tqsync --help shows the commands)\n", what);
  return kUsage;
}

// The one-line reason of a failed call on `path`.
int failed(const char *verb, const std::string &path) {
  int err = errno;
  const char *why = err == EBADMSG           ? "the pack is damaged"
                    : err == EPROTONOSUPPORT ? "the pack was written in a newer format version"
                                             : std::strerror(err);
  std::fprintf(stderr, "tqsync: %s %s: %s\n", verb, path.c_str(), why);
  return kFailed;
}

void print_info(const ss_info &info, bool json, const bool *ok) {
  if (json) {
    nlohmann::json j = {{"hash", info.hash},
                        {"saved", info.saved},
                        {"title", info.title},
                        {"device", info.device},
                        {"files", info.files}};
    if (ok) j["ok"] = *ok;
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return;
  }
  char saved[32];
  savesync::when(info.saved, saved);
  if (ok) std::printf("ok      %s\n", *ok ? "yes" : "no");
  // The title and device come from the pack: control bytes show as "?".
  char title[64], device[64];
  savesync::shown(info.title, title);
  savesync::shown(info.device, device);
  std::printf("hash    %s\nsaved   %lld (%s)\ntitle   %s\ndevice  %s\nfiles   %d\n",
              *info.hash ? info.hash : "(none)", static_cast<long long>(info.saved), saved, title,
              device, info.files);
}

// A save folder given as "S/" is S: its second folder is S_device, not
// S/_device. So is one given as "S/.": and one named by a path whose last
// part is ".." (or "." alone, from inside it) is named by its real path,
// so that S_device and S.sync are looked for beside it, not inside it.
//
// SAVE that names something other than a folder (a pack or a title given in
// its place) is refused with ENOTDIR rather than read as "no save".
bool save_arg(const std::string &arg, char out[savesync::kPathSize]) {
  if (!savesync::save_folder(arg.c_str(), out)) {
    errno = arg.empty() ? ENOENT : ENAMETOOLONG;
    return false;
  }
  std::string named = out;
  while (named.size() > 2 && named.ends_with("/.")) {
    named.resize(named.size() - 2);
    while (named.size() > 1 && named.back() == '/') named.pop_back();
  }
  size_t slash = named.rfind('/');
  std::string last = slash == std::string::npos ? named : named.substr(slash + 1);
  if (last == "." || last == "..") {
    char real[PATH_MAX];
    if (!realpath(named.c_str(), real)) return false;
    named = real;
  }
  if (named.size() >= savesync::kPathSize) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, named.c_str(), named.size() + 1);
  struct stat st;
  if (stat(out, &st) == 0 && !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// A pack is made of a save that is there: with neither SAVE nor
// SAVE_device present (a mistyped path, or the arguments in another order)
// there is nothing to pack. False with errno set; a SAVE that cannot be
// looked at (a link loop, a folder that may not be searched) keeps its own
// reason rather than being called missing.
bool save_exists(const char *save) {
  struct stat st;
  if (stat(save, &st) == 0) return true;
  int err = errno;
  std::string device = std::string(save) + "_device";
  if (stat(device.c_str(), &st) == 0) return true;
  if (err == ENOENT) err = errno;
  errno = err;
  return false;
}

int run_scan(const std::vector<std::string> &a, const options &opt) {
  bool json = opt.json;
  ss_info info;
  char save[savesync::kPathSize];
  if (!save_arg(a[0], save) || ss_scan(save, &info) != 0) return failed("cannot scan", a[0]);
  print_info(info, json, nullptr);
  return kOk;
}

int run_pack(const std::vector<std::string> &a, const options &opt) {
  bool json = opt.json;
  ss_info info;
  char save[savesync::kPathSize];
  if (!save_arg(a[0], save)) return failed("cannot pack", a[0]);
  if (!save_exists(save)) return failed("cannot pack", a[0]);
  std::string device = std::string(save) + "_device";
  const char *folders[] = {save, device.c_str()};
  if (const char *why = output_refusal(a[2].c_str(), folders, 2)) {
    std::fprintf(stderr, "tqsync: cannot pack into %s: %s\n", a[2].c_str(), why);
    return kFailed;
  }
  if (ss_pack(save, a[1].c_str(), a[2].c_str(), &info) != 0)
    return failed(("cannot pack " + a[0] + " into").c_str(), a[2]);
  print_info(info, json, nullptr);
  return kOk;
}

int run_verify(const std::vector<std::string> &a, const options &opt) {
  bool json = opt.json;
  ss_info info;
  bool ok = ss_read(a[0].c_str(), nullptr, &info) == 0;
  int err = errno;
  print_info(info, json, &ok);
  errno = err;
  return ok ? kOk : failed("cannot verify", a[0]);
}

// The outermost folder on the way to the absent PATH that does not exist
// yet: removing it removes every folder that making PATH creates.
std::string outermost_new_folder(const std::string &path) {
  struct stat st;
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    std::string part = path.substr(0, i);
    if (lstat(part.c_str(), &st) != 0 && errno == ENOENT) return part;
  }
  return path;
}

// Unpacks into a new or empty folder only, so that what a damaged pack
// left can be removed whole: the destination then holds nothing of it.
int run_unpack(const std::vector<std::string> &a, const options &opt) {
  bool json = opt.json;
  ss_info info;
  const std::string &dest = a[1];
  struct stat st;
  bool made = lstat(dest.c_str(), &st) != 0 && errno == ENOENT;
  std::string made_top = made ? outermost_new_folder(dest) : dest;
  bool makes_top = made;  // made_top is this run's to remove on failure
  // Through a ".." after a folder that is not there yet ("new/../old"),
  // DEST may name a folder that is: with the folders on the way made, it
  // is looked at again.
  size_t slash = dest.rfind('/');
  if (made && made_top != dest && slash != std::string::npos) {
    savesync::mkdirs(dest.substr(0, slash).c_str());
    made = lstat(dest.c_str(), &st) != 0 && errno == ENOENT;
  }
  char **names;
  size_t count = 0;
  int listed = made ? 0 : savesync::names_of(dest.c_str(), &names, &count);
  if (!made && listed == 0) savesync::free_names(names, count);
  if (listed != 0 || count != 0) {
    int err = listed != 0 ? errno : ENOTEMPTY;
    if (makes_top) savesync::rm_tree(made_top.c_str());
    errno = err;
    return failed("cannot unpack into", dest);
  }
  if (savesync::mkdirs(dest.c_str()) != 0) {
    int err = errno;
    if (makes_top) savesync::rm_tree(made_top.c_str());
    errno = err;
    return failed("cannot make", dest);
  }
  if (ss_read(a[0].c_str(), dest.c_str(), &info) != 0) {
    int err = errno;
    if (made) {
      // DEST itself first: through a ".." it need not lie below made_top.
      savesync::rm_tree(dest.c_str());
    } else {
      savesync::rm_tree((dest + "/save").c_str());
      savesync::rm_tree((dest + "/save_device").c_str());
    }
    if (makes_top) savesync::rm_tree(made_top.c_str());
    errno = err;
    return failed("cannot unpack", a[0]);
  }
  print_info(info, json, nullptr);
  return kOk;
}

int run_base(const std::vector<std::string> &a, const options &opt) {
  bool json = opt.json;
  char base[33], save[savesync::kPathSize];
  if (!save_arg(a[0], save)) return failed("cannot read the base of", a[0]);
  // A base file that is there but cannot be opened is not "no base"; nor
  // is one that read_base passes over unread: anything but a regular file,
  // or a path too long for it.
  std::string file = std::string(save) + ".sync";
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) return failed("cannot read the base of", a[0]);
  if (fd >= 0) {
    struct stat st;
    int looked = fstat(fd, &st);
    int err = errno;
    close(fd);
    errno = err;
    if (looked != 0) return failed("cannot read the base of", a[0]);
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "tqsync: cannot read the base of %s: %s is not a regular file\n",
                   a[0].c_str(), file.c_str());
      return kFailed;
    }
    if (file.size() >= savesync::kPathSize) {
      errno = ENAMETOOLONG;
      return failed("cannot read the base of", a[0]);
    }
  }
  savesync::read_base(save, base);
  if (json)
    std::printf("%s\n", nlohmann::json({{"base", base}}).dump().c_str());
  else
    std::printf("%s\n", base);
  return kOk;
}

bool hash_arg(const std::string &s) {
  return s.empty() || savesync::is_hash(s.c_str());
}

bool time_arg(const std::string &s, int64_t *out) {
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end || errno) return false;
  *out = v;
  return true;
}

const char *outcome_name(int outcome) {
  static const char *names[] = {"nothing", "bring-in", "send", "undecided"};
  return names[outcome];
}

int run_decide(const std::vector<std::string> &a, const options &opt) {
  int64_t local_saved, cloud_saved;
  if (!hash_arg(a[0]) || !hash_arg(a[1]) || !hash_arg(a[2]))
    return usage_error("decide: a hash is 32 lower-case hex digits, or \"\" for none");
  if (!time_arg(a[3], &local_saved) || !time_arg(a[4], &cloud_saved))
    return usage_error("decide: a saved time is whole seconds since the epoch");
  int both = 0;
  int outcome = ss_decide(a[0].c_str(), a[1].c_str(), a[2].c_str(), local_saved, cloud_saved,
                          opt.ask ? 1 : 0, &both);
  if (opt.json) {
    nlohmann::json j = {
        {"outcome", outcome}, {"action", outcome_name(outcome)}, {"both_changed", both}};
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::printf("outcome %d (%s)\nboth_changed %d\n", outcome, outcome_name(outcome), both);
  }
  return kOk;
}

const command kCommands[] = {
    {"scan", "SAVE",
     "Hashes the save folder SAVE and SAVE_device without writing; with neither\n"
     "  there, the hash is (none).",
     1, run_scan},
    {"pack", "SAVE TITLE OUT",
     "Packs the save folders SAVE and SAVE_device (at least one must be there)\n"
     "  for the title id TITLE into the file OUT.",
     3, run_pack},
    {"verify", "PACK", "Checks that PACK is a sound save pack.", 1, run_verify},
    {"unpack", "PACK DEST",
     "Verifies PACK and unpacks it into the folder DEST, which must be new\n"
     "  or empty; a damaged pack leaves nothing there.",
     2, run_unpack},
    {"base", "SAVE", "Prints the base hash recorded beside SAVE (empty when none).", 1, run_base},
    {"decide", "LOCAL BASE CLOUD LOCAL_TIME CLOUD_TIME [--ask]",
     "Prints the sync outcome (0 nothing, 1 bring in, 2 send, 3 undecided) and the\n"
     "  both-changed flag. Hashes are 32 hex digits or \"\" for none; --ask leaves a\n"
     "  conflict undecided.",
     5, run_decide},
};

void print_help(const command *only) {
  if (!only) std::printf("usage: tqsync COMMAND ARGS... [--json]\n\n");
  for (const command &c : kCommands) {
    if (only && only != &c) continue;
    std::printf("tqsync %s %s [--json]\n  %s\n", c.name, c.args, c.help);
  }
  if (!only) std::printf("\nExit status: 0 success, 1 failure or damaged pack, 2 usage error.\n");
}

const command *find_command(const char *name) {
  for (const command &c : kCommands) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

// Splits the arguments after the command into options and operands; false
// on an unknown option.
bool parse(int argc, char **argv, options *opt, std::vector<std::string> *args) {
  bool operands_only = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (operands_only || a.size() < 2 || a.compare(0, 2, "--") != 0)
      args->push_back(a);
    else if (a == "--")
      operands_only = true;
    else if (a == "--json")
      opt->json = true;
    else if (a == "--ask")
      opt->ask = true;
    else if (a == "--help")
      opt->help = true;
    else
      return false;
  }
  return true;
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error("no command");
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    print_help(nullptr);
    return kOk;
  }
  const command *cmd = find_command(argv[1]);
  if (!cmd) return usage_error((std::string("unknown command ") + argv[1]).c_str());
  options opt;
  std::vector<std::string> args;
  if (!parse(argc, argv, &opt, &args)) return usage_error("unknown option");
  if (opt.help) {
    print_help(cmd);
    return kOk;
  }
  if (opt.ask && cmd->run != run_decide) return usage_error("--ask belongs to decide");
  if (args.size() != cmd->nargs) {
    std::fprintf(stderr, "usage: tqsync %s %s [--json]\n", cmd->name, cmd->args);
    return kUsage;
  }
  return cmd->run(args, opt);
}

}  // namespace

// What was printed must have reached standard output: a result that was
// lost on the way (a full disk, a closed pipe) is a failure.
int main(int argc, char **argv) {
  int status = run(argc, argv);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tqsync: cannot write the output: %s\n", std::strerror(errno));
    return kFailed;
  }
  return status;
}
