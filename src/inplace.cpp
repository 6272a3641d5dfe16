// The control file written over where it stands, on a system where a new
// file cannot take its place (Linux and Windows share this; DOS never
// writes in place).  The old bytes are kept first, to be put back if any
// step fails, so a file too big to keep is not touched.

#include "files.h"

// The file's text replaced by len bytes of text, cut to them if it was
// longer (a text at least as long as the one it replaces goes out in one
// write, with no cut that a power cut could keep without it).
static bool Overwrite(const char *text, size_t len, bool cut)
{
	return WriteAllBy(WriteControlAt, text, len) && (!cut || CutControl(len)) &&
	    SyncControl();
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
	if (!Overwrite(text, len, len < oldlen)) {
		Overwrite(old, oldlen, true);
		return SaveResult::Failed;
	}
	return SaveResult::Saved;
}
