// The primitives of files.h that read, write and move the control file
// and its copy, on Windows.  Paths arrive in the ANSI code page and go to
// the wide-character calls; files are read in binary, so the DOS framing
// is the program's own business.
#include "layer.h"

#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <wchar.h>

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
// control file's hidden, system and encrypted attributes, and the archive
// attribute, as a changed file gets it, so that a backup that goes by it
// sees the card changed.
static HANDLE CreateBeside(const wchar_t *target, wchar_t *tmp)
{
	const DWORD attributes = FILE_ATTRIBUTE_ARCHIVE |
	    (ctl.id.dwFileAttributes &
	        (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ENCRYPTED));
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
		HANDLE h = CreateFileW(tmp, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
		    attributes, nullptr);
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

// The copy was made with the file's hidden, system and encrypted
// attributes; it is given its not-content-indexed attribute, which no
// create takes, and its compression, where the folder makes new files
// otherwise.  Where it cannot be given all of that (a copy that came out
// encrypted or not, as the folder makes them, against the file), the file
// is written in place and keeps them.
bool MakeCopyEqual()
{
	const DWORD has = ctl.id.dwFileAttributes;
	BY_HANDLE_FILE_INFORMATION made;
	if (!GetFileInformationByHandle(ctl.copy, &made))
		return false;
	if ((made.dwFileAttributes ^ has) & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) {
		// Times of 0 are left as they are; so would attributes of 0 be.
		const DWORD settable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
		    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
		FILE_BASIC_INFO info = {};
		info.FileAttributes = (made.dwFileAttributes ^ FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) &
		    settable;
		if (info.FileAttributes == 0)
			info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
		if (!SetFileInformationByHandle(ctl.copy, FileBasicInfo, &info, sizeof info))
			return false;
	}
	if ((made.dwFileAttributes ^ has) & FILE_ATTRIBUTE_COMPRESSED) {
		USHORT format = has & FILE_ATTRIBUTE_COMPRESSED ? COMPRESSION_FORMAT_DEFAULT :
		    COMPRESSION_FORMAT_NONE;
		DWORD n;
		if (!DeviceIoControl(ctl.copy, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
		        &n, nullptr))
			return false;
	}
	return !((made.dwFileAttributes ^ has) & FILE_ATTRIBUTE_ENCRYPTED);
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
