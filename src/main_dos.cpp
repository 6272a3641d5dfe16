// drvmov's entry point on MS-DOS, called by the start-up of the program's
// own runtime (dos/start.cpp), which ends the program with its status.

#include "drvmov.h"

const char MESSAGELINEEND[] = "\r\n";

int main(int argc, char *argv[])
{
	return Drvmov(argc, argv);
}
