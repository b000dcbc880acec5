// Sending this device's save to the cloud: the sender thread, which sends
// 3 seconds after the last of a burst of save commits, the flush before the
// host exits, and the send after the host has exited.
//
// A send clones the save folders into S.sync-tmp/out, packs the clones,
// and compares with the cloud's current pack before it stores: it never
// replaces a cloud save that changed since the last sync while this
// device's save changed too, and it keeps a damaged cloud file in a
// backup before replacing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tq/host/save_pack.h"

namespace savesync {

constexpr int kDebounceSeconds = 3;

// What the start of a game hands to the sender.
struct sync_target {
  char save[kPathSize];   // the save folder S, without a trailing "/"
  char title[24];         // the title id, upper case, at most 23 characters
  char cloud[kPathSize];  // the cloud file
  char root[kPathSize];   // the folder that must exist for the cloud to be there
  int failed;             // the start left the device and the cloud out of step
  bool want;              // send at once, without waiting for a commit
  bool force;             // the cloud has no usable save: store even a save equal to the base
};

// Written once by the start before the sender thread exists, and read only
// after `g_on` is seen as 1 (or by the sender itself).
extern char g_save[kPathSize];
extern char g_title[24];
extern char g_cloud[kPathSize];
extern char g_root[kPathSize];
// 1 once the sender runs; the entry points do nothing while it is 0.
extern std::atomic<int> g_on;

// The sender's state. The mutex and the condition variable are made at
// their first use and never destroyed, so a process may exit while the
// detached sender waits on them.
std::mutex &g_mu();
std::condition_variable &g_cv();  // broadcast on every change of the state below
extern uint64_t g_commits;        // guarded by g_mu: save commits since the start
extern uint64_t g_sent;           // guarded by g_mu: g_commits as the last finished send began
extern bool g_busy;               // guarded by g_mu: a send is running
extern int g_failed;              // guarded by g_mu: the last send failed or was refused
extern bool g_want;               // guarded by g_mu: send at once, without the debounce
extern bool g_force;              // guarded by g_mu: store even a save equal to the base
// The "not sent" message of a send refused because both sides changed has
// been printed in this process.
extern std::atomic<int> told;

// One send of the save folder S to the cloud file, whose cloud folder is
// `root`. With `force` a save equal to the base is stored as well (the
// cloud was found without a usable save). 1 when the cloud holds this
// device's save afterwards or nothing needed sending, 0 otherwise. Nothing
// is sent while a bring-in of the cloud's save has not finished.
int send_save(const char *save, const char *title, const char *cloud, const char *root, bool force);

// Records the target and starts the detached sender thread; then sets
// g_on. False (with the message printed) when the thread cannot start.
bool start_sender(const sync_target &target);

// The sender thread's body; never returns.
[[noreturn]] void sender();

}  // namespace savesync
