// The write-back: how a new text takes the place of the control file's,
// decided once for every system over the primitives of files.h.  Which way
// a file is written, how long another program's hold is waited for, and
// what each outcome means for the file are all here.
//
// A file is written back in one of four ways:
//  1. replaced: a copy holding the new text, the control file's equal and
//     on the disk, takes its name, by an exchange of the two names where the
//     file system has one, else by a rename;
//  2. in place, the copy beside: where no copy can be the file's equal (a
//     second link, another owner) or its name cannot be moved (a mount
//     point), the file is written where it stands, its complete new text
//     first kept on the disk in the copy;
//  3. in place alone, where no copy may be made in the directory;
//  4. not at all, where the file may not be written.
#pragma once

#include <stddef.h>

// How long a run waits for another program's hold on the control file.
constexpr int WAITSECONDS = 5;

// The largest file that can be written in place: its old bytes are kept
// while the new ones go over them.
constexpr size_t INPLACESIZE = 8192;

// What the control file reads as once the write-back is over, as a DOS
// text reads, to its first Ctrl-Z, and what stands beside it.  A file of
// the run's own that could not be removed may stay beside it after any of
// them, under the copy's name: the old text whole after a replace, the new
// text whole after a write in place.
enum class SaveResult {
	Saved,		// the new text, on the disk; or the old text was the
			// new one to the byte, and nothing was written
	Untouched,	// the old text, never written: the file may not be
			// written, was replaced underneath, or must be written
			// in place and is over INPLACESIZE
	Failed,		// the old text, on the disk: writing failed, and what
			// was written is undone
	Unsynced,	// the new text, but the directory's sync failed, so
			// that a power cut could still bring the old text back
	Unsettled,	// written in place, a step failed and so did putting
			// the old bytes back: the file reads as the old text or
			// the new, and the disk may hold the other; the copy,
			// where there is one, holds the new text whole
	Displaced,	// the new text; another program's file, moved to the
			// name while the run held it, stands under the copy's
			// name, since it could not be put back
	Damaged,	// neither, or what it holds could not be read back:
			// writing in place failed, and so did putting the old
			// bytes back; the copy, where there is one, holds the
			// new text whole
};

// Replaces the text of the file OpenControl opened, which MayWrite said may
// be written, with len bytes of text.
SaveResult SaveText(const char *text, size_t len);

// A wait for another program's hold, started the first time a run waits.
struct Wait {
	bool waiting = false;
	unsigned long started = 0;	// MillisecondsNow, which may wrap
	int pauses = 0;
};

// False once WAITSECONDS have passed since the wait started; else pauses,
// a little longer each time up to 50 ms, and is true.
bool KeepWaiting(Wait *wait);
