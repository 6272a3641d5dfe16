// drvmov's entry point on POSIX systems.

#include "drvmov.h"

#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

const char MESSAGELINEEND[] = "\n";

void WriteMessage(const char *text, size_t len)
{
	WriteAll(STDOUT_FILENO, text, len);
}

// A run started with standard input, output or error closed, as cron jobs
// and daemons may start it, would hand that number to the next file it
// opens, and its messages would go into the control file.  Each is opened
// on /dev/null first, as careful set-uid programs do.  A bare chroot may
// have no /dev/null: an end of a pipe of the run's own serves as well,
// the reading end with nothing to read, or the writing end of one nobody
// reads.  Each closed descriptor is the lowest free one, so the pipe's
// first end takes its number.
static bool OpenStandardDescriptors()
{
	// One look at all three: poll says POLLNVAL of a closed one.  A look
	// that fails says nothing of them, and they are taken as open.
	struct pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
	if (poll(standard, 3, 0) < 0)
		return true;
	for (int fd = 0; fd <= 2; fd++) {
		if (!(standard[fd].revents & POLLNVAL))
			continue;
		if (open("/dev/null", O_RDWR) == fd)
			continue;
		int ends[2];
		if (pipe(ends) < 0 || ends[0] != fd)
			return false;
		if (fd != 0 && dup2(ends[1], fd) < 0)
			return false;
		close(ends[1]);
	}
	return true;
}

int main(int argc, char *argv[])
{
	if (!OpenStandardDescriptors())
		return 2;
	// A file size limit or a closed pipe on standard output must not end a
	// run halfway: a write it stops fails like any other, and is handled.
	signal(SIGXFSZ, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);
	return Drvmov(argc, argv);
}
