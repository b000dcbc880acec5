// Helpers shared by the tests: temporary folders, files, and running
// programs with a chosen environment.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &text, int mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
void make_dirs(const std::string &path);
void copy_file(const std::string &from, const std::string &to, int mode);
void remove_tree(const std::string &path);

// Calls `run`. Should it still be running after 15 seconds, the other end
// of the FIFO at `fifo` is opened for a moment, so that a program waiting
// on it goes on. True when that was needed: the program waited on the FIFO.
bool waited_on_fifo(const std::string &fifo, const std::function<void()> &run);

// What a finished program left.
struct RunResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string output;  // standard output and standard error together
};

// Runs argv[0] with exactly the given environment, standard input closed.
// When `started` is set, it is called with the child's process id once it
// runs (for sending signals).
RunResult run_program(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &env,
                      void (*started)(int pid, void *ctx) = nullptr, void *ctx = nullptr);

// The lines of text that begin with the prefix, the prefix removed.
// The calls of each operation that the fault library wrote into `path`
// ("op count" lines).
std::map<std::string, long> fault_counts(const std::string &path);

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix);

// The path of a built program.
std::string bin_path(const std::string &name);
