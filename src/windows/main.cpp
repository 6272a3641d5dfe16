// drvmov's entry point on Windows.

#include "drvmov.h"

#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <unistd.h>
#include <windows.h>

const char MESSAGELINEEND[] = "\r\n";

// Text as the console shows it, in its output code page (the OEM code page
// where there is no console), which batch files that capture the output
// read it in too; a character it has no form for is a ?, never a
// look-alike that could be another card's name.
static int Shown(const wchar_t *text, int len, char *shown, int size)
{
	UINT codepage = GetConsoleOutputCP();
	if (codepage == 0)
		codepage = GetOEMCP();
	DWORD flags = codepage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
	return WideCharToMultiByte(codepage, flags, text, len, shown, size, nullptr, nullptr);
}

// A message's names are in the ANSI code page, as the arguments were
// taken: shown in the console's, as a name with no ANSI form is.
void WriteMessage(const char *text, size_t len)
{
	static wchar_t wide[32768];
	static char shown[4 * 32768];
	int n = len ? MultiByteToWideChar(CP_ACP, 0, text, (int)len, wide, 32768) : 0;
	int m = n > 0 ? Shown(wide, n, shown, sizeof shown) : 0;
	if (m > 0)
		WriteAll(STDOUT_FILENO, shown, (size_t)m);
	else
		WriteAll(STDOUT_FILENO, text, len);
}

// A name with no ANSI form, as the console shows it.
static void SayName(const char *message, const wchar_t *name)
{
	static char shown[4 * 32768];
	Say(message, "");
	int n = Shown(name, -1, shown, sizeof shown);
	WriteAll(STDOUT_FILENO, shown, n > 0 ? strlen(shown) : 0);
}

// Windows hands the arguments over in UTF-16.  Each the program uses is
// taken in the ANSI code page, which control files are written in, exactly
// or not at all: a lossy conversion could make a card's name another
// card's.  The program's own path is not one of them: it may hold any name.
int wmain(int argc, wchar_t *wargv[])
{
	_setmode(STDOUT_FILENO, _O_BINARY);
	if (argc != 3 && argc != 4)
		return Usage();
	// A command line holds at most 32767 UTF-16 units, and none takes
	// more than two bytes in an ANSI code page.
	static char text[2 * 32768];
	static char name[] = "drvmov";
	char *argv[5] = {name};
	char *p = text;
	bool utf8 = GetACP() == CP_UTF8;
	for (int i = 1; i < argc; i++) {
		BOOL lossy = FALSE;
		int room = (int)(text + sizeof text - p);
		int n = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS,
		    wargv[i], -1, p, room, nullptr, utf8 ? nullptr : &lossy);
		if (n == 0 || lossy) {
			if (i != 1)
				return Usage();
			SayName("Couldn't find ", wargv[i]);
			return 1;
		}
		argv[i] = p;
		p += n;
	}
	return Drvmov(argc, argv);
}
