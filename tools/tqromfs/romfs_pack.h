// Packs a folder tree into a game data image (layout in launcher/romfs_image.h).
//
// Entries are numbered breadth-first: the root, then each folder's children,
// folder by folder in index order, each block sorted bytewise with the shorter
// name first. File data follows the header in entry order; the entry records
// and the name table close the file.
#pragma once

#include <string>

// Writes the image of folder to image_path through a temporary file in the
// same folder, synced and renamed into place. Regular files and folders are
// packed; a symbolic link to a regular file is packed as that file. Anything
// else (other links, devices, sockets, FIFOs, names over 768 bytes) fails the
// pack. On failure returns false with a one-line reason in *error (path and
// cause) and leaves no temporary file; the old image, if any, is untouched.
bool romfs_pack(const char *folder, const char *image_path, std::string *error);

// A name or path as it may be printed on one line: control bytes become "?".
std::string printable(std::string text);
