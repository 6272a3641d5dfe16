// holdopen FILE SHARE SECONDS: holds FILE open for reading as another
// Windows program may, sharing with others only what SHARE names (r for
// reading, d for deleting, - for nothing), says "held" once it has it, and
// lets go after SECONDS.  For the tests of drvmov.exe under wine.

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t *argv[])
{
	if (argc != 4)
		return 2;
	DWORD share = 0;
	for (const wchar_t *s = argv[2]; *s; s++)
		share |= *s == L'r' ? FILE_SHARE_READ : *s == L'd' ? FILE_SHARE_DELETE : 0;
	HANDLE h = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return 1;
	fputs("held\n", stdout);
	fflush(stdout);
	Sleep((DWORD)_wtoi(argv[3]) * 1000);
	CloseHandle(h);
	return 0;
}
