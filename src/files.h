// The file system as the control file store needs it: one source file for
// each system, files_posix.cpp and files_windows.cpp.
#pragma once

#include <stddef.h>

// A descriptor open for reading the regular file path names, or -1.  Where
// the system tells case apart and path is missing, an entry of its
// directory that equals it ignoring ASCII case is taken, and its name
// written over path's last component.
int OpenControl(char *path);

// Replaces the text of the file path names, as ControlSave describes.
int SaveText(const char *path, const char *text, size_t len);

// The largest file that can be written in place: its old bytes are kept
// while the new ones go over them.
constexpr size_t INPLACESIZE = 8192;
