// The launcher: the bundle's main executable. It checks the bundle, prepares
// the title's folders and log, assembles the host's environment, optionally
// shows the settings window, runs the host and passes its exit status on.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/bundle_check.h"
#include "launcher/host_process.h"
#include "launcher/launch_env.h"
#include "launcher/settings_window.h"
#include "launcher/title_folders.h"
#include "platform/alert.h"
#include "platform/file_util.h"
#include "platform/instance_lock.h"
#include "settings/saved_choices.h"
#include "tq/host/save_sync.h"

namespace {

bool has_argument(int argc, char **argv, const char *arg) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], arg) == 0) return true;
  return false;
}

// Rewrites the variable `name`, when it holds a relative path, as a path
// from the folder the launcher started in: the launcher and the host use
// it again from the title folder, where it would name something else.
void from_start_folder(const char *name) {
  const char *value = getenv(name);
  char cwd[kPathMax], path[kPathMax];
  if (value && *value && value[0] != '/' && getcwd(cwd, sizeof cwd) &&
      make_path(path, sizeof path, "%s/%s", cwd, value))
    setenv(name, path, 1);
}

bool window_wanted(int argc, char **argv) {
  const char *launcher = getenv("TQ_LAUNCHER");
  return !(launcher && strcmp(launcher, "0") == 0) && !has_argument(argc, argv, "--no-launcher");
}

}  // namespace

int main(int argc, char **argv) {
  keep_standard_descriptors();
  Bundle bundle;
  if (!find_bundle(&bundle)) return 1;
  if (!read_bundle_keys(&bundle)) {
    alert(bundle.name, kNoTitleMessage);
    return 1;
  }
  if (!game_data_complete(&bundle)) {
    alert(bundle.name, kIncompleteMessage);
    return 1;
  }
  if (!getenv("HOME") || !*getenv("HOME")) return 1;
  // HOME (the title's paths and iCloud Drive are found from it) and a cloud
  // folder given at launch; "0" and "icloud" are no paths.
  from_start_folder("HOME");
  const char *cloud = getenv("TQ_SAVE_SYNC");
  if (cloud && strcmp(cloud, "0") != 0 && strcmp(cloud, "icloud") != 0)
    from_start_folder("TQ_SAVE_SYNC");
  const char *home = getenv("HOME");

  TitleFolders folders;
  title_folders(home, bundle.title, &folders);
  make_title_folders(folders);
  if (!instance_lock(folders.root)) {
    fprintf(stderr, "launcher: %s is already running\n", bundle.title);
    return 0;
  }
  open_log(folders);
  fprintf(stderr, "launcher: %s (%s), host %s\n", bundle.name, bundle.title, bundle.host);

  char env_txt[kPathMax];
  record_launch_keys();
  make_path(env_txt, sizeof env_txt, "%s/env.txt", folders.root);
  env_file(env_txt);
  make_path(env_txt, sizeof env_txt, "%s/env.txt", bundle.tq);
  env_file(env_txt);
  export_key_lists();

  if (window_wanted(argc, argv)) {
    int result = settings_window_run(bundle.contents);
    if (result == 0) return 0;
    if (result == 2) saved_choices();
  } else {
    fputs("launcher: no settings window (TQ_LAUNCHER=0 or --no-launcher)\n", stderr);
    saved_choices();
  }
  cloud_saves_folder();
  launcher_defaults(bundle, folders);
  programs_table(bundle.contents, bundle.resources, folders.root);

  if (chdir(folders.root) != 0) {
    fprintf(stderr, "[RED] launcher: cannot enter %s\n", folders.root);
    return 1;
  }
  install_forwarder();
  if (int err = start_host(bundle.host, bundle.tq)) {
    fprintf(stderr, "[RED] launcher: cannot start %s: %s\n", bundle.host, strerror(err));
    return 1;
  }
  int status;
  if (!wait_host(&status)) return 1;
  if (!save_sync_after_exit(getenv("TQ_SAVE"), bundle.title))
    fputs("launcher: the save did not reach the cloud; it goes at the next start\n", stderr);
  return host_result(status);
}
