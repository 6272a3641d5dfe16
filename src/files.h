// The file system as the control file store needs it: a layer for each
// system, src/linux/, src/windows/ and src/dos/, each made of the
// primitives of primitives.h and no policy.  What the write-back does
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

enum class CopyMade {
	Made,		// the copy exists, empty, open for writing
	NotHere,	// no new file can be made in the directory, or none
			// should be (it could never be removed): write in place
	Refused,	// a file the program must not replace stands in its way
	Failed,		// making it failed
};

enum class Exchanged {
	Exchanged,	// the two names were swapped in one step
	Unsupported,	// the file system cannot swap them
	Pinned,		// the control file's name cannot be moved (a mount
			// point): it can only be written in place
	Failed,		// it can, and did not
};

// What stands at a name.
enum class Standing {
	Read,		// the file that was read
	Copy,		// the copy
	Other,		// some other file
	Nothing,	// no file at all
	Unknown,	// the look failed
};

enum class Renamed {
	Renamed,	// the copy holds the control file's name
	Failed,		// nothing changed
	Pinned,		// nothing changed: the control file's name cannot be
			// moved (a mount point)
};

#define PRIMITIVE(result, name, parameters, arguments, failure) result name parameters;
#define STEADY(result, name, parameters) result name parameters;
#include "primitives.h"
#undef PRIMITIVE
#undef STEADY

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
