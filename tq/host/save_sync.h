/* The save synchroniser's interface for a game host and the launcher.
 *
 * A title's save is two folders, S and S followed by "_device". They travel
 * between devices as one save pack (see save_pack.h for the file layout)
 * through a cloud folder chosen by TQ_SAVE_SYNC.
 *
 * Results: the pack operations return 0 or -1 with errno set; the front's
 * fetch returns 1 (copied), 0 (no such file) or -1 (failure).
 *
 * Plain C: a host written in C or C++ includes this header and links the
 * static library tqsavesync (CMake: find_package(TQSaveSync), target
 * TQSaveSync::tqsavesync; pkg-config: tqsavesync).
 */
#ifndef TQ_HOST_SAVE_SYNC_H
#define TQ_HOST_SAVE_SYNC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The summary of one save. The entry points clear it completely before
 * filling it. */
typedef struct ss_info {
  char hash[33];   /* save hash: 32 lower-case hex digits, "" when no file */
  int64_t saved;   /* newest file modification time (seconds), 0 when none */
  char title[24];  /* title id, upper case, as written into a pack */
  char device[64]; /* device model of the device that wrote the pack */
  int32_t files;   /* number of file entries (folders are not counted) */
} ss_info;

/* Hashes the save tree of `save` without writing anything: fills hash,
 * saved and files. 0, or -1 with errno set. */
int ss_scan(const char *save, ss_info *info);

/* Writes the pack of the save tree of `save` to `pack` and fills all of
 * `info`. The path holds either its previous content or the complete pack,
 * never a partial one. 0, or -1 with errno set. */
int ss_pack(const char *save, const char *title, const char *pack, ss_info *info);

/* Verifies the pack at `pack`, and when `dest` is not NULL unpacks it into
 * that folder. 0 when the pack is sound; -1 when it cannot be opened (errno
 * from the open), is damaged (EBADMSG, or the errno of a failing write into
 * `dest`), or was written in a newer format version (EPROTONOSUPPORT). */
int ss_read(const char *pack, const char *dest, ss_info *info);

/* Outcomes of ss_decide. */
enum {
  SS_NOTHING = 0,   /* the same save on both sides, or no save anywhere */
  SS_BRING_IN = 1,  /* bring the cloud's save in */
  SS_SEND = 2,      /* send this device's save to the cloud */
  SS_UNDECIDED = 3, /* both changed, left for the player */
};

/* Decides the direction of a sync from this device's, the base and the
 * cloud's save hashes ("" = none) and the two saved times. *both_changed is
 * set to 1 when both sides changed since the base (or there is none). */
int ss_decide(const char *local, const char *base, const char *cloud, int64_t local_saved,
              int64_t cloud_saved, int ask, int *both_changed);

/* Entry points. Save sync is on when TQ_SAVE_SYNC names a cloud folder and
 * the title id is a name for a folder in it (not NULL, empty, "." or ".."
 * and without "/"); otherwise the calls below do nothing. What happens is
 * reported on standard error. */

/* For the game host: reconciles the save folder `save` with the cloud's
 * save once per process, before the game reads its save (later calls do
 * nothing), and starts the sender thread. It may wait up to 10 seconds for
 * the cloud's save. */
void save_sync_mount(const char *save, const char *title);

/* For the game host, after every commit of its save, from any thread: the
 * sender sends 3 seconds after the last of a burst of commits. Never waits
 * for a send. Does nothing unless save_sync_mount started the sender. */
void save_sync_committed(void);

/* For the game host before it exits, from any thread: asks for a send of
 * anything not yet sent and waits for it up to `ms` milliseconds. 1 when
 * everything committed is in the cloud (or the sender does not run), 0
 * when the time ran out first or the last send failed. */
int save_sync_flush(int ms);

/* For the launcher, once the host has exited (never in a process whose
 * sender runs): sends the save folder `save` at once. 1 when the save is in
 * the cloud or there was nothing to do (`save` NULL or empty, save sync
 * off), 0 when it did not get there. */
int save_sync_after_exit(const char *save, const char *title);

/* The replaceable file front. The library carries default definitions; a
 * same-named definition in one of the host's own object files takes their
 * place. One inside a static library is not taken from it (the default
 * already defines the name) unless that library is linked whole
 * (-Wl,--whole-archive). Each function may be replaced on its own. */

/* Copies the cloud file to `dest`: 1 copied, 0 the cloud file does not
 * exist, -1 failure (errno set). After 0 or -1 no partial `dest` is left.
 * Runs on a short-lived thread of its own; after 10 seconds without an
 * answer the synchroniser goes on without it and discards its copy. */
int front_save_sync_fetch(const char *cloud, const char *dest);

/* Replaces the cloud file with the pack at once: 1 done, 0 failure (errno
 * set; the previous cloud file is untouched and no temporary file stays).
 * The default refuses with EAGAIN when the cloud file changed while the pack
 * was being copied beside it. Called on the sender thread, or by
 * save_sync_after_exit; so is tq_fs_clone_committed. */
int front_save_sync_store(const char *pack, const char *cloud);

/* Makes `dest` (which must not exist) an independent copy of the tree at
 * `src` as it was at the call: 0, or -1 with errno set and nothing at
 * `dest`. */
int tq_fs_clone_committed(const char *src, const char *dest);

#ifdef __cplusplus
}
#endif

#endif /* TQ_HOST_SAVE_SYNC_H */
