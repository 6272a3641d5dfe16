// A disk that logs what the kernel sends it: the file "disk" of a FUSE file
// system, served from an image file, for a loop device to be attached to.
// The loop driver writes a block to the file as a write and makes a flush
// of the disk an fsync of the file, so each write and each flush is seen
// here, in the order the kernel sent them, and appended to the log.  A
// write to the file "mark" puts its text in the log, so that a test can
// say where in the log a run began and ended.
//
//	blocklog IMAGE LOG MOUNTPOINT
//
// It serves until MOUNTPOINT is unmounted.  The log is a series of records,
// each a Record followed by its bytes: a write's data, a mark's text, none
// for a flush.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocklog.h"

namespace {

int image = -1, log = -1;
off_t size;

bool Append(const void *bytes, size_t len)
{
	const char *p = static_cast<const char *>(bytes);
	while (len > 0) {
		ssize_t n = write(log, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

bool Log(char kind, uint64_t offset, const void *bytes, uint64_t len)
{
	Record r = {kind, {}, offset, len};
	return Append(&r, sizeof r) && Append(bytes, len);
}

void *Init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
	// Every write straight through to here, none held in a cache.
	conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
	cfg->direct_io = 1;
	cfg->kernel_cache = 0;
	return nullptr;
}

int GetAttr(const char *path, struct stat *st, struct fuse_file_info *)
{
	memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0700;
		st->st_nlink = 2;
	} else if (strcmp(path, "/disk") == 0) {
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = size;
	} else if (strcmp(path, "/mark") == 0) {
		st->st_mode = S_IFREG | 0200;
		st->st_nlink = 1;
	} else {
		return -ENOENT;
	}
	return 0;
}

int Open(const char *path, struct fuse_file_info *)
{
	return strcmp(path, "/disk") == 0 || strcmp(path, "/mark") == 0 ? 0 : -ENOENT;
}

// A truncation to the size the disk has, which an open for writing with
// O_TRUNC asks of "mark".
int Truncate(const char *, off_t, struct fuse_file_info *)
{
	return 0;
}

int Read(const char *path, char *buf, size_t len, off_t offset, struct fuse_file_info *)
{
	if (strcmp(path, "/disk") != 0)
		return -EINVAL;
	ssize_t n = pread(image, buf, len, offset);
	return n < 0 ? -errno : (int)n;
}

int Write(const char *path, const char *buf, size_t len, off_t offset, struct fuse_file_info *)
{
	if (strcmp(path, "/mark") == 0)
		return Log(kMark, 0, buf, len) ? (int)len : -EIO;
	if (offset < 0 || offset > size || len > (size_t)(size - offset))
		return -ENOSPC;
	// Logged first: a write the disk took is a write in the log.
	if (!Log(kWrite, (uint64_t)offset, buf, len))
		return -EIO;
	ssize_t n = pwrite(image, buf, len, offset);
	return n < 0 ? -errno : (int)n;
}

int Fsync(const char *path, int, struct fuse_file_info *)
{
	if (strcmp(path, "/disk") != 0)
		return 0;
	return Log(kFlush, 0, nullptr, 0) ? 0 : -EIO;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: blocklog IMAGE LOG MOUNTPOINT\n");
		return 2;
	}
	image = open(argv[1], O_RDWR | O_CLOEXEC);
	log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
	struct stat st;
	if (image < 0 || log < 0 || fstat(image, &st) < 0) {
		perror("blocklog");
		return 1;
	}
	size = st.st_size;

	struct fuse_operations ops = {};
	ops.init = Init;
	ops.getattr = GetAttr;
	ops.open = Open;
	ops.truncate = Truncate;
	ops.read = Read;
	ops.write = Write;
	ops.fsync = Fsync;
	// In the foreground, one request at a time: the log's order is the
	// order in which the kernel's requests came.
	char name[] = "blocklog", foreground[] = "-f", single[] = "-s";
	char *args[] = {name, foreground, single, argv[3], nullptr};
	return fuse_main(4, args, &ops, nullptr);
}
