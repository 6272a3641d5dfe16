// The file system as the control file store needs it: one source file for
// each system, files_linux.cpp, files_windows.cpp and files_dos.cpp.  The
// control file is
// found once, held open and locked from the read to the end of the
// write-back, and the file that was read is the file that is replaced.
#pragma once

#include <stddef.h>

// A descriptor open for reading the regular file path names, locked
// against other runs; -1 when there is none, or it cannot be opened; -2
// when another program's lock or lease on it outlasted WAITSECONDS.  Where the system tells case apart and path is
// missing, an entry of its directory that equals it ignoring ASCII case is
// taken, and its name written over path's last component.
int OpenControl(char *path);

// False when the file OpenControl opened may not be written: it could not
// be opened for writing or locked, or it is marked read-only.  SaveText
// refuses such a file too; asking first lets a run say so before it
// says anything else.
bool MayWrite();

// Replaces the text of the file OpenControl opened.  Returns 0 when the
// file holds text; -1 when it may not be written, or changed underneath,
// or must be written in place and is over INPLACESIZE (it is untouched);
// -2 when writing failed (the old text stays, or is put back).
int SaveText(const char *text, size_t len);

// Closes the file OpenControl opened, and so releases its lock.
void CloseControl();

// Reads at most len bytes: how many were read, 0 at the end of the file,
// -1 on an error.  An interrupted read is made again.
long ReadUpTo(int fd, void *buf, size_t len);

// Writes at most len bytes: how many were written, or -1 on an error.  An
// interrupted write is made again.
long WriteUpTo(int fd, const void *data, size_t len);

// Writes all len bytes, through short writes.
inline bool WriteAll(int fd, const void *data, size_t len)
{
	const char *p = static_cast<const char *>(data);
	while (len > 0) {
		long n = WriteUpTo(fd, p, len);
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

// The largest file that can be written in place: its old bytes are kept
// while the new ones go over them.
constexpr size_t INPLACESIZE = 8192;

// How long a run waits for another program's hold on the control file.
constexpr int WAITSECONDS = 5;
