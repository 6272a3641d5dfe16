// drvmov's entry point on POSIX systems.

#include "drvmov.h"

#include <signal.h>

const char MESSAGELINEEND[] = "\n";

int main(int argc, char *argv[])
{
	// A file size limit or a closed pipe on standard output must not end a
	// run halfway: a write it stops fails like any other, and is handled.
	signal(SIGXFSZ, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);
	return Drvmov(argc, argv);
}
