// The player's saved choices on the launch path without a window.
#pragma once

// Sets the variables of the player's saved choices that the environment does
// not set yet, for every TQSettings rule whose values this build offers.
// Each refusal is logged.
void saved_choices();

// Sets TQ_SAVE_SYNC from the saved cloud-saves folder when it is unset.
void cloud_saves_folder();
