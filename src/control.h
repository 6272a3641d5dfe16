// The control file store: where a card's control file lives, its nineteen
// lines held in fixed slots, and the safe write-back of a new text.
#pragma once

#include <stddef.h>

constexpr size_t PATHSIZE = 64;	// a path: at most 63 characters and a NUL
constexpr size_t LINESIZE = 80;	// a line slot: at most 79 characters and a NUL
constexpr size_t MAXBASENAME = PATHSIZE - 1 - 4;	// room for ".ctl" or ".ROM"
constexpr int NPATHS = 19;	// lines in a control file
constexpr int CTLPATH = NPATHS;	// GetPath number of the control file's own path

// Reads the control file of name (a base name) into the slots.  Returns 0
// when all nineteen lines were read; -1 when the file cannot be found,
// opened or read, or is not a regular file; -2 when it ends before its
// nineteenth line or a line breaks the framing (too long, or a NUL byte);
// -3 when another program holds it, locked or leased, past the wait (it
// is not read).
int ControlInit(const char *name);

// Line n (0 to 18) as read, the control file's path for CTLPATH, or null.
const char *GetPath(int n);

// The length of GetPath(n)'s text, known without counting it; 0 where
// GetPath gives null.
size_t GetPathLength(int n);

// False when the control file ControlInit read may not be written (see
// MayWrite in files.h).
bool ControlMayWrite();

// Replaces the control file with text, already in DOS framing.  Returns 0
// when the file holds the new text; -1 when the file cannot be opened for
// writing, or must be written in place and is too big for that (it is
// untouched); -2 when writing failed (the old text stays, or is put back).
int ControlSave(const char *text, size_t len);

// Releases the control file: ControlInit keeps it open, and locked against
// other runs, from the read to the end of the write-back.
void ControlDone();
