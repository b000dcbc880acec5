// One running launcher per title.
#pragma once

// Takes an exclusive lock on a file in the given folder, held until the
// process ends and not inherited by child processes. Returns true when this
// process now holds it, false when another process does (or the lock file
// cannot be opened, which is treated as no lock: the launch goes on).
bool instance_lock(const char *folder);
