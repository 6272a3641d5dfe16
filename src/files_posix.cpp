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

// A directory, a device or a pipe is no control file, and must never be
// replaced by one: an open descriptor is kept only for a regular file.
static int OnlyRegular(int fd, struct stat *st)
{
	if (fd < 0)
		return -1;
	if (fstat(fd, st) < 0 || !S_ISREG(st->st_mode)) {
		close(fd);
		return -1;
	}
	return fd;
}

int OpenControl(char *path)
{
	const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
	int fd = TEMP_FAILURE_RETRY(open(path, flags));
	if (fd < 0 && errno == ENOENT && FindFolded(path))
		fd = TEMP_FAILURE_RETRY(open(path, flags));
	struct stat st;
	return OnlyRegular(fd, &st);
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
static int SaveInPlace(int fd, const struct stat &st, const char *text, size_t len)
{
	char old[INPLACESIZE];
	size_t oldlen = 0;
	if (st.st_size > (off_t)sizeof old) {
		close(fd);
		return -1;
	}
	while (oldlen < (size_t)st.st_size) {
		ssize_t n = TEMP_FAILURE_RETRY(pread(fd, old + oldlen,
		    (size_t)st.st_size - oldlen, (off_t)oldlen));
		if (n <= 0) {
			close(fd);
			return -1;
		}
		oldlen += (size_t)n;
	}
	// Once fsync has taken the new bytes, a failing close changes nothing.
	int rv = 0;
	if (!Overwrite(fd, text, len)) {
		Overwrite(fd, old, oldlen);
		rv = -2;
	}
	close(fd);
	return rv;
}

int SaveText(const char *path, const char *text, size_t len)
{
	// Through a symbolic link the file it names is replaced; the link stays.
	const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
	char target[PATH_MAX];
	strcpy(target, path);
	int fd = TEMP_FAILURE_RETRY(open(target, flags | O_NOFOLLOW));
	if (fd < 0 && errno == ELOOP) {
		if (!realpath(path, target))
			return -1;
		fd = TEMP_FAILURE_RETRY(open(target, flags));
	}
	struct stat st;
	if ((fd = OnlyRegular(fd, &st)) < 0)
		return -1;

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
			return SaveInPlace(fd, st, text, len);
		close(fd);
		return -2;
	}
	close(fd);

	// Ownership can only be kept where the system allows it; the
	// permission bits always.
	(void)!fchown(tfd, st.st_uid, st.st_gid);
	bool ok = fchmod(tfd, st.st_mode & 07777) == 0 &&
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
