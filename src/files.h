// The file system as the control file store needs it: one source file for
// each system, files_posix.cpp and files_windows.cpp.
#pragma once

#include <stddef.h>

// The control file, held open from its read to its write-back, so that it
// is opened once and both see the same file.
struct ControlFile {
	int fd = -1;	// -1 when not open
	bool writable = false;	// open for writing too: the system allows it
	bool linked = false;	// the name is a symbolic link to the file
	unsigned mode = 0;	// permission bits
	unsigned uid = 0, gid = 0;
	long long size = 0;
};

// Opens the regular file path names, for reading, and for writing too
// where that is allowed.  False when it cannot be opened for reading or is
// not a regular file.  Where the system tells case apart and path is
// missing, an entry of its directory that equals it ignoring ASCII case is
// taken, and its name written over path's last component.
bool OpenControl(ControlFile *f, char *path);

// Replaces the text of the file f, which path names, as ControlSave
// describes, and closes it.
int SaveText(ControlFile *f, const char *path, const char *text, size_t len);

void CloseControl(ControlFile *f);

// The largest file that can be written in place: its old bytes are kept
// while the new ones go over them.
constexpr size_t INPLACESIZE = 8192;
