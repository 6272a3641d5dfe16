/*
 * The least a program can do to retarget one control file: read it, build
 * the new text, write it to a new file beside it, fsync, rename over the
 * old one, fsync the directory.  No checks beyond what keeps it from
 * writing past a buffer; it trusts the well-formed files the benchmark
 * makes.  Same arguments as drvmov:
 *
 *	floor CARDn.CRD olddrive newdrive
 *	floor CARDn.CRD prefix
 *
 * Built with -DNOSYNC it leaves out the two fsyncs, which shows what they
 * cost.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#ifdef NOSYNC
#define SYNC(fd) 0
#else
#define SYNC(fd) fsync(fd)
#endif

int
main(int argc, char *argv[])
{
	char name[64], ctl[80], tmp[96], in[4096], out[4096];

	if ((argc != 3 && argc != 4) || strlen(argv[1]) >= sizeof name)
		return 1;
	const char *old = argv[2], *new = argc == 4 ? argv[3] : NULL;
	size_t oldlen = strlen(old), newlen = new ? strlen(new) : 0;
	strcpy(name, argv[1]);
	char *dot = strchr(name, '.');
	if (dot)
		*dot = '\0';
	strcpy(ctl, name);
	strcat(ctl, ".ctl");
	strcpy(tmp, ctl);
	strcat(tmp, ".new");

	int fd = open(ctl, O_RDONLY);
	if (fd < 0)
		return 1;
	ssize_t n = read(fd, in, sizeof in);
	close(fd);
	if (n <= 0)
		return 1;

	size_t o = 0;
	const char *p = in, *end = in + n;
	for (int line = 0; line < 19 && p < end && *p != 0x1a; line++) {
		const char *nl = memchr(p, '\n', end - p);
		const char *stop = nl ? nl : end;
		size_t len = stop - p;
		if (len > 0 && p[len - 1] == '\r')
			len--;
		if (o + len + newlen + oldlen + sizeof name + 4 > sizeof out)
			return 1;
		if (line == 5) {
			o += strlen(strcpy(out + o, name));
			o += strlen(strcpy(out + o, ".ROM"));
		} else if (line >= 14) {
			memcpy(out + o, p, len), o += len;
		} else if (!new) {
			memcpy(out + o, old, oldlen), o += oldlen;
			memcpy(out + o, p, len), o += len;
		} else if (len >= oldlen && strncasecmp(p, old, oldlen) == 0) {
			memcpy(out + o, new, newlen), o += newlen;
			memcpy(out + o, p + oldlen, len - oldlen), o += len - oldlen;
		} else {
			memcpy(out + o, p, len), o += len;
		}
		out[o++] = '\r';
		out[o++] = '\n';
		/* drvmov keeps the last line's own line end, then adds one. */
		if (line == 18 && nl) {
			out[o++] = '\r';
			out[o++] = '\n';
		}
		p = nl ? nl + 1 : end;
	}

	fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (fd < 0)
		return 1;
	if (write(fd, out, o) != (ssize_t)o || SYNC(fd) < 0) {
		unlink(tmp);
		return 1;
	}
	close(fd);
	if (rename(tmp, ctl) < 0)
		return 1;
	fd = open(".", O_RDONLY | O_DIRECTORY);
	if (fd >= 0) {
		SYNC(fd);
		close(fd);
	}
	return 0;
}
