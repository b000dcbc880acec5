// A modal critical alert.
#pragma once

// Writes "[RED] <message>" to standard error, then shows a modal error dialog
// with the title and the message through the desktop's dialog tool (zenity,
// else kdialog, found through the search path) and waits until it has been
// dismissed. When no tool can be started, only the line is written.
void alert(const char *title, const char *message);
