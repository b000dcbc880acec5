// The running executable's own path.
#pragma once

#include <cstddef>

// Writes the resolved (absolute, link-free) path of the running executable
// into buf. Returns false when it cannot be found or does not fit.
bool executable_path(char *buf, size_t size);
