#include "control.h"

#include "dostext.h"
#include "files.h"

#include <string.h>

static char ctlpath[PATHSIZE];
static char paths[NPATHS][LINESIZE];
static size_t pathlens[NPATHS];

int ControlInit(const char *name)
{
	CloseControl();
	if (strlen(name) > MAXBASENAME) {
		ctlpath[0] = '\0';
		return -1;
	}
	strcpy(ctlpath, name);
	strcat(ctlpath, ".ctl");

	int fd = OpenControl(ctlpath);
	if (fd < 0)
		return fd == -2 ? -3 : -1;
	DosReader r;
	DosOpen(&r, fd);
	int rv = 0;
	int n;
	for (n = 0; n < NPATHS; n++) {
		// The last line is read one character further, to tell a line of
		// 79 characters and its line end from a longer one.
		bool last = n == NPATHS - 1;
		char lastline[LINESIZE + 1];
		char *line = last ? lastline : paths[n];
		size_t len = DosGets(&r, line, last ? sizeof lastline : LINESIZE);
		if (r.failed) {
			rv = -1;
			break;
		}
		bool ended = len > 0 && line[len - 1] == '\n';
		bool full = len == LINESIZE;
		if (len == 0 || r.nul || (!last && !ended) ||
		    (full && !ended)) {
			rv = -2;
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
	if (rv != 0 && n < NPATHS - 1)
		pathlens[n] = strlen(paths[n]);
	// The file stays open, and locked, until the write-back is done.
	if (rv != 0)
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

int ControlSave(const char *text, size_t len)
{
	return SaveText(text, len);
}

void ControlDone()
{
	CloseControl();
}
