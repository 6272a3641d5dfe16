// The file system as the store needs it, on Windows.  Paths arrive in the
// ANSI code page and go to the wide-character calls; files are read in
// binary, so the DOS framing is the program's own business.

#include "files.h"

#include "writeback.h"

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
	HANDLE copy = INVALID_HANDLE_VALUE;	// until it is synced and closed
	wchar_t copyname[MAX_PATH + 16];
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

// Another run's hold is waited for WAITSECONDS at most, counted from the
// first time this run waits: a run stopped while it holds a card (its
// console paused) must not hold every later run on it for ever.
static Wait wait;

unsigned long MillisecondsNow()
{
	return (unsigned long)GetTickCount64();
}

void PauseMilliseconds(long ms)
{
	Sleep((DWORD)ms);
}

// Windows will not rename a file over one that is open, so the lock cannot
// be the file's own: it is a mutex named by the file's identity, its volume
// and its index there, taken by every run on this machine.  One that its
// holder left by ending is taken over.  Null, with *held set, when another
// run held it past the wait.
static HANDLE LockIdentity(const BY_HANDLE_FILE_INFORMATION &id, bool *held)
{
	*held = false;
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
	for (;;) {
		DWORD waited = WaitForSingleObject(m, 0);
		if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
			return m;
		if (waited != WAIT_TIMEOUT || !KeepWaiting(&wait)) {
			*held = waited == WAIT_TIMEOUT;
			CloseHandle(m);
			return nullptr;
		}
	}
}

// Whether the file may be replaced now: another program that holds it open,
// sharing its writing but not its deleting, lets it be written where it
// stands but refuses its replacement, and the rename would only find that
// out after its retries.
static bool MayBeReplaced(const wchar_t *path)
{
	HANDLE h = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
	    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return GetLastError() != ERROR_SHARING_VIOLATION;
	CloseHandle(h);
	return true;
}

// Whether another program holds the file open for writing, even one that
// shares its writing and its deleting: what it writes after the run would
// go to a file that no name leads to, or over the new text.  Asked before
// the run opens the file for writing itself, by an open that shares no
// writing, and asked again a while: another run that looked at the file
// under its old identity holds it so for a moment.
static bool HeldForWriting(const wchar_t *path)
{
	for (;;) {
		HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
		    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h != INVALID_HANDLE_VALUE) {
			CloseHandle(h);
			return false;
		}
		if (GetLastError() != ERROR_SHARING_VIOLATION)
			return false;
		if (!KeepWaiting(&wait))
			return true;
	}
}

// The file system ignores case, so the name is opened as it stands.  Runs
// on one file take turns: each holds its lock from the read to the end of
// the write-back.  One that waits holds the file open meanwhile no more than
// the holder does while it renames (Windows would refuse that rename), and
// once it has the lock it opens the file again, and starts over on the file
// the name now leads to if that is another.
OpenResult OpenControl(char *path, int *fdp)
{
	CloseControl();
	wait = {};
	// The file calls take * and ? as wildcards, or refuse them: either
	// way no such name is a control file's.
	if (strpbrk(path, "*?") || !Widen(path, ctl.target, MAX_PATH))
		return OpenResult::NotFound;
	const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
	for (int tries = 0; tries < 10000; tries++) {
		BY_HANDLE_FILE_INFORMATION looked;
		if (!IdentityOf(ctl.target, &looked) ||
		    (looked.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
			return OpenResult::NotFound;
		// A file that cannot be locked is read, but not written.
		bool held;
		HANDLE lock = LockIdentity(looked, &held);
		if (held)
			return OpenResult::Held;
		bool writable = lock != nullptr && !HeldForWriting(ctl.target);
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
			return error == ERROR_SHARING_VIOLATION ? OpenResult::Held :
			    OpenResult::NotFound;
		}
		// A directory or a device (CON, NUL, COM1) is no control file.
		BY_HANDLE_FILE_INFORMATION id;
		if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &id) ||
		    (id.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
			CloseHandle(h);
			Release(lock);
			return OpenResult::NotFound;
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
			return OpenResult::NotFound;
		}
		// A symbolic link stays one: the file it leads to is replaced,
		// under its own name, as on Linux.
		wchar_t final[MAX_PATH];
		DWORD n = GetFinalPathNameByHandleW(h, final, MAX_PATH, FILE_NAME_NORMALIZED);
		if (n > 4 && n < MAX_PATH && wcsncmp(final, L"\\\\?\\", 4) == 0 && final[5] == L':')
			wcscpy(ctl.target, final + 4);
		ctl.fd = fd;
		ctl.handle = h;
		ctl.lock = lock;
		// A file with one name is replaced, so its holder is asked now.
		ctl.writable = writable && (id.nNumberOfLinks > 1 || MayBeReplaced(ctl.target));
		ctl.id = id;
		*fdp = fd;
		return OpenResult::Opened;
	}
	return OpenResult::NotFound;
}

// Reads and writes go 64 KiB at a time, a size every call takes.
static unsigned Chunk(size_t len)
{
	return len > 0x10000 ? 0x10000 : (unsigned)len;
}

// Windows has no signals to interrupt a call.
long ReadUpTo(int fd, void *buf, size_t len)
{
	return _read(fd, buf, Chunk(len));
}

long WriteUpTo(int fd, const void *data, size_t len)
{
	return _write(fd, data, Chunk(len));
}

// A read or write at offset off of the file.
static OVERLAPPED At(unsigned long long off)
{
	OVERLAPPED at = {};
	at.Offset = (DWORD)off;
	at.OffsetHigh = (DWORD)(off >> 32);
	return at;
}

// A handle's writes.  An offset of -1 writes at the handle's own position.
static long WriteAt(HANDLE h, const void *data, size_t len, long long off)
{
	OVERLAPPED at = At((unsigned long long)off);
	DWORD done;
	if (!WriteFile(h, data, Chunk(len), &done, off < 0 ? nullptr : &at))
		return -1;
	return (long)done;
}

// The name leads to the locked file still.
bool StillTheSame()
{
	BY_HANDLE_FILE_INFORMATION now;
	return IdentityOf(ctl.target, &now) && SameFile(now, ctl.id);
}

// The control file where it stands.
bool ControlSize(size_t *size)
{
	LARGE_INTEGER n;
	if (!GetFileSizeEx(ctl.handle, &n) || n.QuadPart < 0)
		return false;
	*size = (size_t)n.QuadPart;
	return (LONGLONG)*size == n.QuadPart;
}

long ReadControlAt(void *buf, size_t len, size_t off)
{
	OVERLAPPED at = At(off);
	DWORD done;
	if (!ReadFile(ctl.handle, buf, Chunk(len), &done, &at))
		return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
	return (long)done;
}

long WriteControlAt(const void *data, size_t len, size_t off)
{
	return WriteAt(ctl.handle, data, len, (long long)off);
}

bool CutControl(size_t len)
{
	LARGE_INTEGER end;
	end.QuadPart = (LONGLONG)len;
	return SetFilePointerEx(ctl.handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(ctl.handle);
}

bool SyncControl()
{
	return FlushFileBuffers(ctl.handle);
}

// A name beside target no other file has: target, ".drvmov-" and six
// characters drawn from the clock and the process.  The new file has the
// control file's hidden and system attributes, and the archive attribute,
// as a changed file gets it, so that a backup that goes by it sees the
// card changed.
static HANDLE CreateBeside(const wchar_t *target, wchar_t *tmp)
{
	const DWORD attributes = FILE_ATTRIBUTE_ARCHIVE |
	    (ctl.id.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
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
		HANDLE h = CreateFileW(tmp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes,
		    nullptr);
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

CopyMade MakeCopy(size_t)
{
	ctl.copy = CreateBeside(ctl.target, ctl.copyname);
	if (ctl.copy != INVALID_HANDLE_VALUE)
		return CopyMade::Made;
	return GetLastError() == ERROR_ACCESS_DENIED ? CopyMade::NotHere : CopyMade::Failed;
}

// The file was opened for writing.
bool OpenInPlace()
{
	return true;
}

// A second name of the file would keep the old text.
bool MayReplace()
{
	return ctl.id.nNumberOfLinks == 1;
}

// The copy was made with the file's attributes.
bool MakeCopyEqual()
{
	return true;
}

bool WriteCopy(const char *text, size_t len)
{
	HANDLE h = ctl.copy;
	return WriteAllBy([h](const char *p, size_t n, size_t) { return WriteAt(h, p, n, -1); },
	    text, len);
}

bool SyncCopy()
{
	bool synced = FlushFileBuffers(ctl.copy);
	if (!CloseHandle(ctl.copy))
		synced = false;
	ctl.copy = INVALID_HANDLE_VALUE;
	return synced;
}

bool RemoveCopy()
{
	if (ctl.copy != INVALID_HANDLE_VALUE)
		CloseHandle(ctl.copy);
	ctl.copy = INVALID_HANDLE_VALUE;
	return DeleteFileW(ctl.copyname) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Windows has no exchange of two names.
Exchanged ExchangeCopy()
{
	return Exchanged::Unsupported;
}

Standing AtCopysName()
{
	return Standing::Unknown;
}

// Another run may have the file open for a moment, to learn which lock to
// wait for; Windows refuses the rename until it has closed it.
Renamed RenameCopy()
{
	CloseFile();
	for (int tries = 0;; tries++) {
		if (MoveFileExW(ctl.copyname, ctl.target,
		        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
			return Renamed::Renamed;
		DWORD error = GetLastError();
		if (tries == 100 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
			return Renamed::Failed;
		Sleep(10);
	}
}

// The rename wrote through to the disk, its directory entry too.
bool SyncDirectory()
{
	return true;
}
