// The host's environment, assembled in layers in the launcher's own process:
// the launch environment, the env.txt files, the key lists, the launcher's
// defaults and the programs table. A layer never replaces what an earlier one
// set, except the key lists.
#pragma once

#include <plist/plist.h>

#include "launcher/bundle_check.h"
#include "launcher/title_folders.h"

// The names of the settings set by the launch environment, and of the
// variables set from either env.txt: names separated by single spaces, in
// the order found; nullptr while empty.
extern char *g_launch_keys;
extern char *g_file_keys;

// The Info.plist array TQSettings, or nullptr. Owned by the bundle.
plist_t setting_rules();

// Appends to g_launch_keys the "env" name of every setting whose variable the
// environment already sets. Call before any env.txt is read.
void record_launch_keys();

// Reads one env.txt file: KEY=VALUE lines set variables that are still
// unset, each logged and added to g_file_keys. A file that cannot be opened
// is skipped.
void env_file(const char *path);

// Exports TQ_ENV_LAUNCH_KEYS and TQ_ENV_FILE_KEYS, replacing inherited
// values, and releases both lists.
void export_key_lists();

// Sets the launcher's TQ_* defaults that are still unset.
void launcher_defaults(const Bundle &b, const TitleFolders &f);

// Copies T/programs.tsv to D/programs.tsv with the placeholders "@R@", "@C@"
// and "@S@" replaced by the paths of R, C and D, then sets TQ_PROGRAMS
// unless it is set. Without a template nothing is written; a table that
// cannot be written completely is reported and TQ_PROGRAMS stays unset.
void programs_table(const char *c, const char *r, const char *d);
