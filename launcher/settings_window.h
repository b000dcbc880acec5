// The settings window, shown before the host starts when it is wanted.
#pragma once

// Runs the settings window from the module in the bundle's Contents
// folder (Frameworks/libtqwindow.so). Returns 0 when the player quit, 1 when the player
// chose to play (the choices are then in the environment), 2 when no window
// was shown.
int settings_window_run(const char *contents);
