// The Linux layer's own: the control file the run holds, from OpenControl
// to CloseControl, which its files share, and what each of them gives the
// others.  The primitives themselves are files.h's.
//
// Everything is done from descriptors: the directory named in the path is
// opened once, the control file's name is looked up in it (symbolic links
// followed from there, one component at a time), the file is opened only
// once it is known to be a regular file and checked, once locked, to be the
// one the name leads to.  The write-back goes to the directory the file was
// found in, and only after the name is seen to lead to the same file still.
// The file is opened for writing only to be written where it stands: on an
// overlay that open alone copies the file up, and a run that writes
// nothing must change no layer.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

// The control file from OpenControl to CloseControl.
struct HeldFile {
	int dir = -1;		// the directory of the path as typed
	int filedir = -1;	// the directory the file is in: dir, or a link's
	int fd = -1;		// the file, open for reading, locked
	bool locked = false;	// by flock: a file system without locks has none
	int inplace = -1;	// the file open for writing, to be written in place
	int reread = -1;	// the file opened afresh, to read back what was written
	struct stat st;		// as locked
	char name[NAME_MAX + 1];	// its name in dir
	char leaf[NAME_MAX + 1];	// its name in filedir
	int copy = -1;		// the copy, until it is synced and closed
	struct stat copyst;	// the copy, as made
	bool xflagsgiven = false;	// the copy has the file's xfs flags
	long fstype = -1;	// the file system's magic number, once asked
	long namemax = 0;	// and the longest name it takes
	long firstread = -1;	// what the store's first read gave, where that
				// was the whole file, kept in whole
};
extern HeldFile ctl;

// O_NONBLOCK, so that a FIFO put in the file's place cannot block the run,
// and so that a lease is seen, and its holder told, instead of waited on
// for the kernel's 45 seconds.
constexpr int OPENFLAGS = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

inline bool SameFile(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The owner of a link that is neither the runner nor root, where there is
// one; none is (uid_t)-1, which no user has.
constexpr uid_t NOSTRANGER = (uid_t)-1;

// A name as looked up: the directory holding the file and its name there.
struct Found {
	int dir;	// ctl.dir itself, or a link target's directory
	char leaf[NAME_MAX + 1];
	struct stat st;
	uid_t stranger;	// the owner of the links followed on the way
};

// walk.cpp: a name looked up in ctl.dir, links followed one component at a
// time; the directory of a path, opened to serve as ctl.dir.
int OpenDirectory(int at, const char *path);
bool Resolve(const char *name, const struct stat &st, Found *f);
bool Lookup(const char *name, Found *f);
bool FindName(char *name, struct stat *st);
void CloseFound(const Found &f);

// hold.cpp: an open that waits for another program's lease; another
// program's byte-range lock on the file.
int OpenLeased(int dir, const char *name, int mode);
bool LockedByOthers(int fd);

// equal.cpp: xfs's flags given to a new file before its text; the copy
// made the control file's equal once its text is written.
bool CopyXFlags(int to);
bool MakeEqual(int to);

// mounts.cpp: the control file's file system, and what follows from it.
// MountOnDevice reads a mount table (/proc/self/mountinfo's form) from fd, a
// piece at a time, and says whether the mount with this id is a FUSE
// driver's on a device or an image: "fuseblk", a known driver's subtype,
// or a source that is a path to a block device or a regular file, or that
// cannot be looked at; true where the table does not tell (no such line, a
// line too long to read whole: an overlay's layers).
bool MountOnDevice(int fd, unsigned long long id);
long FileSystemType();
bool ShortNamesOnly();
bool ReplacesInOneStep();
bool MarkedReadOnly();
