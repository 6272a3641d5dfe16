#include "control.h"

#include "dostext.h"
#include "files.h"

#include <string.h>

static char ctlpath[PATHSIZE];
static char paths[NPATHS][LINESIZE];
static size_t pathlens[NPATHS];

// Never inlined, where the build optimizes across sources (DOS's does):
// its reader and the write-back's buffers need not share the stack, which
// on DOS is all the program's memory has room for.
[[gnu::noinline]] ReadResult ControlInit(const char *name)
{
	CloseControl();
	if (strlen(name) > MAXBASENAME) {
		ctlpath[0] = '\0';
		return ReadResult::NotFound;
	}
	strcpy(ctlpath, name);
	strcat(ctlpath, ".ctl");

	int fd = -1;
	switch (OpenControl(ctlpath, &fd)) {
	case OpenResult::Opened:
		break;
	case OpenResult::NotFound:
		return ReadResult::NotFound;
	case OpenResult::Held:
		return ReadResult::Held;
	}
	DosReader r;
	DosOpen(&r, fd);
	ReadResult rv = ReadResult::Read;
	int n;
	for (n = 0; n < NPATHS; n++) {
		// The last line is read one character further, to tell a line of
		// 79 characters and its line end from a longer one.
		bool last = n == NPATHS - 1;
		char lastline[LINESIZE + 1];
		char *line = last ? lastline : paths[n];
		size_t len = DosGets(&r, line, last ? sizeof lastline : LINESIZE);
		if (r.failed) {
			rv = ReadResult::NotFound;
			break;
		}
		bool ended = len > 0 && line[len - 1] == '\n';
		bool full = len == LINESIZE;
		if (len == 0 || r.nul || (!last && !ended) ||
		    (full && !ended)) {
			rv = ReadResult::BadFormat;
			break;
		}
		if (!last || full)
			line[--len] = '\0';
		if (last)
			memcpy(paths[n], line, len + 1);
		pathlens[n] = len;
	}
	// The slot a failure cut short holds what was read of it; the last
	// line is taken only once it is known to be whole.
	if (rv != ReadResult::Read && n < NPATHS - 1)
		pathlens[n] = strlen(paths[n]);
	// The file stays open, and locked, until the write-back is done.
	if (rv != ReadResult::Read)
		CloseControl();
	return rv;
}

const char *GetPath(int n)
{
	if (n < 0 || n > CTLPATH)
		return nullptr;
	return n == CTLPATH ? ctlpath : paths[n];
}

size_t GetPathLength(int n)
{
	if (n < 0 || n > CTLPATH)
		return 0;
	return n == CTLPATH ? strlen(ctlpath) : pathlens[n];
}

bool ControlMayWrite()
{
	return MayWrite();
}

SaveResult ControlSave(const char *text, size_t len)
{
	return SaveText(text, len);
}

void ControlDone()
{
	CloseControl();
}
