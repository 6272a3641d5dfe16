// Holding the control file from its read to the end of the run: it is
// opened, locked against other runs, given a read lock against other
// programs' writes, and waited for while another program holds it; and the
// look, right before it is replaced, that it is still the file read.
#include "layer.h"

#include "files.h"
#include "writeback.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

HeldFile ctl;

void CloseControl()
{
	if (ctl.copy >= 0)
		close(ctl.copy);
	if (ctl.reread >= 0)
		close(ctl.reread);
	if (ctl.inplace >= 0)
		close(ctl.inplace);
	if (ctl.fd >= 0)
		close(ctl.fd);
	if (ctl.filedir >= 0 && ctl.filedir != ctl.dir)
		close(ctl.filedir);
	if (ctl.dir >= 0)
		close(ctl.dir);
	ctl.copy = ctl.reread = ctl.inplace = ctl.fd = ctl.filedir = ctl.dir = -1;
	ctl.locked = false;
	ctl.fstype = -1;
	ctl.firstread = -1;
}

// Another program's hold on the file is waited for, but not for ever: a
// kernel lease (Samba's oplocks) until its holder lets go, a lock until
// the run or program that holds it is done.  The wait counts from the
// first time a run waits, for the leases and the locks together.
static Wait wait;

unsigned long MillisecondsNow()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (unsigned long)now.tv_sec * 1000 + (unsigned long)now.tv_nsec / 1000000;
}

void PauseMilliseconds(long ms)
{
	struct timespec pause = {0, ms * 1000000L};
	nanosleep(&pause, nullptr);
}

// How opening a file that was looked at ended.
enum class Opened { Opened, Gone, Failed, Held };

// Opens name in dir, waiting while another program's lease stands in the
// way: -1 with errno EWOULDBLOCK when it outlasted the wait.  A write
// lease stops any open, a read lease one for writing.
int OpenLeased(int dir, const char *name, int mode)
{
	for (;;) {
		int fd = TEMP_FAILURE_RETRY(openat(dir, name, mode | OPENFLAGS));
		if (fd >= 0 || errno != EWOULDBLOCK || !KeepWaiting(&wait))
			return fd;
	}
}

// Opens f's file for reading: Held when a lease outlasted the wait.  What
// was opened is looked at once it is locked.
static Opened OpenFound(const Found &f, int *fd)
{
	*fd = OpenLeased(f.dir, f.leaf, O_RDONLY);
	if (*fd < 0)
		return errno == EWOULDBLOCK ? Opened::Held : Opened::Failed;
	return Opened::Opened;
}

// Another program's byte-range lock over any part of the file: a POSIX
// lock or an open file description's, as Samba, wine's LockFile and NFS's
// clients take them, which flock never sees.  A file system that cannot
// tell has none to show.
bool LockedByOthers(int fd)
{
	struct flock range = {};
	range.l_type = F_WRLCK;
	range.l_whence = SEEK_SET;
	return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Takes the lock runs take turns by, then a read lock of the open file
// description over the whole file, which other programs' POSIX and OFD
// write locks must wait for until the run is done, then waits for any lock
// another program holds to be let go: false when one outlasted the wait.
// A file system that has no locks leaves the file unlocked, and so not to
// be written.
static bool Lock(int fd, bool *locked)
{
	*locked = true;
	while (TEMP_FAILURE_RETRY(flock(fd, LOCK_EX | LOCK_NB)) < 0) {
		if (errno != EWOULDBLOCK) {
			*locked = false;
			return true;
		}
		if (!KeepWaiting(&wait))
			return false;
	}
	struct flock range = {};
	range.l_type = F_RDLCK;
	range.l_whence = SEEK_SET;
	while (fcntl(fd, F_OFD_SETLK, &range) < 0 && (errno == EAGAIN || errno == EACCES))
		if (!KeepWaiting(&wait))
			return false;
	while (LockedByOthers(fd))
		if (!KeepWaiting(&wait))
			return false;
	return true;
}

// Runs on one control file take turns: the lock is held from the read to
// the end of the write-back.  A run that waited finds the file it locked
// replaced as often as not, and starts again on the new one.  Only a name
// that moved is looked up again: an error such as EMFILE or EACCES would
// only come back.
OpenResult OpenControl(char *path, int *fdp)
{
	CloseControl();
	wait = {};
	char *slash = strrchr(path, '/');
	char *name = slash ? slash + 1 : path;
	if (strlen(name) > NAME_MAX)
		return OpenResult::NotFound;
	if (!slash) {
		ctl.dir = OpenDirectory(AT_FDCWD, ".");
	} else {
		char *end = slash == path ? slash + 1 : slash;
		char keep = *end;
		*end = '\0';
		ctl.dir = OpenDirectory(AT_FDCWD, path);
		*end = keep;
	}
	struct stat st;
	if (ctl.dir < 0 || !FindName(name, &st)) {
		CloseControl();
		return OpenResult::NotFound;
	}
	strcpy(ctl.name, name);

	OpenResult rv = OpenResult::NotFound;
	for (int tries = 0; tries < 1000; tries++) {
		Found f, now;
		if (!(tries == 0 ? Resolve(name, st, &f) : Lookup(name, &f)))
			break;
		int fd;
		bool haslock;
		Opened opened = OpenFound(f, &fd);
		if (opened != Opened::Opened) {
			CloseFound(f);
			if (opened == Opened::Gone)
				continue;
			if (opened == Opened::Held)
				rv = OpenResult::Held;
			break;
		}
		if (!Lock(fd, &haslock)) {
			close(fd);
			CloseFound(f);
			rv = OpenResult::Held;
			break;
		}
		// A regular file, and the one the name leads to now: the owner
		// that counts is the open file's, which no swap can change.
		struct stat locked;
		if (fstat(fd, &locked) < 0 || !S_ISREG(locked.st_mode) ||
		    (f.stranger != NOSTRANGER && locked.st_uid != f.stranger)) {
			close(fd);
			CloseFound(f);
			break;
		}
		bool found = Lookup(name, &now);
		bool moved = found ? !SameFile(now.st, locked) || locked.st_nlink == 0 :
		    errno == ENOENT;
		if (found)
			CloseFound(now);
		if (found && !moved) {
			ctl.fd = fd;
			ctl.filedir = f.dir;
			ctl.locked = haslock;
			ctl.st = locked;
			strcpy(ctl.leaf, f.leaf);
			*fdp = fd;
			return OpenResult::Opened;
		}
		close(fd);
		CloseFound(f);
		if (!moved)
			break;
	}
	CloseControl();
	return rv;
}

// The name still leads to the locked file, and the file found in its
// directory is still that file: nothing else has replaced it since.  Nor
// has another program taken a lock on it since the run's first look: one
// that locked only to read, before the run's read lock, still holds it.
bool StillTheSame()
{
	Found now;
	if (!Lookup(ctl.name, &now))
		return false;
	bool same = SameFile(now.st, ctl.st);
	CloseFound(now);
	if (!same || LockedByOthers(ctl.fd))
		return false;
	if (ctl.filedir == ctl.dir)
		return true;
	struct stat st;
	return fstatat(ctl.filedir, ctl.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, ctl.st);
}
