// The file system as the store needs it, on Windows.  Paths arrive in the
// ANSI code page and go to the wide-character calls; files are read in
// binary, so the DOS framing is the program's own business.

#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <wchar.h>
#include <windows.h>

static bool Widen(const char *path, wchar_t *wide, int size)
{
	return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, size) > 0;
}

// The file system ignores case, so the name is opened as it stands.
int OpenControl(char *path)
{
	wchar_t wide[MAX_PATH];
	if (!Widen(path, wide, MAX_PATH))
		return -1;
	int fd = _wopen(wide, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
	if (fd < 0)
		return -1;
	// A directory or a device (CON, NUL, COM1) is no control file.
	struct _stat64 st;
	if (_fstat64(fd, &st) < 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
		_close(fd);
		return -1;
	}
	return fd;
}

static bool WriteAllTo(HANDLE h, const char *data, size_t len)
{
	while (len > 0) {
		DWORD chunk = len > 0x10000 ? 0x10000 : (DWORD)len, done;
		if (!WriteFile(h, data, chunk, &done, nullptr) || done == 0)
			return false;
		data += done;
		len -= done;
	}
	return true;
}

static bool Overwrite(HANDLE h, const char *text, size_t len)
{
	LARGE_INTEGER start = {};
	return SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && WriteAllTo(h, text, len) &&
	    SetEndOfFile(h) && FlushFileBuffers(h);
}

// Where no new file can be made beside the control file, it is written
// over where it stands, its old bytes kept to be put back if a step fails.
static int SaveInPlace(HANDLE h, const char *text, size_t len)
{
	char old[INPLACESIZE];
	LARGE_INTEGER size;
	DWORD oldlen = 0;
	if (!GetFileSizeEx(h, &size) || size.QuadPart > (LONGLONG)sizeof old ||
	    !ReadFile(h, old, (DWORD)size.QuadPart, &oldlen, nullptr) ||
	    oldlen != (DWORD)size.QuadPart) {
		CloseHandle(h);
		return -1;
	}
	int rv = 0;
	if (!Overwrite(h, text, len)) {
		Overwrite(h, old, oldlen);
		rv = -2;
	}
	CloseHandle(h);
	return rv;
}

// A name beside target no other file has: target, ".drvmov-" and six
// characters drawn from the clock and the process.
static HANDLE CreateBeside(const wchar_t *target, wchar_t *tmp)
{
	static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
	size_t len = wcslen(target);
	wmemcpy(tmp, target, len);
	wmemcpy(tmp + len, L".drvmov-", 8);
	ULONGLONG seed = GetTickCount64() * 2654435761u ^ GetCurrentProcessId();
	for (int tries = 0; tries < 100; tries++) {
		ULONGLONG v = seed + (ULONGLONG)tries * 40503u;
		for (int i = 0; i < 6; i++, v /= 36)
			tmp[len + 8 + i] = digits[v % 36];
		tmp[len + 14] = L'\0';
		HANDLE h = CreateFileW(tmp, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
		    FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
			return h;
	}
	return INVALID_HANDLE_VALUE;
}

int SaveText(const char *path, const char *text, size_t len)
{
	wchar_t target[MAX_PATH];
	if (!Widen(path, target, MAX_PATH))
		return -1;
	// A file with the read-only attribute is not to be written, whatever
	// the rights on its directory would allow.
	DWORD attributes = GetFileAttributesW(target);
	if (attributes == INVALID_FILE_ATTRIBUTES ||
	    (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
		return -1;
	HANDLE old = CreateFileW(target, GENERIC_READ | GENERIC_WRITE,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (old == INVALID_HANDLE_VALUE)
		return -1;

	wchar_t tmp[MAX_PATH + 16];
	HANDLE h = CreateBeside(target, tmp);
	if (h == INVALID_HANDLE_VALUE) {
		if (GetLastError() == ERROR_ACCESS_DENIED)
			return SaveInPlace(old, text, len);
		CloseHandle(old);
		return -2;
	}
	CloseHandle(old);
	bool ok = WriteAllTo(h, text, len) && FlushFileBuffers(h);
	if (!CloseHandle(h))
		ok = false;
	if (!ok || !MoveFileExW(tmp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
		DeleteFileW(tmp);
		return -2;
	}
	return 0;
}
