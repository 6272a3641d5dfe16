// The file system as the store needs it, on Linux.
//
// Everything is done from descriptors: the directory named in the path is
// opened once, the control file's name is looked up in it (symbolic links
// followed from there, one component at a time), the file is opened only
// once it is known to be a regular file and checked to be the one looked
// at, and locked.  The write-back goes to the directory the file was found
// in, and only after the name is seen to lead to the same file still.  The
// file is opened for writing only to be written where it stands: on an
// overlay that open alone copies the file up, and a run that writes
// nothing must change no layer.

#include "files.h"

#include "ascii.h"
#include "writeback.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

// The control file from OpenControl to CloseControl.
static struct {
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
	int maywrite = -1;	// MayWrite's answer, once asked
	long fstype = -1;	// the file system's magic number, once asked
	long firstread = -1;	// what the store's first read gave, where that
				// was the whole file, kept in whole
} ctl;

// The whole file as the store's first read gave it: the write-back reads
// it again from its start before it writes, and is given these bytes.
static char whole[8192];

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

// The path still to be walked while links are followed, and a link's text.
static char walk[PATH_MAX], linktext[PATH_MAX];

static void CloseFound(const Found &f)
{
	if (f.dir != ctl.dir)
		close(f.dir);
}

static int OpenDirectory(int at, const char *path)
{
	int fd = TEMP_FAILURE_RETRY(openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	// A directory that may be searched but not listed still serves.
	if (fd < 0 && errno == EACCES)
		fd = TEMP_FAILURE_RETRY(openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
	return fd;
}

static bool SameFile(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel refuses to follow some links: another user's in a sticky
// world-writable directory (fs.protected_symlinks), any on a nosymfollow
// mount.  The link is followed by the program to learn the directory its
// file is in, so the kernel is asked to follow it too, and must reach the
// same file.
static bool KernelFollows(const char *name, const struct stat &target)
{
	int fd = TEMP_FAILURE_RETRY(openat(ctl.dir, name, O_PATH | O_CLOEXEC));
	if (fd < 0)
		return false;
	struct stat st;
	bool same = fstat(fd, &st) == 0 && SameFile(st, target);
	close(fd);
	if (!same)
		errno = ENOENT;
	return same;
}

// A link planted by another user must not lead a run to a file that user
// could not change: root's run over every user's library, or a group
// member's over a shared one.  The kernel stops such links only in sticky
// world-writable directories (fs.protected_symlinks); this rule holds in
// every directory, for every link on the way: each is owned by the runner,
// by root, or by the owner of the file the way ends at.  Of the owners
// that are neither, all must be one user, kept in *stranger for the file
// to be checked against once it is open.
static bool MayFollow(const struct stat &link, uid_t *stranger)
{
	if (link.st_uid == 0 || link.st_uid == *stranger || link.st_uid == geteuid())
		return true;
	if (*stranger != NOSTRANGER)
		return false;
	*stranger = link.st_uid;
	return true;
}

// The kernel follows no more links than this on one way (MAXSYMLINKS).
constexpr int MAXLINKS = 40;

// Puts the text of the link open as fd in front of rest, the part of walk
// not yet walked, so that walk holds the whole way on from the link's
// directory.  Its owner and its text are read from the one descriptor, so
// that a link swapped for another between the two cannot mix them.
static bool ReadLink(int fd, const char *rest)
{
	ssize_t n = readlinkat(fd, "", linktext, sizeof linktext);
	if (n <= 0)
		return false;
	size_t restlen = strlen(rest);
	// A text that fills the buffer may be cut; a '/' joins it to a rest.
	if ((size_t)n == sizeof linktext || (size_t)n + (restlen ? 1 + restlen : 0) >= sizeof walk) {
		errno = ENAMETOOLONG;
		return false;
	}
	if (restlen) {
		memmove(walk + n + 1, rest, restlen + 1);
		walk[n] = '/';
	} else {
		walk[n] = '\0';
	}
	memcpy(walk, linktext, (size_t)n);
	return true;
}

// Follows the link name in ctl.dir to the regular file its way ends at,
// one component at a time from descriptors, each link read where it was
// looked at and held to MayFollow.  At the end the kernel is asked to
// follow the same way, and must reach the same file: it refuses some links
// of its own accord (fs.protected_symlinks, a nosymfollow mount).
static bool FollowLink(const char *name, Found *f)
{
	strcpy(walk, name);
	// Nothing of a failed look-up is the caller's to close.
	f->dir = ctl.dir;
	f->stranger = NOSTRANGER;
	int at = ctl.dir, links = 0;
	auto moveto = [&at](int dir) {
		if (at != ctl.dir)
			close(at);
		at = dir;
	};
	for (char *p = walk;;) {
		if (*p == '/') {
			int root = TEMP_FAILURE_RETRY(openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
			if (root < 0)
				break;
			moveto(root);
			p += strspn(p, "/");
		}
		char *component = p;
		p += strcspn(p, "/");
		char *rest = p + strspn(p, "/");
		bool last = *rest == '\0';
		*p = '\0';
		p = rest;
		int fd = TEMP_FAILURE_RETRY(openat(at, component, O_PATH | O_NOFOLLOW | O_CLOEXEC));
		struct stat st;
		if (fd < 0)
			break;
		if (fstat(fd, &st) < 0) {
			close(fd);
			break;
		}
		if (S_ISLNK(st.st_mode)) {
			errno = ++links > MAXLINKS ? ELOOP : EACCES;
			bool followed = links <= MAXLINKS && MayFollow(st, &f->stranger) && ReadLink(fd, rest);
			close(fd);
			if (!followed)
				break;
			p = walk;
			continue;
		}
		if (!last) {
			if (!S_ISDIR(st.st_mode)) {
				close(fd);
				errno = ENOTDIR;
				break;
			}
			moveto(fd);
			continue;
		}
		close(fd);
		if (!S_ISREG(st.st_mode) || strlen(component) > NAME_MAX) {
			errno = ENOENT;
			break;
		}
		// The directory is opened as itself, to be synced and written
		// in, where the way walked held only its path.
		f->dir = at == ctl.dir ? at : OpenDirectory(at, ".");
		moveto(ctl.dir);
		if (f->dir < 0)
			return false;
		f->st = st;
		strcpy(f->leaf, component);
		if (KernelFollows(name, f->st))
			return true;
		CloseFound(*f);
		return false;
	}
	moveto(ctl.dir);
	return false;
}

// The regular file name leads to in ctl.dir, following symbolic links; st
// is what name itself is.  False with errno ENOENT when name leads to no
// regular file.
static bool Resolve(const char *name, const struct stat &st, Found *f)
{
	if (S_ISLNK(st.st_mode))
		return FollowLink(name, f);
	f->dir = ctl.dir;
	f->st = st;
	f->stranger = NOSTRANGER;
	strcpy(f->leaf, name);
	errno = ENOENT;
	return S_ISREG(st.st_mode);
}

static bool Lookup(const char *name, Found *f)
{
	struct stat st;
	return fstatat(ctl.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && Resolve(name, st, f);
}

// A form of the name counts only where it leads to a regular file: a
// directory named CARD1.CTL must not hide the control file card1.ctl.  st
// is what the form itself is, a link or the file.
static bool LeadsToFile(const char *form, struct stat *st)
{
	if (fstatat(ctl.dir, form, st, AT_SYMLINK_NOFOLLOW) < 0)
		return false;
	struct stat target;
	if (S_ISREG(st->st_mode) ||
	    (S_ISLNK(st->st_mode) && fstatat(ctl.dir, form, &target, 0) == 0 &&
	        S_ISREG(target.st_mode)))
		return true;
	errno = ENOENT;
	return false;
}

// A name as DOS had it, or in the only other case a copy from DOS shows.
static bool TryForm(char *name, const char *form, struct stat *st)
{
	if (strcmp(form, name) == 0 || !LeadsToFile(form, st))
		return false;
	strcpy(name, form);
	return true;
}

// Card libraries copied from DOS carry names like CARD1.CTL, and DOS never
// told case apart.  When the built name leads to no file, its upper-case
// form is taken, else its lower-case form, each found with one look-up;
// only a name in mixed case needs the directory read, and of several the
// first in byte order is taken.  The name found is written over name.
static bool FindName(char *name, struct stat *st)
{
	if (LeadsToFile(name, st))
		return true;
	if (errno != ENOENT)
		return false;
	size_t namelen = strlen(name);
	char form[NAME_MAX + 1];
	form[namelen] = '\0';
	for (size_t i = 0; i < namelen; i++)
		form[i] = name[i] >= 'a' && name[i] <= 'z' ? (char)(name[i] - 'a' + 'A') : name[i];
	if (TryForm(name, form, st))
		return true;
	for (size_t i = 0; i < namelen; i++)
		form[i] = (char)FoldCase((unsigned char)name[i]);
	if (TryForm(name, form, st))
		return true;

	char found[NAME_MAX + 1] = "";
	alignas(dirent64) char buf[4096];
	ssize_t n;
	while ((n = getdents64(ctl.dir, buf, sizeof buf)) > 0) {
		for (ssize_t off = 0; off < n;) {
			const dirent64 *d = reinterpret_cast<const dirent64 *>(buf + off);
			off += d->d_reclen;
			if (strlen(d->d_name) != namelen || !StartsWithFolded(d->d_name, name))
				continue;
			if ((!found[0] || strcmp(d->d_name, found) < 0) && LeadsToFile(d->d_name, st))
				strcpy(found, d->d_name);
		}
	}
	// A listing cut short by an error may have missed the first match.
	if (n < 0 || !found[0] || !LeadsToFile(found, st))
		return false;
	memcpy(name, found, namelen);
	return true;
}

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
	ctl.maywrite = -1;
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

// O_NONBLOCK, so that a FIFO put in the file's place cannot block the run,
// and so that a lease is seen, and its holder told, instead of waited on
// for the kernel's 45 seconds.
constexpr int OPENFLAGS = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

// Opens name in dir, waiting while another program's lease stands in the
// way: -1 with errno EWOULDBLOCK when it outlasted the wait.  A write
// lease stops any open, a read lease one for writing.
static int OpenLeased(int dir, const char *name, int mode)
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
static bool LockedByOthers(int fd)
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

long ReadUpTo(int fd, void *buf, size_t len)
{
	long n = TEMP_FAILURE_RETRY(read(fd, buf, len));
	if (fd == ctl.fd && ctl.firstread == -1) {
		bool all = n >= 0 && n == ctl.st.st_size && (size_t)n <= sizeof whole;
		ctl.firstread = all ? n : -2;
		if (all)
			memcpy(whole, buf, (size_t)n);
	}
	return n;
}

long WriteUpTo(int fd, const void *data, size_t len)
{
	return TEMP_FAILURE_RETRY(write(fd, data, len));
}

// The control file where it stands, opened again for writing: a read
// lease another program holds is waited for here.  Nothing is read
// through this descriptor: some FUSE drivers (fusefat) drop a write made
// on a descriptor that was read from.
bool OpenInPlace()
{
	if (ctl.inplace >= 0)
		return true;
	int fd = OpenLeased(ctl.filedir, ctl.leaf, O_RDWR);
	if (fd < 0)
		return false;
	struct stat st;
	if (fstat(fd, &st) < 0 || !SameFile(st, ctl.st)) {
		close(fd);
		return false;
	}
	ctl.inplace = fd;
	return true;
}

bool ControlSize(size_t *size)
{
	*size = (size_t)ctl.st.st_size;
	return true;
}

// Until the file is written, it is read through the descriptor the run
// read it from, or from the bytes of the store's one read where they are
// the whole file.  After, each read from its start opens it afresh: an
// overlay has copied it up, and the first descriptor still reads the
// lower layer's; and the kernel drops its cache of a FUSE driver's file on
// each open, so that the driver is asked what it holds, not the kernel
// what it was handed.
long ReadControlAt(void *buf, size_t len, size_t off)
{
	if (ctl.inplace < 0 && ctl.firstread >= 0) {
		if (off >= (size_t)ctl.firstread)
			return 0;
		size_t n = (size_t)ctl.firstread - off < len ? (size_t)ctl.firstread - off : len;
		memcpy(buf, whole + off, n);
		return (long)n;
	}
	if (ctl.inplace < 0)
		return TEMP_FAILURE_RETRY(pread(ctl.fd, buf, len, (off_t)off));
	if (off == 0) {
		if (ctl.reread >= 0)
			close(ctl.reread);
		ctl.reread = TEMP_FAILURE_RETRY(openat(ctl.filedir, ctl.leaf, O_RDONLY | OPENFLAGS));
		struct stat st;
		if (ctl.reread >= 0 && (fstat(ctl.reread, &st) < 0 || !SameFile(st, ctl.st))) {
			close(ctl.reread);
			ctl.reread = -1;
			errno = ESTALE;
		}
	}
	return TEMP_FAILURE_RETRY(pread(ctl.reread, buf, len, (off_t)off));
}

long WriteControlAt(const void *data, size_t len, size_t off)
{
	return TEMP_FAILURE_RETRY(pwrite(ctl.inplace, data, len, (off_t)off));
}

bool CutControl(size_t len)
{
	return TEMP_FAILURE_RETRY(ftruncate(ctl.inplace, (off_t)len)) == 0;
}

bool SyncControl()
{
	return TEMP_FAILURE_RETRY(fsync(ctl.inplace)) == 0;
}

// A new file beside the control file, under a name no other file has: the
// file's name, ".drvmov-" and six random characters.
static constexpr char SIDESUFFIX[] = ".drvmov-XXXXXX";
static char sidename[NAME_MAX + sizeof SIDESUFFIX];

static int CreateSide()
{
	static const char letters[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	size_t len = strlen(ctl.leaf);
	if (len + sizeof SIDESUFFIX - 1 > NAME_MAX) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(sidename, ctl.leaf, len);
	memcpy(sidename + len, SIDESUFFIX, sizeof SIDESUFFIX);
	char *x = sidename + len + sizeof SIDESUFFIX - 7;
	for (int tries = 0; tries < 1000; tries++) {
		unsigned char draw[6];
		if (getrandom(draw, sizeof draw, GRND_NONBLOCK) != (ssize_t)sizeof draw) {
			struct timespec ts;
			clock_gettime(CLOCK_MONOTONIC, &ts);
			unsigned long v = (unsigned long)ts.tv_nsec * 2654435761u ^
			    (unsigned long)getpid() ^ (unsigned long)tries * 40503u;
			for (auto &d : draw) {
				d = (unsigned char)v;
				v >>= 5;
			}
		}
		for (int i = 0; i < 6; i++)
			x[i] = letters[draw[i] % (sizeof letters - 1)];
		int fd = TEMP_FAILURE_RETRY(openat(ctl.filedir, sidename,
		    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

// The extended attributes of the control file, its ACL among them, given
// to the new file, and none besides (a directory's default ACL, say).
// False when any cannot be.
static bool CopyAttributes(int to)
{
	static char names[4096], theirs[4096], value[4096];
	// A FUSE driver without attributes says ENOSYS.
	ssize_t n = flistxattr(ctl.fd, names, sizeof names);
	if (n < 0 && errno != ENOTSUP && errno != ENOSYS)
		return false;
	ssize_t m = flistxattr(to, theirs, sizeof theirs);
	if (m < 0 && errno != ENOTSUP && errno != ENOSYS)
		return false;
	for (ssize_t i = 0; i < m; i += (ssize_t)strlen(theirs + i) + 1) {
		bool kept = false;
		for (ssize_t j = 0; j < n && !kept; j += (ssize_t)strlen(names + j) + 1)
			kept = strcmp(names + j, theirs + i) == 0;
		if (!kept && fremovexattr(to, theirs + i) < 0)
			return false;
	}
	for (ssize_t j = 0; j < n; j += (ssize_t)strlen(names + j) + 1) {
		ssize_t len = fgetxattr(ctl.fd, names + j, value, sizeof value);
		if (len < 0 || fsetxattr(to, names + j, value, (size_t)len, 0) < 0)
			return false;
	}
	return true;
}

// The inode flags a file's owner or root may give a file (chattr's d, A,
// s, u, c, S, j, t, C, m), as the control file has them.  The others are
// the file system's own (e, I, N), or stop the file from being written at
// all (a, i): such a file was never opened for writing.
constexpr int COPIEDFLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
    FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
    FS_NOCOMP_FL;

// A file system without inode flags has none to keep.
static bool GetFlags(int fd, int *flags)
{
	*flags = 0;
	return ioctl(fd, FS_IOC_GETFLAGS, flags) == 0 ||
	    errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;
}

static bool CopyFlags(int to)
{
	int want, have;
	if (!GetFlags(ctl.fd, &want) || !GetFlags(to, &have))
		return false;
	if ((want & COPIEDFLAGS) == (have & COPIEDFLAGS))
		return true;
	int flags = (have & ~COPIEDFLAGS) | (want & COPIEDFLAGS);
	return ioctl(to, FS_IOC_SETFLAGS, &flags) == 0 && GetFlags(to, &have) &&
	    (want & COPIEDFLAGS) == (have & COPIEDFLAGS);
}

// The flags xfs keeps beside the inode flags, which its owner or root may
// give a file, and its project: xfs_io's chattr s, A, d, f, S, x and e
// with the extent size hint, C with the copy-on-write one.  The others are
// the file system's own, or belong to directories.
constexpr unsigned COPIEDXFLAGS = FS_XFLAG_SYNC | FS_XFLAG_NOATIME | FS_XFLAG_NODUMP |
    FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM | FS_XFLAG_DAX | FS_XFLAG_EXTSIZE |
    FS_XFLAG_COWEXTSIZE;

static bool GetXFlags(int fd, struct fsxattr *x)
{
	*x = {};
	return ioctl(fd, FS_IOC_FSGETXATTR, x) == 0 ||
	    errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;
}

static bool SameXFlags(const struct fsxattr &a, const struct fsxattr &b)
{
	return (a.fsx_xflags & COPIEDXFLAGS) == (b.fsx_xflags & COPIEDXFLAGS) &&
	    a.fsx_projid == b.fsx_projid &&
	    (!(a.fsx_xflags & FS_XFLAG_EXTSIZE) || a.fsx_extsize == b.fsx_extsize) &&
	    (!(a.fsx_xflags & FS_XFLAG_COWEXTSIZE) || a.fsx_cowextsize == b.fsx_cowextsize);
}

static bool CopyXFlags(int to)
{
	struct fsxattr want, have;
	if (!GetXFlags(ctl.fd, &want) || !GetXFlags(to, &have))
		return false;
	if (SameXFlags(want, have))
		return true;
	have.fsx_xflags = (have.fsx_xflags & ~COPIEDXFLAGS) | (want.fsx_xflags & COPIEDXFLAGS);
	have.fsx_projid = want.fsx_projid;
	have.fsx_extsize = want.fsx_extsize;
	have.fsx_cowextsize = want.fsx_cowextsize;
	return ioctl(to, FS_IOC_FSSETXATTR, &have) == 0 && GetXFlags(to, &have) &&
	    SameXFlags(want, have);
}

// The new file can stand for the old one only when it is made its equal:
// owner and group, extended attributes (the ACL and file capabilities
// too), inode flags, xfs's flags and project (given as it was made), and
// mode.  The kernel drops
// capabilities and the set-user-ID and set-group-ID bits on a change of
// owner and on a write, and may drop a bit quietly (set-group-ID for a
// group its owner is not in): so this comes after the text is written, in
// this order.  What counts is what the file then shows, not what fchown
// and fchmod said: a file system that gives every file the mount's owner
// and mode refuses both, and its new file is the old one's equal all the
// same.
static bool MakeEqual(int to)
{
	bool owned = ctl.copyst.st_uid == ctl.st.st_uid && ctl.copyst.st_gid == ctl.st.st_gid;
	bool said = owned || fchown(to, ctl.st.st_uid, ctl.st.st_gid) == 0;
	bool copied = CopyAttributes(to) && CopyFlags(to) && ctl.xflagsgiven;
	said = fchmod(to, ctl.st.st_mode & 07777) == 0 && said;
	if (!copied)
		return false;
	// Where both calls said yes and no set-ID bit could be dropped, the
	// file shows what they set.
	if (said && !(ctl.st.st_mode & (S_ISUID | S_ISGID)))
		return true;
	struct stat st;
	return fstat(to, &st) == 0 && st.st_uid == ctl.st.st_uid && st.st_gid == ctl.st.st_gid &&
	    st.st_mode == ctl.st.st_mode;
}

// The FUSE drivers that keep a FAT, exFAT or NTFS file system on a device
// or an image, known by their subtype where the mount table names no
// device as their source (fusefat).
constexpr const char *DEVICEDRIVERS[] = {"fusefat", "exfat", "ntfs-3g", "lowntfs-3g", "ntfs"};

// The mount table's escapes (\040 for a blank) undone in place.
static void Unescape(char *s)
{
	char *to = s;
	for (char *p = s; *p; p++) {
		if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
		    p[3] >= '0' && p[3] <= '7') {
			*to++ = (char)((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
			p += 3;
		} else {
			*to++ = *p;
		}
	}
	*to = '\0';
}

// A FUSE mount whose driver works on a device or an image file: it is
// "fuseblk", or of a known driver's subtype, or its source is a block
// device or a regular file.  line is the mount's line of the mount table.
static bool OnDevice(char *line)
{
	char *fields = strstr(line, " - ");
	if (!fields)
		return true;
	char *type = fields + 3, *source = strchr(type, ' ');
	if (!source)
		return true;
	*source++ = '\0';
	char *end = strchr(source, ' ');
	if (end)
		*end = '\0';
	if (strcmp(type, "fuseblk") == 0)
		return true;
	for (const char *driver : DEVICEDRIVERS)
		if (strncmp(type, "fuse.", 5) == 0 && strcmp(type + 5, driver) == 0)
			return true;
	Unescape(source);
	struct stat st;
	return source[0] == '/' && stat(source, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
}

// Whether the FUSE mount with this id works on a device, from the mount
// table, read a piece at a time: true where it cannot be told.  A line too
// long for the buffer is some other mount's (an overlay's layers).
static bool FuseOnDevice(unsigned long long id)
{
	int fd = TEMP_FAILURE_RETRY(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
	if (fd < 0)
		return true;
	static char table[8192];
	size_t have = 0;
	bool skipping = false, found = false, ondevice = true;
	for (;;) {
		long n = ReadUpTo(fd, table + have, sizeof table - 1 - have);
		if (n <= 0)
			break;
		have += (size_t)n;
		table[have] = '\0';
		char *line = table;
		for (char *nl; (nl = strchr(line, '\n')) != nullptr; line = nl + 1) {
			*nl = '\0';
			if (!skipping && strtoull(line, nullptr, 10) == id) {
				found = true;
				ondevice = OnDevice(line);
				break;
			}
			skipping = false;
		}
		if (found)
			break;
		have = (size_t)(table + have - line);
		memmove(table, line, have);
		if (have == sizeof table - 1) {
			have = 0;
			skipping = true;
		}
	}
	close(fd);
	return ondevice;
}

// FAT, exFAT and NTFS replace a name in steps, under Linux's drivers as
// under their own systems, which a power cut can part: the old file's
// name gone and the new one's not yet given (FUSE drivers move a file
// held open aside, to .fuse_hidden*).  There no copy stands for the file,
// and it is written in place, its copy beside it.  The kernel's drivers
// are told by their magic numbers, FUSE's by the mount table.
constexpr long MSDOSMAGIC = 0x4d44, EXFATMAGIC = 0x2011bab0, NTFSMAGIC = 0x5346544e,
    NTFS3MAGIC = 0x7366746e, FUSEMAGIC = 0x65735546;

// The control file's file system, by its magic number: 0 where it cannot
// be told.
static long FileSystemType()
{
	if (ctl.fstype < 0) {
		struct statfs fs;
		ctl.fstype = fstatfs(ctl.fd, &fs) == 0 ? (long)fs.f_type : 0;
	}
	return ctl.fstype;
}

static bool ReplacesInOneStep()
{
	switch (FileSystemType()) {
	case 0:
		return false;
	case MSDOSMAGIC:
	case EXFATMAGIC:
	case NTFSMAGIC:
	case NTFS3MAGIC:
		return false;
	case FUSEMAGIC:
		break;
	default:
		return true;
	}
	struct statx stx;
	if (statx(ctl.fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) < 0 || !(stx.stx_mask & STATX_MNT_ID))
		return false;
	return !FuseOnDevice(stx.stx_mnt_id);
}

// NTFS's read-only attribute, where Linux shows it (ntfs-3g, ntfs3): the
// mount gives the file write permission all the same.
static bool MarkedReadOnly()
{
	long type = FileSystemType();
	if (type != NTFSMAGIC && type != NTFS3MAGIC && type != FUSEMAGIC)
		return false;
	constexpr unsigned char READONLY = 0x01;
	unsigned char attributes[4];
	return fgetxattr(ctl.fd, "system.ntfs_attrib_be", attributes, sizeof attributes) ==
	    sizeof attributes && (attributes[3] & READONLY);
}

// The append-only and immutable flags of a file or directory, from statx,
// which reads them through a descriptor open only as a path too: false
// where they cannot be known.  A file system whose statx does not report
// them is asked by ioctl, where the descriptor allows.
static bool GetLockedFlags(int fd, bool *set)
{
	constexpr unsigned FLAGS = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
	struct statx stx;
	if (statx(fd, "", AT_EMPTY_PATH, 0, &stx) < 0)
		return false;
	if ((stx.stx_attributes_mask & FLAGS) == FLAGS) {
		*set = (stx.stx_attributes & FLAGS) != 0;
		return true;
	}
	int flags;
	if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
		*set = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
		return true;
	}
	*set = false;
	return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;
}

// New entries cannot be removed from an append-only or immutable
// directory: a new file made there would stay for good.  Nor is one made
// in a directory whose flags cannot be known.
static bool MayLeaveNoTrace()
{
	bool set;
	return GetLockedFlags(ctl.filedir, &set) && !set;
}

// Read-only is read-only for everyone, root too, as DOS's attribute is.
// Whether the runner may write the file is asked without opening it for
// writing; an append-only or immutable file may be neither written nor
// replaced.
bool MayWrite()
{
	bool set;
	if (ctl.maywrite < 0)
		ctl.maywrite = ctl.fd >= 0 && ctl.locked && (ctl.st.st_mode & 0222) != 0 &&
		    GetLockedFlags(ctl.fd, &set) && !set && !MarkedReadOnly() &&
		    faccessat(ctl.filedir, ctl.leaf, W_OK, AT_EACCESS) == 0;
	return ctl.maywrite;
}

CopyMade MakeCopy(size_t)
{
	if (!MayLeaveNoTrace())
		return CopyMade::NotHere;
	ctl.copy = CreateSide();
	if (ctl.copy >= 0) {
		// xfs takes an extent size hint only for a file that holds no
		// data yet: the copy is given its flags before its text.
		ctl.xflagsgiven = CopyXFlags(ctl.copy);
		if (fstat(ctl.copy, &ctl.copyst) == 0)
			return CopyMade::Made;
		(void)RemoveCopy();
		return CopyMade::Failed;
	}
	// No new file may be made here, or none with a name beside this one.
	if (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG)
		return CopyMade::NotHere;
	return CopyMade::Failed;
}

bool MayReplace()
{
	return ctl.st.st_nlink == 1 && ReplacesInOneStep();
}

bool MakeCopyEqual()
{
	return MakeEqual(ctl.copy);
}

bool WriteCopy(const char *text, size_t len)
{
	return WriteAll(ctl.copy, text, len);
}

// The copy stays open until it is removed or the run ends: nothing on
// Linux needs it closed to be renamed.
bool SyncCopy()
{
	return TEMP_FAILURE_RETRY(fsync(ctl.copy)) == 0;
}

// A name is removed whether or not a file of it is open: the copy's
// descriptor goes with the others.
bool RemoveCopy()
{
	return unlinkat(ctl.filedir, sidename, 0) == 0 || errno == ENOENT;
}

// A file system without the exchange says EINVAL, a kernel without it
// ENOSYS; a name that is a mount point (a file bound over another, as a
// container's volume is) EBUSY.
Exchanged ExchangeCopy()
{
	if (renameat2(ctl.filedir, sidename, ctl.filedir, ctl.leaf, RENAME_EXCHANGE) == 0)
		return Exchanged::Exchanged;
	if (errno == EBUSY)
		return Exchanged::Pinned;
	return errno == EINVAL || errno == ENOSYS ? Exchanged::Unsupported : Exchanged::Failed;
}

Standing AtCopysName()
{
	struct stat st;
	if (fstatat(ctl.filedir, sidename, &st, AT_SYMLINK_NOFOLLOW) < 0)
		return errno == ENOENT ? Standing::Nothing : Standing::Unknown;
	if (SameFile(st, ctl.st))
		return Standing::Read;
	return SameFile(st, ctl.copyst) ? Standing::Copy : Standing::Other;
}

Renamed RenameCopy()
{
	if (renameat(ctl.filedir, sidename, ctl.filedir, ctl.leaf) == 0)
		return Renamed::Renamed;
	return errno == EBUSY ? Renamed::Pinned : Renamed::Failed;
}

// A directory that may be searched but not read is open only as a path,
// which cannot be synced: the whole file system is, to the same end.
bool SyncDirectory()
{
	if (TEMP_FAILURE_RETRY(fsync(ctl.filedir)) == 0)
		return true;
	return errno == EBADF && TEMP_FAILURE_RETRY(syncfs(ctl.fd)) == 0;
}
