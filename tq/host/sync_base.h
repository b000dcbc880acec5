// The sync base record, the decision rules and the player's choice.
//
// The base file of the save folder S is S.sync, two text lines:
//   # save sync (tq/host/save_sync): the save last known to be the same here and in the cloud
//   base<TAB><32 lower-case hex digits>
// It names the save hash that was last the same on this device and in the
// cloud; comparing both sides with it tells which one changed.
#pragma once

#include "tq/host/save_sync.h"

namespace savesync {

// Reads the base hash of the save folder into `out` ("" when there is no
// valid base line).
void read_base(const char *save, char out[33]);

// Replaces the base file with one naming `hash` (temporary file, fsync,
// rename). A failure is reported on standard error, leaves the previous
// base file as it was and no temporary file; the result is then -1.
int write_base(const char *save, const char *hash);

enum class choice_kind { none, ask, offline, cloud, local };

struct choice {
  choice_kind kind = choice_kind::none;
  char hash[33] = {};  // the chosen save's hash; "" for local:none
};

// Parses a TQ_SAVE_SYNC_CHOICE value (NULL when unset). An invalid value is
// reported on standard error and gives kind none.
choice parse_choice(const char *value);

// True when `s` is exactly 32 lower-case hexadecimal digits.
bool is_hash(const char *s);

}  // namespace savesync
