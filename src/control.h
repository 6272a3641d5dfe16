// The control file store: where a card's control file lives, its nineteen
// lines held in fixed slots, and the safe write-back of a new text.
#pragma once

#include "files.h"
#include "writeback.h"

#include <stddef.h>

constexpr size_t PATHSIZE = 64;	// a path: at most 63 characters and a NUL
constexpr size_t LINESIZE = 80;	// a line slot: at most 79 characters and a NUL
constexpr size_t MAXBASENAME = PATHSIZE - 1 - 4;	// room for ".ctl" or ".ROM"
constexpr int NPATHS = 19;	// lines in a control file
constexpr int CTLPATH = NPATHS;	// GetPath number of the control file's own path

enum class ReadResult {
	Read = 0,	// all nineteen lines were read
	NotFound = -1,	// the file cannot be found, opened or read, or is
			// not a regular file
	BadFormat = -2,	// it ends before its nineteenth line, or a line
			// breaks the framing (too long, or a NUL byte)
	Held = -3,	// another program holds it, locked or leased, past
			// the wait: it is not read
};

// Reads the control file of name (a base name) into the slots.
ReadResult ControlInit(const char *name);

// Line n (0 to 18) as read, the control file's path for CTLPATH, or null.
const char *GetPath(int n);

// The length of GetPath(n)'s text, known without counting it; 0 where
// GetPath gives null.
size_t GetPathLength(int n);

// False when the control file ControlInit read may not be written (see
// MayWrite in files.h).
bool ControlMayWrite();

// Replaces the control file ControlInit read with text, already in DOS
// framing (see SaveText in writeback.h).
SaveResult ControlSave(const char *text, size_t len);

// Releases the control file: ControlInit keeps it open, and locked against
// other runs, from the read to the end of the write-back.
void ControlDone();
