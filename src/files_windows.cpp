// The file system as the store needs it, on Windows.  Paths arrive in the
// ANSI code page and go to the wide-character calls; files are read in
// binary, so the DOS framing is the program's own business.

#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <initializer_list>

// The control file from OpenControl to CloseControl.
static struct {
	int fd = -1;		// the file, locked; it owns handle
	HANDLE handle = INVALID_HANDLE_VALUE;
	bool writable = false;
	BY_HANDLE_FILE_INFORMATION id;	// as locked
	HANDLE lock = nullptr;	// the mutex named by the file's identity
	wchar_t target[MAX_PATH];
} ctl;

static bool Widen(const char *path, wchar_t *wide, int size)
{
	return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, size) > 0;
}

static bool SameFile(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
	return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
	    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// What the name leads to now, opened for no more than its attributes.
static bool IdentityOf(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *id)
{
	HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	bool ok = GetFileInformationByHandle(h, id);
	CloseHandle(h);
	return ok;
}

static void Release(HANDLE lock)
{
	if (lock) {
		ReleaseMutex(lock);
		CloseHandle(lock);
	}
}

static void CloseFile()
{
	if (ctl.fd >= 0)
		_close(ctl.fd);
	ctl.fd = -1;
	ctl.handle = INVALID_HANDLE_VALUE;
}

void CloseControl()
{
	CloseFile();
	Release(ctl.lock);
	ctl.lock = nullptr;
	ctl.writable = false;
}

// Windows will not rename a file over one that is open, so the lock cannot
// be the file's own: it is a mutex named by the file's identity, its volume
// and its index there, taken by every run on this machine.  One that its
// holder left by ending is taken over.
static HANDLE LockIdentity(const BY_HANDLE_FILE_INFORMATION &id)
{
	static const wchar_t digits[] = L"0123456789abcdef";
	wchar_t name[64] = L"Global\\drvmov-";
	wchar_t *p = name + wcslen(name);
	for (DWORD part : {id.dwVolumeSerialNumber, id.nFileIndexHigh, id.nFileIndexLow})
		for (int shift = 28; shift >= 0; shift -= 4)
			*p++ = digits[(part >> shift) & 15];
	*p = L'\0';
	HANDLE m = CreateMutexW(nullptr, FALSE, name);
	if (!m) {
		// Without the right to the global names, this session's.
		wmemcpy(name, L"Local\\", 6);
		wmemmove(name + 6, name + 7, wcslen(name + 7) + 1);
		m = CreateMutexW(nullptr, FALSE, name);
	}
	if (!m)
		return nullptr;
	DWORD waited = WaitForSingleObject(m, INFINITE);
	if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
		CloseHandle(m);
		return nullptr;
	}
	return m;
}

// The file system ignores case, so the name is opened as it stands.  Runs
// on one file take turns: each holds its lock from the read to the end of
// the write-back.  One that waits holds the file open meanwhile no more than
// the holder does while it renames (Windows would refuse that rename), and
// once it has the lock it opens the file again, and starts over on the file
// the name now leads to if that is another.
int OpenControl(char *path)
{
	CloseControl();
	// The file calls take * and ? as wildcards, or refuse them: either
	// way no such name is a control file's.
	if (strpbrk(path, "*?") || !Widen(path, ctl.target, MAX_PATH))
		return -1;
	const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
	for (int tries = 0; tries < 10000; tries++) {
		BY_HANDLE_FILE_INFORMATION looked;
		if (!IdentityOf(ctl.target, &looked) ||
		    (looked.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
			return -1;
		// A file that cannot be locked is read, but not written.
		HANDLE lock = LockIdentity(looked);
		bool writable = lock != nullptr;
		HANDLE h = CreateFileW(ctl.target, GENERIC_READ | GENERIC_WRITE, share, nullptr,
		    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
		// Another program that holds the file open without sharing its
		// writing leaves it to be read, not written; one that shares not
		// even its reading, to be neither.
		DWORD error = GetLastError();
		if (h == INVALID_HANDLE_VALUE &&
		    (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
			writable = false;
			h = CreateFileW(ctl.target, GENERIC_READ, share, nullptr, OPEN_EXISTING,
			    FILE_ATTRIBUTE_NORMAL, nullptr);
			error = GetLastError();
		}
		if (h == INVALID_HANDLE_VALUE) {
			Release(lock);
			return error == ERROR_SHARING_VIOLATION ? -2 : -1;
		}
		// A directory or a device (CON, NUL, COM1) is no control file.
		BY_HANDLE_FILE_INFORMATION id;
		if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &id) ||
		    (id.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
			CloseHandle(h);
			Release(lock);
			return -1;
		}
		if (!SameFile(id, looked)) {
			CloseHandle(h);
			Release(lock);
			continue;
		}
		int fd = _open_osfhandle((intptr_t)h, _O_RDONLY | _O_BINARY);
		if (fd < 0) {
			CloseHandle(h);
			Release(lock);
			return -1;
		}
		ctl.fd = fd;
		ctl.handle = h;
		ctl.lock = lock;
		ctl.writable = writable;
		ctl.id = id;
		return fd;
	}
	return -1;
}

// Windows has no signals to interrupt a call.
long ReadUpTo(int fd, void *buf, size_t len)
{
	return _read(fd, buf, len > 0x10000 ? 0x10000 : (unsigned)len);
}

long WriteUpTo(int fd, const void *data, size_t len)
{
	return _write(fd, data, len > 0x10000 ? 0x10000 : (unsigned)len);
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

// The name leads to the locked file still.
static bool StillTheSame()
{
	BY_HANDLE_FILE_INFORMATION now;
	return IdentityOf(ctl.target, &now) && SameFile(now, ctl.id);
}

// Where no new file can be made beside the control file, it is written
// over where it stands, its old bytes kept to be put back if a step fails.
static int SaveInPlace(const char *text, size_t len)
{
	static char old[INPLACESIZE];
	LARGE_INTEGER size, start = {};
	DWORD oldlen = 0;
	if (!GetFileSizeEx(ctl.handle, &size) || size.QuadPart > (LONGLONG)sizeof old ||
	    !SetFilePointerEx(ctl.handle, start, nullptr, FILE_BEGIN) ||
	    !ReadFile(ctl.handle, old, (DWORD)size.QuadPart, &oldlen, nullptr) ||
	    oldlen != (DWORD)size.QuadPart || !StillTheSame())
		return -1;
	if (!Overwrite(ctl.handle, text, len)) {
		Overwrite(ctl.handle, old, oldlen);
		return -2;
	}
	return 0;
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

// A file with the read-only attribute is not to be written, whatever the
// rights on its directory would allow.
bool MayWrite()
{
	return ctl.fd >= 0 && ctl.writable && !(ctl.id.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
}

int SaveText(const char *text, size_t len)
{
	if (!MayWrite())
		return -1;
	// A second name of the file would keep the old text.
	if (ctl.id.nNumberOfLinks > 1)
		return SaveInPlace(text, len);

	wchar_t tmp[MAX_PATH + 16];
	HANDLE h = CreateBeside(ctl.target, tmp);
	if (h == INVALID_HANDLE_VALUE) {
		if (GetLastError() == ERROR_ACCESS_DENIED)
			return SaveInPlace(text, len);
		return -2;
	}
	bool ok = WriteAllTo(h, text, len) && FlushFileBuffers(h);
	if (!CloseHandle(h))
		ok = false;
	if (!ok) {
		DeleteFileW(tmp);
		return -2;
	}
	if (!StillTheSame()) {
		DeleteFileW(tmp);
		return -1;
	}
	CloseFile();
	// Another run may have the file open for a moment, to learn which lock
	// to wait for; Windows refuses the rename until it has closed it.
	for (int tries = 0;; tries++) {
		if (MoveFileExW(tmp, ctl.target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
			return 0;
		DWORD error = GetLastError();
		if (tries == 100 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
			break;
		Sleep(10);
	}
	DeleteFileW(tmp);
	return -2;
}
