// A second thread writing a file in order (see pack_writer.h).
#include "tq/host/pack_writer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "tq/host/save_pack.h"
#include "tq/host/sync_platform.h"

namespace savesync {

namespace {

constexpr size_t kSlotSize = 256 << 10;
constexpr int kSlots = 4;
constexpr uint64_t kWritebackStep = 8 << 20;

}  // namespace

// The filling thread owns slot `head`; the `queued` slots before it, oldest
// first, wait for the writing thread. mu guards head, queued, closing and
// err; a slot's bytes and its used count pass between the threads with it.
struct pack_writer {
  int fd;
  unsigned char *slots;
  size_t used[kSlots] = {};
  int head = 0;
  int queued = 0;
  bool closing = false;
  bool dropping = false;  // closing without writing what is queued
  int err = 0;            // the first failed write's errno
  uint64_t written = 0;   // bytes written; the writing thread's own
  uint64_t flushed = 0;   // bytes whose writeback has been started
  bool threaded = false;
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
};

namespace {

int write_slot(pack_writer *w, int slot) {
  if (write_all(w->fd, w->slots + slot * kSlotSize, w->used[slot]) != 0) return errno;
  w->written += w->used[slot];
  if (w->written - w->flushed >= kWritebackStep) {
    start_writeback(w->fd, w->flushed, w->written - w->flushed);
    w->flushed = w->written;
  }
  return 0;
}

void write_slots(pack_writer *w) {
  std::unique_lock<std::mutex> lock(w->mu);
  for (;;) {
    w->cv.wait(lock, [w] { return w->queued > 0 || w->closing; });
    if (w->queued == 0) return;
    const int slot = (w->head - w->queued + kSlots) % kSlots;
    const bool skip = w->err != 0 || w->dropping;
    lock.unlock();
    const int err = skip ? 0 : write_slot(w, slot);
    lock.lock();
    if (err != 0 && w->err == 0) w->err = err;
    w->queued--;
    w->cv.notify_all();
  }
}

// Passes the full slot on and waits until the next one is free.
int hand_over(pack_writer *w) {
  if (!w->threaded) {
    int err = write_slot(w, 0);
    w->used[0] = 0;
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
  std::unique_lock<std::mutex> lock(w->mu);
  w->queued++;
  w->head = (w->head + 1) % kSlots;
  w->cv.notify_all();
  w->cv.wait(lock, [w] { return w->queued < kSlots; });
  w->used[w->head] = 0;
  if (w->err != 0) {
    errno = w->err;
    return -1;
  }
  return 0;
}

}  // namespace

pack_writer *writer_start(int fd) {
  auto *w = new (std::nothrow) pack_writer;
  auto *slots = static_cast<unsigned char *>(std::malloc(kSlots * kSlotSize));
  if (w == nullptr || slots == nullptr) {
    delete w;
    std::free(slots);
    errno = ENOMEM;
    return nullptr;
  }
  w->fd = fd;
  w->slots = slots;
  try {
    w->thread = std::thread(write_slots, w);
    w->threaded = true;
  } catch (const std::exception &) {
    // Refused by the system, or no memory for it: written in the caller's
    // thread instead.
  }
  return w;
}

unsigned char *writer_space(pack_writer *w, size_t *room) {
  *room = kSlotSize - w->used[w->head];
  return w->slots + w->head * kSlotSize + w->used[w->head];
}

int writer_commit(pack_writer *w, size_t n) {
  w->used[w->head] += n;
  return w->used[w->head] == kSlotSize ? hand_over(w) : 0;
}

int writer_put(pack_writer *w, const void *p, size_t n) {
  const auto *from = static_cast<const unsigned char *>(p);
  while (n > 0) {
    size_t room;
    unsigned char *to = writer_space(w, &room);
    size_t k = n < room ? n : room;
    std::memcpy(to, from, k);
    if (writer_commit(w, k) != 0) return -1;
    from += k;
    n -= k;
  }
  return 0;
}

int writer_finish(pack_writer *w, bool write_rest) {
  int err = 0;
  if (w->threaded) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      if (write_rest && w->used[w->head] > 0) {
        w->queued++;
        w->head = (w->head + 1) % kSlots;
      }
      w->closing = true;
      w->dropping = !write_rest;
    }
    w->cv.notify_all();
    w->thread.join();
    err = w->err;
  } else if (write_rest && w->used[0] > 0) {
    err = write_slot(w, 0);
  }
  std::free(w->slots);
  delete w;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace savesync
