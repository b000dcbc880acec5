// The settings window, shown before the host starts when it is wanted.
#pragma once

// Runs the settings window. Returns 0 when the player quit, 1 when the player
// chose to play (the choices are then in the environment), 2 when no window
// was shown.
int settings_window_run(void);
