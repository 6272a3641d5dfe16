// The primitives of files.h that read, write and move the control file
// and its copy, on Linux: the file written where it stands, the copy made
// under a name no other file has, exchanged or renamed into place, and
// removed.
#include "layer.h"

#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The whole file as the store's first read gave it: the write-back reads
// it again from its start before it writes, and is given these bytes.
static char whole[8192];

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
// file's name, ".drvmov-" and six random characters.  Where names are 8.3
// only, as on DOS, the name's first part and an extension of "$" and two
// random characters, which no card's file has (CARD1.$7Q).
static constexpr char SIDESUFFIX[] = ".drvmov-XXXXXX";
static char sidename[NAME_MAX + sizeof SIDESUFFIX];

// The random characters' place in sidename, and how many there are.
static char *SideName(int *count)
{
	size_t len = strlen(ctl.leaf);
	if (ShortNamesOnly()) {
		size_t base = strcspn(ctl.leaf, ".");
		if (base > 8)
			base = 8;
		memcpy(sidename, ctl.leaf, base);
		memcpy(sidename + base, ".$XX", 5);
		*count = 2;
		return sidename + base + 2;
	}
	if (len + sizeof SIDESUFFIX - 1 > NAME_MAX)
		return nullptr;
	memcpy(sidename, ctl.leaf, len);
	memcpy(sidename + len, SIDESUFFIX, sizeof SIDESUFFIX);
	*count = 6;
	return sidename + len + sizeof SIDESUFFIX - 7;
}

static int CreateSide()
{
	// A short name draws from the last 36 only, which a file system that
	// folds case keeps apart too.
	static const char letters[] =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	int count;
	char *x = SideName(&count);
	if (!x) {
		errno = ENAMETOOLONG;
		return -1;
	}
	size_t choices = count == 6 ? sizeof letters - 1 : 36;
	const char *from = count == 6 ? letters : letters + 26;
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
		for (int i = 0; i < count; i++)
			x[i] = from[draw[i] % choices];
		int fd = TEMP_FAILURE_RETRY(openat(ctl.filedir, sidename,
		    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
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
	return ctl.fd >= 0 && ctl.locked && (ctl.st.st_mode & 0222) != 0 &&
	    GetLockedFlags(ctl.fd, &set) && !set && !MarkedReadOnly() &&
	    faccessat(ctl.filedir, ctl.leaf, W_OK, AT_EACCESS) == 0;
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
