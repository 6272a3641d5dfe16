// Making the copy the control file's equal: owner and group, extended
// attributes, inode flags, xfs's flags and project, and mode.
#include "layer.h"

#include "files.h"

#include <errno.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

bool CopyXFlags(int to)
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
bool MakeEqual(int to)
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
