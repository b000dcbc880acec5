// Starting and supervising the game host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>

// The host's process id; 0 until the host has been started and again once
// it has been reaped. Read by the signal handler, on whichever thread the
// signal reaches.
extern std::atomic<pid_t> g_child;

// The signal handler: sends the same signal on to the host once it runs; a
// signal that arrives before it runs is passed on as it starts.
void forward(int sig);

// Installs forward() for SIGTERM, SIGINT and SIGHUP, without restarting
// interrupted calls, and the default action for SIGCHLD.
void install_forwarder();

// Starts the host with the arguments host path and T, the launcher's
// environment and descriptors. Returns 0, or an error number.
int start_host(const char *host, const char *tq);

// Waits for the host, repeating waits that a signal interrupted. Returns
// false when waiting fails otherwise.
bool wait_host(int *status);

// Logs how the host ended and returns the launcher's exit status for it:
// the exit status, or 128 plus the signal number.
int host_result(int status);
