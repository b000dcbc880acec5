// Bringing an unpacked cloud save into the save folders, and the staging
// folder S.sync-tmp beside the save folder S.
//
// pull unpacks the cloud's pack into S.sync-tmp/in, then puts each of its
// two roots in place ("save" at S, "save_device" at S_device) and moves
// this device's folders that held a save into a "local" backup. A folder
// that is replaced is swapped with its successor in one step, so the save
// folder never stops existing.
//
// Before the first save folder changes, pull writes the journal
// S.sync-tmp/in.journal, which names each step by the identities (device
// and inode numbers) of the folders it moves:
//   <root>\t<step>\t<incoming dev>:<ino>\t<this device's dev>:<ino>\n   per root
//   backup\t<the backup's path>\n
// where step is "x" (swap the incoming folder with this device's), "i"
// (move the incoming folder in; this device had none) or "o" (move this
// device's folder into the backup; the cloud's save has nothing there).
// Removing the journal is the moment the pull takes effect. Until then a
// failure, or the next start after a process died inside a pull, puts
// every folder back where it was (roll_back): the save folders hold this
// device's save or the cloud's, whole, never a mix of the two.
#pragma once

#include "tq/host/save_pack.h"
#include "tq/host/save_sync.h"

namespace savesync {

// Copies the save folder path without its trailing "/" characters (at
// least one character stays). False when it is empty or does not fit.
bool save_folder(const char *save, char out[kPathSize]);

// S.sync-tmp followed by `leaf` ("" for the staging folder itself).
bool staging_path(const char *save, const char *leaf, char out[kPathSize]);

// Brings the cloud's save from the verified pack in; `info` receives the
// pack's summary and `backup` (1024 bytes) the "local" backup that holds
// this device's previous save ("" when it held none). 0 when the cloud's
// save is in place; -1 with errno set when it is not, with this device's
// save in place as before and no backup left behind; -2 with errno set when
// even the way back failed: the save folders may then hold parts of both
// saves until the next start undoes the pull from its journal.
int pull(const char *save, const char *pack, ss_info *info, char backup[kPathSize]);

// Undoes what a pull that did not finish left, by its journal: this
// device's folders go back in place and the backup that the pull made is
// removed when it is empty again. The cloud's copies go back into the
// staging folder when `keep` is null; otherwise into a "cloud" backup,
// whose path `keep` (1024 bytes, "" on entry) receives, because a session
// may have played on them since. 0 when nothing is left to undo (also when
// there is no journal); -1 when something could not be put back (the
// journal stays).
int roll_back(const char *save, char *keep);

// True while a pull has not finished: its journal is still there (or it
// cannot be told whether it is), so the save folders may hold parts of two
// saves until the next start undoes the pull.
bool pull_unfinished(const char *save);

// Removes the staging folder S.sync-tmp once whatever a pull left in it is
// undone; `kept` receives the "cloud" backup that then holds the cloud's
// copies that the pull had put in place ("" when there were none). 0, or -1
// with errno set; the staging folder then stays, so that nothing of this
// device's save in it is lost.
int clear_staging(const char *save, char kept[kPathSize]);

}  // namespace savesync
