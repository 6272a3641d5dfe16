// The file system as the store needs it, on MS-DOS.  DOS runs one program
// at a time and finds a name in any case, so there is nothing to lock,
// wait for or look up; but it has no rename over an existing name either.
// The copy is made whole on the disk under a name of its own; the rename
// deletes the control file, then renames the copy to its name: at every
// moment the complete text is in one of the two.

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
	bool copyopen;
	int copy;
	const char *text;	// what the copy was given, to be read back
	size_t len;
	char path[DOSPATHSIZE];
	char newpath[DOSPATHSIZE];	// the copy's, until it is renamed
} ctl;

// The drive a path is on, as int 21h 36h numbers it: 0 for the current one.
static int DriveOf(const char *path)
{
	return path[0] && path[1] == ':' ? (path[0] | 0x20) - 'a' + 1 : 0;
}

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
	// DOSBox, with two floppies, reads a file of several clusters on one by
	// the other's FAT once that has changed; asking for the drive's free
	// space makes it read the drive's own FAT again.
	unsigned long free, cluster;
	(void)DosFreeSpace(DriveOf(path), &free, &cluster);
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
// past a full disk's end into metadata and other files' sectors and
// reports success, and a host directory that fills up takes the write and
// keeps none of it.  So the new file is begun only where the drive has
// room for all of it and, before it is made, for one more cluster: its
// directory's, which the new entry may fill (then the room is looked at
// again).  It is read back before the control file goes.
static bool HasRoom(const char *path, size_t len, bool entry)
{
	unsigned long free, cluster;
	if (!DosFreeSpace(DriveOf(path), &free, &cluster) || cluster == 0)
		return false;
	return ((len + cluster - 1) / cluster + entry) * cluster <= free;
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

CopyMade MakeCopy(size_t len)
{
	if (!HasRoom(ctl.newpath, len, true))
		return CopyMade::Failed;
	// Never over an existing name: a file of that name may hold the only
	// whole copy of a text an earlier run was cut short in renaming.
	ctl.copy = DosCreateNew(ctl.newpath);
	if (ctl.copy < 0)
		return CopyMade::Refused;
	ctl.copyopen = true;
	if (!HasRoom(ctl.newpath, len, false)) {
		(void)RemoveCopy();
		return CopyMade::Failed;
	}
	return CopyMade::Made;
}

// DOS writes no file in place (ControlSize refuses): there is nothing to
// open.
bool OpenInPlace()
{
	return true;
}

// The copy takes the control file's attributes once it is known to hold
// the whole text (SyncCopy).
bool MakeCopyEqual()
{
	return true;
}

bool WriteCopy(const char *text, size_t len)
{
	int handle = ctl.copy;
	ctl.text = text;
	ctl.len = len;
	bool ok = WriteAll(handle, text, len);
	// Dated now: DOSBox's FAT driver leaves a new file undated.
	return ok && DosStampNow(handle) >= 0;
}

bool SyncCopy()
{
	// A DOS before 3.3 has no commit; closing the file writes it out.
	int committed = DosCommit(ctl.copy);
	bool ok = committed >= 0 || committed == -DOSINVALIDFUNCTION;
	ctl.copyopen = false;
	if (DosClose(ctl.copy) < 0)
		ok = false;
	CloseControl();
	// The copy takes the old one's hidden, system and archive attributes
	// once it is known to hold the whole text.
	return ok && HoldsText(ctl.newpath, ctl.text, ctl.len) &&
	    DosSetAttributes(ctl.newpath, ctl.attributes & (DOSHIDDEN | DOSSYSTEM | DOSARCHIVE)) == 0;
}

bool RemoveCopy()
{
	if (ctl.copyopen)
		DosClose(ctl.copy);
	ctl.copyopen = false;
	return DosDelete(ctl.newpath) >= 0;
}

Exchanged ExchangeCopy()
{
	return Exchanged::Unsupported;
}

Standing AtCopysName()
{
	return Standing::Unknown;
}

Renamed RenameCopy()
{
	CloseControl();
	if (DosDelete(ctl.path) < 0)
		return Renamed::Failed;
	// From here until the rename, the complete new text is the new file.
	if (DosRename(ctl.newpath, ctl.path) < 0)
		return Renamed::Halfway;
	return Renamed::Renamed;
}

// DOS writes a directory entry out as it changes it.
bool SyncDirectory()
{
	return true;
}

// Nothing else runs to replace the file while the program holds it.
bool StillTheSame()
{
	return true;
}

// DOS writes no file in place: every copy is the file's equal, so the
// write-back never asks for these.
bool ControlSize(size_t *)
{
	return false;
}

long ReadControlAt(void *, size_t, size_t)
{
	return -1;
}

long WriteControlAt(const void *, size_t, size_t)
{
	return -1;
}

bool CutControl(size_t)
{
	return false;
}

bool SyncControl()
{
	return false;
}

// Nor does it ever wait: no other program holds a file meanwhile.
unsigned long MillisecondsNow()
{
	return 0;
}

void PauseMilliseconds(long)
{
}
