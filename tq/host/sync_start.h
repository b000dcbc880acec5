// The start of a game: this device's save and the cloud's are reconciled
// once per process, before the game reads its save, and the sender starts.
//
// The start fetches the cloud's pack into the staging folder S.sync-tmp,
// verifies it, compares both saves with the base record and applies the
// player's pending choice (TQ_SAVE_SYNC_CHOICE); then it brings the
// cloud's save in (pull), marks this device's save to be sent, or leaves
// both alone and says why.
#pragma once

#include <mutex>

#include "tq/host/sync_send.h"

namespace savesync {

// Serialises save_sync_mount; held for the whole start.
extern std::mutex g_mount_mu;
extern bool g_mounted;  // guarded by g_mount_mu: the start has run in this process

// The reconciliation of one start, without the process-wide state: fills
// `target` for the sender. False when the sender is not to run (save sync
// off, or the staging folder or this device's save unusable).
bool reconcile(const char *save, const char *title, sync_target *target);

}  // namespace savesync
