// The control file written over where it stands, on a system where a new
// file cannot take its place (Linux and Windows share this; DOS never
// writes in place).  The old bytes are kept first, to be put back if any
// step fails, so a file too big to keep is not touched.

#include "files.h"

#include <string.h>

// The file's text replaced by len bytes of text, cut to them if it was
// longer (a text at least as long as the one it replaces goes out in one
// write, with no cut that a power cut could keep without it).
static bool Overwrite(const char *text, size_t len, bool cut)
{
	return WriteAllBy(WriteControlAt, text, len) && (!cut || CutControl(len)) &&
	    SyncControl();
}

// The file grown from its old length to len with Ctrl-Z, and synced, before
// a longer text goes over it.  A file system puts a write's bytes and the
// file's new length on the disk each in its own time, so a power cut during
// the write over could keep the bytes but not the length, and cut the new
// text short.  Grown first, the file has its new length before its old text
// is touched, and until then it reads as that text: a DOS text ends at its
// first Ctrl-Z, and DOS itself pads a file with them.
static bool Grow(size_t oldlen, size_t len)
{
	static char pad[512];
	memset(pad, 0x1a, sizeof pad);
	for (size_t at = oldlen; at < len; at += sizeof pad) {
		size_t n = len - at < sizeof pad ? len - at : sizeof pad;
		auto tail = [at](const char *p, size_t k, size_t off) {
			return WriteControlAt(p, k, at + off);
		};
		if (!WriteAllBy(tail, pad, n))
			return false;
	}
	return SyncControl();
}

SaveResult SaveInPlace(const char *text, size_t len)
{
	static char old[INPLACESIZE];
	size_t oldlen = 0, size;
	if (!ControlSize(&size) || size > sizeof old)
		return SaveResult::Untouched;
	while (oldlen < size) {
		long n = ReadControlAt(old + oldlen, size - oldlen, oldlen);
		if (n <= 0)
			return SaveResult::Untouched;
		oldlen += (size_t)n;
	}
	if (!StillTheSame())
		return SaveResult::Untouched;
	if ((len > oldlen && !Grow(oldlen, len)) || !Overwrite(text, len, len < oldlen)) {
		Overwrite(old, oldlen, true);
		return SaveResult::Failed;
	}
	return SaveResult::Saved;
}
