#include "launcher/title_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_util.h"

void title_folders(const char *home, const char *title, TitleFolders *f) {
  make_path(f->root, sizeof f->root, "%s/Library/Application Support/hollowen/%s", home, title);
  make_path(f->save, sizeof f->save, "%s/save", f->root);
  make_path(f->temp, sizeof f->temp, "%s/temp", f->root);
  make_path(f->logs, sizeof f->logs, "%s/Library/Logs/hollowen", home);
  make_path(f->log, sizeof f->log, "%s/%s.log", f->logs, title);
  make_path(f->prev_log, sizeof f->prev_log, "%s/%s.prev.log", f->logs, title);
}

void make_title_folders(const TitleFolders &f) {
  mkdirs(f.save);
  mkdirs(f.temp);
  mkdirs(f.logs);
}

void open_log(const TitleFolders &f) {
  // A rename that replaces a file has the file system send the renamed
  // log's unwritten output to the disk before it returns. So a log that is a
  // file first moves to a name of its own, and the older previous log goes
  // only once the log has moved: a log that cannot move leaves both as they
  // are. Should the previous log's name stay taken, the log goes back.
  struct stat st;
  char moving[kPathMax];
  bool named = make_path(moving, sizeof moving, "%s.moving", f.log);
  // A launch that ended while its log was aside left that log under the
  // moving name, and no log: it is the last run's log again.
  if (named && lstat(f.log, &st) != 0 && errno == ENOENT && lstat(moving, &st) == 0 &&
      S_ISREG(st.st_mode))
    rename(moving, f.log);
  if (named && lstat(f.log, &st) == 0 && S_ISREG(st.st_mode) && rename(f.log, moving) == 0) {
    unlink(f.prev_log);
    if (rename(moving, f.prev_log) != 0) rename(moving, f.log);
  } else {
    rename(f.log, f.prev_log);
  }
  // Not waiting: should the old log have stayed in place (a folder where the
  // previous one goes), a FIFO there without a reader cannot be opened now.
  int fd = open(f.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return;
  }
  fflush(stdout);
  fflush(stderr);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) close(fd);
  setvbuf(stdout, nullptr, _IOLBF, 0);
}
