#include "launcher/settings_window.h"

// The window module is not part of this build yet: the launch goes on as
// when no window was shown.
int settings_window_run(void) {
  return 2;
}
