// drvmov's entry point on MS-DOS, called by the start-up of the program's
// own runtime (dos/start.cpp), which ends the program with its status.

#include "drvmov.h"

#include "files.h"

#include <unistd.h>

const char MESSAGELINEEND[] = "\r\n";

void WriteMessage(const char *text, size_t len)
{
	WriteAll(STDOUT_FILENO, text, len);
}

int main(int argc, char *argv[])
{
	return Drvmov(argc, argv);
}
