// drvmov's entry point on Windows.

#include "drvmov.h"

#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#include <windows.h>

const char MESSAGELINEEND[] = "\r\n";

// Windows hands the arguments over in UTF-16.  Each is taken in the ANSI
// code page, which control files are written in, exactly or not at all: a
// lossy conversion could make a card's name another card's.
int wmain(int argc, wchar_t *wargv[])
{
	_setmode(STDOUT_FILENO, _O_BINARY);
	if (argc != 3 && argc != 4)
		return Usage();
	// A command line holds at most 32767 UTF-16 units, and none takes
	// more than two bytes in an ANSI code page.
	static char text[2 * 32768];
	char *argv[5] = {};
	char *p = text;
	bool utf8 = GetACP() == CP_UTF8;
	for (int i = 0; i < argc; i++) {
		BOOL lossy = FALSE;
		int room = (int)(text + sizeof text - p);
		int n = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS,
		    wargv[i], -1, p, room, nullptr, utf8 ? nullptr : &lossy);
		if (n == 0 || lossy) {
			if (i != 1)
				return Usage();
			if (n == 0)
				p[0] = '\0';
			Say("Couldn't find ", p);
			return 1;
		}
		argv[i] = p;
		p += n;
	}
	return Drvmov(argc, argv);
}
