// drvmov's entry point on POSIX systems.

#include "drvmov.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

const char MESSAGELINEEND[] = "\n";

// A run started with standard input, output or error closed, as cron jobs
// and daemons may start it, would hand that number to the next file it
// opens, and its messages would go into the control file.  Each is opened
// on /dev/null first, as careful set-uid programs do.
static bool OpenStandardDescriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		if (open("/dev/null", O_RDWR) != fd)
			return false;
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
