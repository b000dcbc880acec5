// The running executable's own path.
#pragma once

#include <cstddef>

// Writes the resolved (absolute, link-free) path of the running executable
// into buf. Returns false when it cannot be found or does not fit.
bool executable_path(char *buf, size_t size);

// Writes the Contents folder of the bundle whose Contents/MacOS holds the
// running executable (the folder two levels above it). Returns false when
// the executable's path cannot be found, is not that deep, or does not fit.
bool bundle_contents(char *buf, size_t size);
