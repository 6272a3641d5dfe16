// The file system as the control file store needs it: one source file for
// each system, files_linux.cpp, files_windows.cpp and files_dos.cpp, and
// the write-over in place of inplace.cpp, which Linux and Windows share.
// The control file is found once, held open and locked from the read to the
// end of the write-back, and the file that was read is the file that is
// replaced.
#pragma once

#include <stddef.h>

// How long a run waits for another program's hold on the control file.
constexpr int WAITSECONDS = 5;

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
// be opened for writing or locked, or it is marked read-only.  SaveText
// refuses such a file too; asking first lets a run say so before it says
// anything else.
bool MayWrite();

enum class SaveResult {
	Saved,		// the file holds the new text
	Untouched,	// it may not be written, or changed underneath, or must
			// be written in place and is over INPLACESIZE
	Failed,		// writing failed: the old text stays, or is put back
};

// Replaces the text of the file OpenControl opened.
SaveResult SaveText(const char *text, size_t len);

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

// The largest file that can be written in place: its old bytes are kept
// while the new ones go over them.
constexpr size_t INPLACESIZE = 8192;

// Writes text over the file OpenControl opened, where it stands: for a file
// no new one can stand for.  A file over INPLACESIZE is Untouched.
SaveResult SaveInPlace(const char *text, size_t len);

// What SaveInPlace needs of a system, on the file OpenControl opened: its
// size as locked; reads and writes at an offset, as ReadUpTo and WriteUpTo;
// a cut to len bytes; a sync of its data to the disk; and whether its name
// leads to it still, and nothing else has replaced it.
bool ControlSize(size_t *size);
long ReadControlAt(void *buf, size_t len, size_t off);
long WriteControlAt(const void *data, size_t len, size_t off);
bool CutControl(size_t len);
bool SyncControl();
bool StillTheSame();
