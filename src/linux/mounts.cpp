// What the control file's file system can do: FAT, exFAT and NTFS told by
// their magic numbers, FUSE's drivers by the mount table; and NTFS's
// read-only attribute, where Linux shows it.
#include "layer.h"

#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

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
	// A source that is a path but cannot be looked at (an image in a
	// directory the runner may not search, or renamed since) cannot be
	// told from a device.
	Unescape(source);
	struct stat st;
	return source[0] == '/' &&
	    (stat(source, &st) != 0 || S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
}

bool MountOnDevice(int fd, unsigned long long id)
{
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
	return ondevice;
}

// Whether the FUSE mount with this id works on a device, from the mount
// table: true where it cannot be told.
static bool FuseOnDevice(unsigned long long id)
{
	int fd = TEMP_FAILURE_RETRY(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
	if (fd < 0)
		return true;
	bool ondevice = MountOnDevice(fd, id);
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
long FileSystemType()
{
	if (ctl.fstype < 0) {
		struct statfs fs;
		bool told = fstatfs(ctl.fd, &fs) == 0;
		ctl.fstype = told ? (long)fs.f_type : 0;
		ctl.namemax = told ? (long)fs.f_namelen : 0;
	}
	return ctl.fstype;
}

// FAT without long names (the msdos driver, which tells it by a shorter
// longest name than vfat's 255 characters) cuts every name to 8.3 without
// a word: a copy named after the whole file name would be the file's own.
bool ShortNamesOnly()
{
	return FileSystemType() == MSDOSMAGIC && ctl.namemax < 255;
}

bool ReplacesInOneStep()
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
bool MarkedReadOnly()
{
	long type = FileSystemType();
	if (type != NTFSMAGIC && type != NTFS3MAGIC && type != FUSEMAGIC)
		return false;
	constexpr unsigned char READONLY = 0x01;
	unsigned char attributes[4];
	return fgetxattr(ctl.fd, "system.ntfs_attrib_be", attributes, sizeof attributes) ==
	    sizeof attributes && (attributes[3] & READONLY);
}
