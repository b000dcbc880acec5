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

// A cloud folder that the launch environment names by a relative path is
// taken from the folder the launcher started in, as a relative HOME is: the
// host and the send after it run in the title folder. "0" and "icloud" are
// no paths.
void absolute_cloud_folder() {
  const char *cloud = getenv("TQ_SAVE_SYNC");
  if (!cloud || !*cloud || cloud[0] == '/' || strcmp(cloud, "0") == 0 ||
      strcmp(cloud, "icloud") == 0)
    return;
  char cwd[kPathMax], path[kPathMax];
  if (getcwd(cwd, sizeof cwd) && make_path(path, sizeof path, "%s/%s", cwd, cloud))
    setenv("TQ_SAVE_SYNC", path, 1);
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
  const char *home = getenv("HOME");
  if (!home || !*home) return 1;
  // The title's paths, and HOME itself (the cloud folder is found from it),
  // are used again once the launcher and the host are in the title folder:
  // a relative home is taken from the folder the launcher started in.
  char home_path[kPathMax];
  char cwd[kPathMax];
  if (home[0] != '/' && getcwd(cwd, sizeof cwd) &&
      make_path(home_path, sizeof home_path, "%s/%s", cwd, home)) {
    setenv("HOME", home_path, 1);
    home = home_path;
  }
  absolute_cloud_folder();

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
