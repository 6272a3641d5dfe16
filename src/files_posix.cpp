// The file system as the store needs it, on POSIX systems.

#include "files.h"

#include "control.h"
#include "dostext.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The directory part of path, as open(2) takes it.
static void DirectoryOf(const char *path, char *dir)
{
	const char *slash = strrchr(path, '/');
	if (!slash) {
		strcpy(dir, ".");
		return;
	}
	size_t len = slash == path ? 1 : (size_t)(slash - path);
	memcpy(dir, path, len);
	dir[len] = '\0';
}

// Card libraries copied from DOS carry names like CARD1.CTL, and DOS never
// told case apart.  When the built name is missing, take the entry of the
// same directory that equals it ignoring ASCII case, the first in byte order
// if there are several, and keep its name so the file is rewritten as
// itself.
static bool FindFolded(char *path)
{
	char *slash = strrchr(path, '/');
	char *name = slash ? slash + 1 : path;
	char dir[PATHSIZE];
	DirectoryOf(path, dir);

	int fd = TEMP_FAILURE_RETRY(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (fd < 0)
		return false;
	size_t namelen = strlen(name);
	char found[PATHSIZE] = "";
	alignas(dirent64) char buf[4096];
	ssize_t n;
	while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
		for (ssize_t off = 0; off < n;) {
			const dirent64 *d = reinterpret_cast<const dirent64 *>(buf + off);
			off += d->d_reclen;
			if (strlen(d->d_name) != namelen || !StartsWithFolded(d->d_name, name))
				continue;
			if (!found[0] || strcmp(d->d_name, found) < 0)
				strcpy(found, d->d_name);
		}
	}
	close(fd);
	// A listing cut short by an error may have missed the first match.
	if (n < 0 || !found[0])
		return false;
	memcpy(name, found, namelen);
	return true;
}

// Opens path for reading and writing where the system allows writing,
// else for reading only.  A symbolic link is followed, and marked so: the
// file it names is the one to replace, and the link stays.
static int OpenBoth(const char *path, ControlFile *f)
{
	const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
	int follow = O_NOFOLLOW;
	int fd = TEMP_FAILURE_RETRY(open(path, flags | O_RDWR | follow));
	if (fd < 0 && errno == ELOOP) {
		follow = 0;
		fd = TEMP_FAILURE_RETRY(open(path, flags | O_RDWR));
	}
	f->linked = follow == 0;
	f->writable = fd >= 0;
	if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS ||
	    errno == ETXTBSY))
		fd = TEMP_FAILURE_RETRY(open(path, flags | O_RDONLY | follow));
	return fd;
}

bool OpenControl(ControlFile *f, char *path)
{
	f->fd = OpenBoth(path, f);
	if (f->fd < 0 && errno == ENOENT && FindFolded(path))
		f->fd = OpenBoth(path, f);
	if (f->fd < 0)
		return false;
	// A directory, a device or a pipe is no control file, and must never
	// be replaced by one.
	struct stat st;
	if (fstat(f->fd, &st) < 0 || !S_ISREG(st.st_mode)) {
		CloseControl(f);
		return false;
	}
	f->mode = st.st_mode & 07777;
	f->uid = st.st_uid;
	f->gid = st.st_gid;
	f->size = st.st_size;
	return true;
}

void CloseControl(ControlFile *f)
{
	if (f->fd >= 0)
		close(f->fd);
	f->fd = -1;
}

static void SyncDirectory(const char *dir)
{
	int fd = TEMP_FAILURE_RETRY(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (fd < 0)
		return;
	TEMP_FAILURE_RETRY(fsync(fd));
	close(fd);
}

static bool WriteAllAt(int fd, const char *data, size_t len)
{
	for (off_t off = 0; len > 0;) {
		ssize_t n = TEMP_FAILURE_RETRY(pwrite(fd, data, len, off));
		if (n <= 0)
			return false;
		data += n;
		off += n;
		len -= (size_t)n;
	}
	return true;
}

static bool Overwrite(int fd, const char *text, size_t len)
{
	return WriteAllAt(fd, text, len) &&
	    TEMP_FAILURE_RETRY(ftruncate(fd, (off_t)len)) == 0 &&
	    TEMP_FAILURE_RETRY(fsync(fd)) == 0;
}

// Where no new file can be made beside the control file, it can only be
// written over where it stands.  The old bytes are kept first, to be put
// back if any step fails; a file too big to keep is not touched.
static int SaveInPlace(ControlFile *f, const char *text, size_t len)
{
	char old[INPLACESIZE];
	size_t oldlen = 0;
	if (f->size > (long long)sizeof old) {
		CloseControl(f);
		return -1;
	}
	while (oldlen < (size_t)f->size) {
		ssize_t n = TEMP_FAILURE_RETRY(pread(f->fd, old + oldlen,
		    (size_t)f->size - oldlen, (off_t)oldlen));
		if (n <= 0) {
			CloseControl(f);
			return -1;
		}
		oldlen += (size_t)n;
	}
	// Once fsync has taken the new bytes, a failing close changes nothing.
	int rv = 0;
	if (!Overwrite(f->fd, text, len)) {
		Overwrite(f->fd, old, oldlen);
		rv = -2;
	}
	CloseControl(f);
	return rv;
}

int SaveText(ControlFile *f, const char *path, const char *text, size_t len)
{
	if (!f->writable) {
		CloseControl(f);
		return -1;
	}
	char target[PATH_MAX];
	if (!f->linked)
		strcpy(target, path);
	else if (!realpath(path, target)) {
		CloseControl(f);
		return -1;
	}
	char dir[PATH_MAX];
	DirectoryOf(target, dir);

	// target is shorter than PATH_MAX, so the suffix always fits.  mkstemp
	// fills in the Xs, so an interrupted try starts again from them.
	static constexpr char suffix[] = ".drvmov-XXXXXX";
	char tmp[PATH_MAX + sizeof suffix];
	size_t targetlen = strlen(target);
	memcpy(tmp, target, targetlen);
	int tfd;
	do {
		memcpy(tmp + targetlen, suffix, sizeof suffix);
		tfd = mkstemp(tmp);
	} while (tfd < 0 && errno == EINTR);
	if (tfd < 0) {
		if (errno == EACCES || errno == EPERM)
			return SaveInPlace(f, text, len);
		CloseControl(f);
		return -2;
	}
	CloseControl(f);

	// Ownership can only be kept where the system allows it; the
	// permission bits always.
	(void)!fchown(tfd, f->uid, f->gid);
	bool ok = fchmod(tfd, f->mode) == 0 &&
	    WriteAll(tfd, text, len) && TEMP_FAILURE_RETRY(fsync(tfd)) == 0;
	if (close(tfd) < 0)
		ok = false;
	if (!ok || rename(tmp, target) < 0) {
		unlink(tmp);
		return -2;
	}
	SyncDirectory(dir);
	return 0;
}
