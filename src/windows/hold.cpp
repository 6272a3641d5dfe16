// Holding the control file on Windows from its read to the end of the run:
// found by its name, locked against other runs by a mutex named by its
// identity, opened, and looked at again before it is replaced; other
// programs that hold it open are found out.
#include "layer.h"

#include "files.h"
#include "writeback.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <wchar.h>

#include <initializer_list>

HeldFile ctl;

bool Widen(const char *path, wchar_t *wide, int size)
{
	return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, size) > 0;
}

// What the name leads to now, opened for no more than its attributes.
bool IdentityOf(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *id)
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

void CloseFile()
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
		// A lock waited for while its holder replaced the file is the old
		// file's; the new one may be another run's by now, and a look at
		// it for writers would make that run's own open for writing fail.
		BY_HANDLE_FILE_INFORMATION now;
		if (lock && (!IdentityOf(ctl.target, &now) || !SameFile(now, looked))) {
			Release(lock);
			continue;
		}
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

// The name leads to the locked file still.
bool StillTheSame()
{
	BY_HANDLE_FILE_INFORMATION now;
	return IdentityOf(ctl.target, &now) && SameFile(now, ctl.id);
}
