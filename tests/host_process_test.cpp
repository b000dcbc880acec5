// Starting the host and passing termination signals on to it.

#include <sys/wait.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/host_process.h"

namespace {

// A stand-in host that would run for a minute unless a signal stops it.
int start_sleeper() {
  return start_host("/bin/sleep", "60");
}

void expect_stopped_by(int sig) {
  int status = 0;
  ASSERT_TRUE(wait_host(&status));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the host ran to its end";
  EXPECT_EQ(WTERMSIG(status), sig);
  EXPECT_EQ(g_child, 0);
}

// Another thread of the launcher's process (one a library left running) may
// take a signal while the main thread holds it blocked to start the host;
// the handler then runs before the host's pid is known.
TEST(HostProcess, SignalsTakenBeforeTheHostIsKnownReachItOnceItRuns) {
  install_forwarder();
  std::thread([] { forward(SIGINT); }).join();
  ASSERT_EQ(start_sleeper(), 0);
  expect_stopped_by(SIGINT);
}

TEST(HostProcess, SignalsTakenByAnotherThreadReachTheRunningHost) {
  install_forwarder();
  ASSERT_EQ(start_sleeper(), 0);
  std::thread([] { raise(SIGHUP); }).join();
  expect_stopped_by(SIGHUP);
}

}  // namespace
