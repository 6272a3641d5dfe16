// The file system as the store needs it, on MS-DOS.  DOS runs one program
// at a time and finds a name in any case, so there is nothing to lock and
// nothing to look up; but it has no rename over an existing name either.
// The write-back makes the new text whole on the disk under a name of its
// own, then deletes the control file and renames the new file to its name:
// at every moment the complete text is in one of the two.

#include "files.h"

#include "int21.h"

#include <string.h>

constexpr size_t DOSPATHSIZE = 64;	// DOS's own path buffers

// The control file from OpenControl to CloseControl.  All zero at first,
// so that it costs the program file no bytes.
static struct {
	bool open;
	int handle;
	int attributes;	// as MayWrite last read them
	char path[DOSPATHSIZE];
	char newpath[DOSPATHSIZE];	// the new text's, until it is renamed
} ctl;

static bool Separator(char c)
{
	return c == '\\' || c == '/' || c == ':';
}

// DOS cuts a name of more than 8 characters, or an extension of more than
// 3, to fit, and so would take another card's control file for this one.
static bool Fits83(const char *path)
{
	for (const char *p = path; *p;) {
		const char *end = p;
		while (*end && !Separator(*end))
			end++;
		const char *dot = p;
		while (dot < end && *dot != '.')
			dot++;
		bool special = (end - p == 1 && p[0] == '.') ||
		    (end - p == 2 && p[0] == '.' && p[1] == '.');
		if (!special && (dot - p > 8 || (dot < end && end - dot - 1 > 3) ||
		    memchr(dot + 1, '.', dot < end ? (size_t)(end - dot - 1) : 0)))
			return false;
		p = *end ? end + 1 : end;
	}
	return true;
}

void CloseControl()
{
	if (ctl.open)
		DosClose(ctl.handle);
	ctl.open = false;
}

OpenResult OpenControl(char *path, int *fd)
{
	CloseControl();
	// DOS's file calls take * and ? as wildcards: a name holding one would
	// open, delete or rename whichever file matches first.
	if (strlen(path) >= DOSPATHSIZE || !Fits83(path) || strpbrk(path, "*?"))
		return OpenResult::NotFound;
	int handle = DosOpenFile(path, 0);
	if (handle < 0)
		return OpenResult::NotFound;
	// CON, NUL, AUX and the rest are names of devices in every directory.
	int info = DosDeviceInfo(handle);
	if (info < 0 || (info & DOSISDEVICE)) {
		DosClose(handle);
		return OpenResult::NotFound;
	}
	strcpy(ctl.path, path);
	ctl.handle = handle;
	ctl.open = true;
	*fd = handle;
	return OpenResult::Opened;
}

// The new text's name: the control file's with the extension $$$, as
// CARD1.$$$ for CARD1.ctl.
static void NewPath()
{
	strcpy(ctl.newpath, ctl.path);
	char *dot = strrchr(ctl.newpath, '.');
	strcpy(dot + 1, "$$$");
}

long ReadUpTo(int fd, void *buf, size_t len)
{
	int n = DosRead(fd, buf, len);
	return n < 0 ? -1 : n;
}

// DOS writes fewer bytes than asked on a full disk, and none once it is
// full: WriteAll takes that as the failure it is.
long WriteUpTo(int fd, const void *data, size_t len)
{
	int n = DosWrite(fd, data, len);
	return n < 0 ? -1 : n;
}

// A disk that fills up is not always told: DOSBox's own FAT driver writes
// past a full disk's end into other files' sectors and reports success, and
// a host directory that fills up takes the write and keeps none of it.  So
// the new file is begun only where the drive has room for all of it, and
// is read back before the control file goes.
static bool HasRoom(const char *path, size_t len)
{
	int drive = 0;
	if (path[0] && path[1] == ':')
		drive = (path[0] | 0x20) - 'a' + 1;
	unsigned long free, cluster;
	if (!DosFreeSpace(drive, &free, &cluster) || cluster == 0)
		return false;
	unsigned long needed = (len + cluster - 1) / cluster * cluster;
	return needed <= free;
}

static bool HoldsText(const char *path, const char *text, size_t len)
{
	int handle = DosOpenFile(path, 0);
	if (handle < 0)
		return false;
	char buf[128];
	size_t at = 0;
	bool same = true;
	for (int n; same && (n = DosRead(handle, buf, sizeof buf)) != 0;) {
		same = n > 0 && at + (size_t)n <= len && memcmp(buf, text + at, (size_t)n) == 0;
		at += n > 0 ? (size_t)n : 0;
	}
	DosClose(handle);
	return same && at == len;
}

// A stale new file is kept, so it stands in the way too.
bool MayWrite()
{
	ctl.attributes = DosGetAttributes(ctl.path);
	NewPath();
	return ctl.open && ctl.attributes >= 0 && !(ctl.attributes & DOSREADONLY) &&
	    DosGetAttributes(ctl.newpath) < 0;
}

SaveResult SaveText(const char *text, size_t len)
{
	if (!MayWrite())
		return SaveResult::Untouched;
	if (!HasRoom(ctl.newpath, len))
		return SaveResult::Failed;
	// Never over an existing name: a file of that name may hold the only
	// whole copy of a text an earlier run was cut short in renaming.
	int handle = DosCreateNew(ctl.newpath);
	if (handle < 0)
		return SaveResult::Untouched;
	bool ok = WriteAll(handle, text, len);
	// Dated now: DOSBox's FAT driver leaves a new file undated.
	if (ok && DosStampNow(handle) < 0)
		ok = false;
	// A DOS before 3.3 has no commit; closing the file writes it out.
	int committed = ok ? DosCommit(handle) : -1;
	if (committed < 0 && committed != -DOSINVALIDFUNCTION)
		ok = false;
	if (DosClose(handle) < 0)
		ok = false;
	CloseControl();
	// The new file takes the old one's hidden, system and archive
	// attributes once it is known to hold the whole text.
	ok = ok && HoldsText(ctl.newpath, text, len) &&
	    DosSetAttributes(ctl.newpath, ctl.attributes & (DOSHIDDEN | DOSSYSTEM | DOSARCHIVE)) == 0;
	if (!ok || DosDelete(ctl.path) < 0) {
		DosDelete(ctl.newpath);
		return SaveResult::Failed;
	}
	// From here until the rename, the complete new text is the new file.
	if (DosRename(ctl.newpath, ctl.path) < 0)
		return SaveResult::Failed;
	return SaveResult::Saved;
}
