// The file system as the control file store needs it: one source file for
// each system, files_linux.cpp, files_windows.cpp and files_dos.cpp, each
// made of the primitives below and no policy.  What the write-back does
// with them, and what each outcome means, is writeback.cpp's, the same on
// every system.
//
// The control file is found once, held open and locked from the read to
// the end of the write-back, and the file that was read is the file that
// is replaced.  Beside it, the write-back may make a copy: a new file under
// a name no other file has, holding the new text.
#pragma once

#include <stddef.h>

enum class OpenResult {
	Opened,		// *fd is open for reading the regular file, locked
	NotFound,	// there is none, or it cannot be opened
	Held,		// another program's lock or lease outlasted WAITSECONDS
};

// Opens the control file at path.  Where the system tells case apart and
// path is missing, an entry of its directory that equals it ignoring ASCII
// case is taken, and its name written over path's last component.
OpenResult OpenControl(char *path, int *fd);

// False when the file OpenControl opened may not be written: it could not
// be opened for writing or locked, or it is marked read-only.  The
// write-back refuses such a file too; asking first lets a run say so
// before it says anything else.
bool MayWrite();

// Closes the file OpenControl opened, and so releases its lock.
void CloseControl();

// Reads at most len bytes: how many were read, 0 at the end of the file,
// -1 on an error.  An interrupted read is made again.
long ReadUpTo(int fd, void *buf, size_t len);

// Writes at most len bytes: how many were written, or -1 on an error.  An
// interrupted write is made again.
long WriteUpTo(int fd, const void *data, size_t len);

// Writes all len bytes through write(p, n, offset), which writes at most n
// bytes of p at offset into data and returns how many, or -1: a short
// write goes on where it stopped.
template <typename Write>
bool WriteAllBy(Write write, const void *data, size_t len)
{
	const char *start = static_cast<const char *>(data), *p = start;
	while (len > 0) {
		long n = write(p, len, (size_t)(p - start));
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

inline bool WriteAll(int fd, const void *data, size_t len)
{
	return WriteAllBy([fd](const char *p, size_t n, size_t) { return WriteUpTo(fd, p, n); },
	    data, len);
}

// The name leads to the locked file still, and nothing else has replaced
// it since it was read.
bool StillTheSame();

// Makes the control file ready to be written where it stands, for the
// calls below: where OpenControl opened it for reading only, it is opened
// again for writing, waiting a while for another program's hold.  False
// where it cannot be, the file untouched.
bool OpenInPlace();

// The control file where it stands: its size as locked; reads and writes
// at an offset, as ReadUpTo and WriteUpTo (a read from offset 0 after a
// write begins a read-back of what the file system holds: -1 where the
// file cannot be read, or its name has been given to another); a cut to
// len bytes, no more than the last write from offset 0 wrote, whose bytes
// stay the caller's until the cut (a file system that cannot cut may make
// the file again from them); a sync of its data to the disk.
bool ControlSize(size_t *size);
long ReadControlAt(void *buf, size_t len, size_t off);
long WriteControlAt(const void *data, size_t len, size_t off);
bool CutControl(size_t len);
bool SyncControl();

enum class CopyMade {
	Made,		// the copy exists, empty, open for writing
	NotHere,	// no new file can be made in the directory, or none
			// should be (it could never be removed): write in place
	Refused,	// a file the program must not replace stands in its way
	Failed,		// making it failed
};

// Makes the copy, for a text of len bytes.
CopyMade MakeCopy(size_t len);

// Writes the whole text to the copy.
bool WriteCopy(const char *text, size_t len);

// False where no new file can ever stand for the control file: it has a
// second name, or its file system cannot put a new file in its place in one
// step.  Such a file is written in place, and asked before any copy is
// made, so that one too big for that is refused untouched.
bool MayReplace();

// Gives the copy, once written, what the control file is besides its bytes
// (owner, group, attributes, mode): false where it cannot be given all of
// it.  Asked only where MayReplace said yes.
bool MakeCopyEqual();

// Puts the copy on the disk, and closes it where the system needs it
// closed to move it: false where either fails.
bool SyncCopy();

// Removes the copy (closing it first if it is open); true once no file of
// the run's stands at its name.
bool RemoveCopy();

enum class Exchanged {
	Exchanged,	// the two names were swapped in one step
	Unsupported,	// the file system cannot swap them
	Pinned,		// the control file's name cannot be moved (a mount
			// point): it can only be written in place
	Failed,		// it can, and did not
};

// Swaps the names of the copy and the control file.
Exchanged ExchangeCopy();

// What stands at the copy's name.
enum class Standing {
	Read,		// the file that was read
	Copy,		// the copy
	Other,		// some other file
	Nothing,	// no file at all
	Unknown,	// the look failed
};

Standing AtCopysName();

enum class Renamed {
	Renamed,	// the copy holds the control file's name
	Failed,		// nothing changed
	Pinned,		// nothing changed: the control file's name cannot be
			// moved (a mount point)
};

// Gives the copy the control file's name, in place of the file there.
Renamed RenameCopy();

// Puts the directory of the control file and its copy on the disk: until
// then, a power cut may undo a rename.
bool SyncDirectory();

// The clock, in milliseconds from any start, and the pause of a wait for
// another program's hold.
unsigned long MillisecondsNow();
void PauseMilliseconds(long ms);
