// The file system as the store needs it, on MS-DOS.  DOS runs one program
// at a time and finds a name in any case, so there is nothing to lock,
// wait for or look up; but it has no rename over an existing name either,
// and a delete and a rename go through names: under DOSBox a host file's
// long name, mode, owner, attributes and links would not come back.  So
// no copy ever stands for the control file: the write-back writes it
// where it stands, its directory entry never renamed (and deleted only
// where the disk will not cut a file, see CutControl), with the complete
// new text first made whole on the disk in CARD1.$$$ beside it.  DOS's own
// write sets the file's archive attribute.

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
	bool inplace;	// handle is open to read and write, to be written in place
	const char *text;	// what the copy was given, to be read back
	size_t len;
	const char *written;	// the last write from the file's start, to
	size_t writtenlen;	// make a file that cannot be cut again
	char path[DOSPATHSIZE];
	char newpath[DOSPATHSIZE];	// the copy's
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
	ctl.open = ctl.inplace = false;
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
// keeps none of it.  So the write-back begins only where the drive has
// room for every cluster it takes: the copy's, a longer text's growth of
// the file, and, before the copy is made, one more for its directory,
// which the new entry may fill (then the room is looked at again).
static bool HasRoom(const char *path, size_t len, size_t size, bool entry)
{
	unsigned long free, cluster;
	if (!DosFreeSpace(DriveOf(path), &free, &cluster) || cluster == 0)
		return false;
	auto clusters = [cluster](unsigned long bytes) { return (bytes + cluster - 1) / cluster; };
	unsigned long needed = clusters(len) + (len > size ? clusters(len) - clusters(size) : 0) +
	    (entry ? 1 : 0);
	return needed * cluster <= free;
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

// True when the files at paths a and b hold the same bytes.  Read a byte
// at a time: it is asked only where an earlier run left a copy.
static bool SameBytes(const char *a, const char *b)
{
	int ha = DosOpenFile(a, 0), hb = DosOpenFile(b, 0);
	char ca = 0, cb = 0;
	int n, m;
	do {
		n = DosRead(ha, &ca, 1);
		m = DosRead(hb, &cb, 1);
	} while (n == 1 && m == 1 && ca == cb);
	DosClose(ha);
	DosClose(hb);
	return n == 0 && m == 0;
}

// A new file that an earlier run left is kept, so it stands in the way
// too: it may hold the only whole copy of a text that run was cut short in
// writing.  One that holds the control file's own bytes is a copy of a run
// that ended, whose delete failed, and is none: it is deleted.
static bool Stale()
{
	if (DosGetAttributes(ctl.newpath) < 0)
		return false;
	return !SameBytes(ctl.newpath, ctl.path) || DosDelete(ctl.newpath) < 0;
}

bool MayWrite()
{
	ctl.attributes = DosGetAttributes(ctl.path);
	NewPath();
	return ctl.open && ctl.attributes >= 0 && !(ctl.attributes & DOSREADONLY) && !Stale();
}

CopyMade MakeCopy(size_t len)
{
	size_t size;
	if (!ControlSize(&size) || !HasRoom(ctl.newpath, len, size, true))
		return CopyMade::Failed;
	// Never over an existing name (see Stale).
	ctl.copy = DosCreateNew(ctl.newpath, 0);
	if (ctl.copy < 0)
		return CopyMade::Refused;
	ctl.copyopen = true;
	if (!HasRoom(ctl.newpath, len, size, false)) {
		(void)RemoveCopy();
		return CopyMade::Failed;
	}
	return CopyMade::Made;
}

// The file is opened again, to read and write: it was opened to read only,
// so that a read-only file is still read, and refused.  One handle at a
// time: DOSBox's FAT driver keeps each handle's own idea of the file's
// clusters and length, and a second one open would undo the first's
// writes.
static bool Reopen()
{
	CloseControl();
	ctl.handle = DosOpenFile(ctl.path, 2);
	ctl.open = ctl.inplace = ctl.handle >= 0;
	return ctl.inplace;
}

bool OpenInPlace()
{
	return ctl.inplace || Reopen();
}

// No copy stands for the control file on DOS: it is written in place.
bool MayReplace()
{
	return false;
}

bool MakeCopyEqual()
{
	return false;
}

bool WriteCopy(const char *text, size_t len)
{
	int handle = ctl.copy;
	ctl.text = text;
	ctl.len = len;
	return WriteAll(handle, text, len);
}

// A DOS before 3.3 has no commit; closing the file writes it out.
static bool Commit(int handle)
{
	int committed = DosCommit(handle);
	return committed >= 0 || committed == -DOSINVALIDFUNCTION;
}

bool SyncCopy()
{
	bool ok = Commit(ctl.copy);
	ctl.copyopen = false;
	if (DosClose(ctl.copy) < 0)
		ok = false;
	return ok && HoldsText(ctl.newpath, ctl.text, ctl.len);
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

// Never asked for: no copy stands for the control file (MayReplace).
Renamed RenameCopy()
{
	return Renamed::Failed;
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

// A file too big for a size_t is too big to be written in place.
bool ControlSize(size_t *size)
{
	long end = DosSeek(ctl.handle, 0, 2);
	if (end < 0)
		return false;
	*size = (unsigned long)end > (size_t)-1 ? (size_t)-1 : (size_t)end;
	return true;
}

// Once a cut has made the file again and it could not be opened, there is
// no handle to read: what the file reads as is not known.
long ReadControlAt(void *buf, size_t len, size_t off)
{
	if (!ctl.open || DosSeek(ctl.handle, off, 0) < 0)
		return -1;
	int n = DosRead(ctl.handle, buf, len);
	return n < 0 ? -1 : n;
}

long WriteControlAt(const void *data, size_t len, size_t off)
{
	if (!ctl.inplace || DosSeek(ctl.handle, off, 0) < 0)
		return -1;
	if (off == 0) {
		ctl.written = static_cast<const char *>(data);
		ctl.writtenlen = len;
	}
	int n = DosWrite(ctl.handle, data, len);
	return n < 0 ? -1 : n;
}

// A write of no bytes cuts a file where its position stands.  DOSBox's
// host folders go on reading a cut file's old bytes through the handle
// that cut it, so the file is opened again after.  DOSBox's FAT images
// take that write and cut nothing, and empty a file created over its
// name without freeing its clusters: there the file is deleted and made
// anew, with its attributes, holding the first len bytes of the last
// write from its start (the write-back's text, new or old, padded), while
// the new text stands whole in the copy.
bool CutControl(size_t len)
{
	if (!ctl.inplace || DosSeek(ctl.handle, len, 0) < 0 || DosWrite(ctl.handle, "", 0) != 0 ||
	    !Reopen())
		return false;
	if (DosSeek(ctl.handle, 0, 2) == (long)len)
		return true;
	if (!ctl.written || len > ctl.writtenlen)
		return false;
	CloseControl();
	if (DosDelete(ctl.path) < 0)
		return false;
	int handle = DosCreateNew(ctl.path, (ctl.attributes & (DOSHIDDEN | DOSSYSTEM)) | DOSARCHIVE);
	if (handle < 0)
		return false;
	bool ok = WriteAll(handle, ctl.written, len);
	return DosClose(handle) >= 0 && ok && Reopen();
}

bool SyncControl()
{
	return ctl.inplace && Commit(ctl.handle);
}

// Nor does it ever wait: no other program holds a file meanwhile.
unsigned long MillisecondsNow()
{
	return 0;
}

void PauseMilliseconds(long)
{
}
