// Finding the control file: its name looked up from a descriptor of its
// directory, symbolic links followed one component at a time and held to
// the rule for their owners, and a name in another case, as copies from
// DOS carry them.
#include "layer.h"

#include "files.h"

#include "ascii.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The path still to be walked while links are followed, and a link's text.
static char walk[PATH_MAX], linktext[PATH_MAX];

void CloseFound(const Found &f)
{
	if (f.dir != ctl.dir)
		close(f.dir);
}

int OpenDirectory(int at, const char *path)
{
	int fd = TEMP_FAILURE_RETRY(openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	// A directory that may be searched but not listed still serves.
	if (fd < 0 && errno == EACCES)
		fd = TEMP_FAILURE_RETRY(openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
	return fd;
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

// A small file of /proc, read in one call into text and ended there: its
// length, or -1.  A length of size - 1 may be a file cut short.
static long ReadProc(const char *path, char *text, size_t size)
{
	int fd = TEMP_FAILURE_RETRY(open(path, O_RDONLY | O_CLOEXEC));
	if (fd < 0)
		return -1;
	long n = ReadUpTo(fd, text, size - 1);
	close(fd);
	if (n < 0 || (size_t)n >= size)
		return -1;
	text[n] = '\0';
	return n;
}

// The number a file of /proc holds, or -1.
static long ReadNumber(const char *path)
{
	static char text[32];
	if (ReadProc(path, text, sizeof text) <= 0 || text[0] < '0' || text[0] > '9')
		return -1;
	return strtol(text, nullptr, 10);
}

// In a user namespace every owner its map leaves out shows as the
// overflow user (nobody): the owners of a link and of the file it leads to
// would look like one user when they are two, so such an owner vouches for
// no link.  The overflow user is a user like any other where the map holds
// it, as it does outside any namespace; where the map cannot be read
// whole, it is taken as left out.
static bool Unmapped(uid_t uid)
{
	long overflow = ReadNumber("/proc/sys/kernel/overflowuid");
	if (uid != (uid_t)(overflow < 0 ? 65534 : overflow))
		return false;
	static char map[4096];
	long n = ReadProc("/proc/self/uid_map", map, sizeof map);
	if (n <= 0 || (size_t)n == sizeof map - 1)
		return true;
	// Lines of "first-inside first-outside count".
	for (char *line = map; *line;) {
		char *end;
		unsigned long first = strtoul(line, &end, 10);
		strtoul(end, &end, 10);
		unsigned long count = strtoul(end, &end, 10);
		if (uid >= first && uid - first < count)
			return false;
		char *nl = strchr(end, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	return true;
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
	if (link.st_uid == 0 || link.st_uid == geteuid())
		return true;
	if (Unmapped(link.st_uid))
		return false;
	if (link.st_uid == *stranger)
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
bool Resolve(const char *name, const struct stat &st, Found *f)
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

bool Lookup(const char *name, Found *f)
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
bool FindName(char *name, struct stat *st)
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
