// holdopen FILE SHARE SECONDS: holds FILE open for reading (and, where
// SHARE has W, for writing) as another Windows program may, sharing with
// others only what SHARE names (r for reading, w for writing, d for
// deleting, - for nothing), says "held" once it has it, and
// lets go after SECONDS.  With SHARE "lock" it holds instead the lock a run
// of drvmov.exe takes on FILE, as a run stopped while it holds the card
// would.  For the tests of drvmov.exe under wine.

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

// The lock's name, as drvmov.exe makes it from the file's identity.
static HANDLE HoldLock(const wchar_t *file)
{
	HANDLE h = CreateFileW(file, FILE_READ_ATTRIBUTES,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL, nullptr);
	BY_HANDLE_FILE_INFORMATION id;
	if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &id))
		return nullptr;
	CloseHandle(h);
	wchar_t name[64];
	swprintf(name, 64, L"Global\\drvmov-%08lx%08lx%08lx", id.dwVolumeSerialNumber,
	    id.nFileIndexHigh, id.nFileIndexLow);
	HANDLE m = CreateMutexW(nullptr, TRUE, name);
	if (!m) {
		swprintf(name, 64, L"Local\\drvmov-%08lx%08lx%08lx", id.dwVolumeSerialNumber,
		    id.nFileIndexHigh, id.nFileIndexLow);
		m = CreateMutexW(nullptr, TRUE, name);
	}
	return m;
}

int wmain(int argc, wchar_t *argv[])
{
	if (argc != 4)
		return 2;
	HANDLE h;
	if (wcscmp(argv[2], L"lock") == 0) {
		h = HoldLock(argv[1]);
		if (!h)
			return 1;
	} else {
		DWORD share = 0, access = GENERIC_READ;
		for (const wchar_t *s = argv[2]; *s; s++) {
			share |= *s == L'r' ? FILE_SHARE_READ : *s == L'w' ? FILE_SHARE_WRITE :
			    *s == L'd' ? FILE_SHARE_DELETE : 0;
			access |= *s == L'W' ? GENERIC_WRITE : 0;
		}
		h = CreateFileW(argv[1], access, share, nullptr, OPEN_EXISTING,
		    FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h == INVALID_HANDLE_VALUE)
			return 1;
	}
	fputs("held\n", stdout);
	fflush(stdout);
	Sleep((DWORD)_wtoi(argv[3]) * 1000);
	CloseHandle(h);
	return 0;
}
