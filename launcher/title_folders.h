// The title's folders under the user's home, and the title's log.
#pragma once

#include "launcher/bundle_check.h"

struct TitleFolders {
  char root[kPathMax];      // D, the title folder
  char save[kPathMax];      // D/save
  char temp[kPathMax];      // D/temp
  char logs[kPathMax];      // L, the log folder
  char log[kPathMax];       // L/I.log
  char prev_log[kPathMax];  // L/I.prev.log
};

// Builds the paths for the home folder and the title id.
void title_folders(const char *home, const char *title, TitleFolders *f);

// Creates D/save, D/temp and L; failures are ignored.
void make_title_folders(const TitleFolders &f);

// Keeps the previous run's log as L/I.prev.log, opens a new L/I.log and makes
// it standard output (line-buffered) and standard error. When it cannot be
// opened, output goes on to the inherited descriptors.
void open_log(const TitleFolders &f);
