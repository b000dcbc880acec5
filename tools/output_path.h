// Checks on the output path of a command-line tool, made before the tool
// writes a new file through a temporary and renames it over that path.
#pragma once

#include <cstddef>

// Why `out` must not be replaced, or nullptr when it may be:
// - something other than a regular file is there (a folder, a link, a FIFO,
//   a device): the rename would replace it instead of writing to it;
// - `out` lies inside one of the `count` folders the tool reads from: the
//   tool would read its own output, or replace one of its inputs.
// A folder that does not exist holds nothing; a parent of `out` that cannot
// be resolved is left to the write, which then fails and says why.
const char *output_refusal(const char *out, const char *const *folders, size_t count);
