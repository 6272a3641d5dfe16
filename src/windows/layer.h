// The Windows layer's own: the control file the run holds, from
// OpenControl to CloseControl, which its files share, and what each of them
// gives the others.  The primitives themselves are files.h's.
#pragma once

#include <windows.h>

// The control file from OpenControl to CloseControl.
struct HeldFile {
	int fd = -1;		// the file, locked; it owns handle
	HANDLE handle = INVALID_HANDLE_VALUE;
	bool writable = false;
	BY_HANDLE_FILE_INFORMATION id;	// as locked
	HANDLE lock = nullptr;	// the mutex named by the file's identity
	wchar_t target[MAX_PATH];
	HANDLE copy = INVALID_HANDLE_VALUE;	// until it is synced and closed
	wchar_t copyname[MAX_PATH + 16];
};
extern HeldFile ctl;

inline bool SameFile(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
	return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
	    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// hold.cpp: a path in the ANSI code page made wide; what a name leads to
// now; the file closed, its lock kept.
bool Widen(const char *path, wchar_t *wide, int size);
bool IdentityOf(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *id);
void CloseFile();
