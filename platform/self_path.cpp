/*
 * Finds the running executable through the /proc/self/exe link and derives its bundle's Contents
 * folder from that path.
 */
#include "platform/self_path.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

bool executable_path(char *buf, size_t size) {
  char resolved[PATH_MAX];
  if (!realpath("/proc/self/exe", resolved)) return false;
  size_t len = strlen(resolved);
  if (len >= size) return false;
  memcpy(buf, resolved, len + 1);
  return true;
}

bool bundle_contents(char *buf, size_t size) {
  if (!executable_path(buf, size)) return false;
  // Example: /a/Contents/MacOS/game loses /game, then /MacOS, leaving /a/Contents.
  for (int up = 0; up < 2; ++up) {
    char *slash = strrchr(buf, '/');
    if (!slash) return false;
    *slash = '\0';
  }
  return true;
}
