// A test build of the program whose file layer fails one call, or two: the
// n-th call of the primitives the store and the write-back are made of, n
// as FailAt() tells it (each system's test build has its own way), as
// SQLite's tests fail the n-th I/O; and a later one, so that a failure
// strikes while the program handles the first.  The layer itself is compiled with its
// primitives under other names (Real...): every call comes here first, is
// counted, and at the n-th returns what a failure of that call returns,
// doing nothing; every other goes on to the layer.

#include "files.h"

// The calls to fail, counted from 1; 0 for none.
void FailAt(int *first, int *second);

OpenResult RealOpenControl(char *path, int *fd);
long RealReadUpTo(int fd, void *buf, size_t len);
bool RealStillTheSame();
bool RealOpenInPlace();
bool RealControlSize(size_t *size);
long RealReadControlAt(void *buf, size_t len, size_t off);
long RealWriteControlAt(const void *data, size_t len, size_t off);
bool RealCutControl(size_t len);
bool RealSyncControl();
CopyMade RealMakeCopy(size_t len);
bool RealMayReplace();
bool RealMakeCopyEqual();
bool RealWriteCopy(const char *text, size_t len);
bool RealSyncCopy();
bool RealRemoveCopy();
Exchanged RealExchangeCopy();
Standing RealAtCopysName();
Renamed RealRenameCopy();
bool RealSyncDirectory();

static int calls, failat = -1, alsoat;

static bool Fails()
{
	if (failat < 0)
		FailAt(&failat, &alsoat);
	++calls;
	return calls == failat || calls == alsoat;
}

OpenResult OpenControl(char *path, int *fd)
{
	return Fails() ? OpenResult::NotFound : RealOpenControl(path, fd);
}

long ReadUpTo(int fd, void *buf, size_t len)
{
	return Fails() ? -1 : RealReadUpTo(fd, buf, len);
}

bool StillTheSame()
{
	return !Fails() && RealStillTheSame();
}

bool OpenInPlace()
{
	return !Fails() && RealOpenInPlace();
}

bool ControlSize(size_t *size)
{
	return !Fails() && RealControlSize(size);
}

long ReadControlAt(void *buf, size_t len, size_t off)
{
	return Fails() ? -1 : RealReadControlAt(buf, len, off);
}

long WriteControlAt(const void *data, size_t len, size_t off)
{
	return Fails() ? -1 : RealWriteControlAt(data, len, off);
}

bool CutControl(size_t len)
{
	return !Fails() && RealCutControl(len);
}

bool SyncControl()
{
	return !Fails() && RealSyncControl();
}

CopyMade MakeCopy(size_t len)
{
	return Fails() ? CopyMade::Failed : RealMakeCopy(len);
}

bool MayReplace()
{
	return !Fails() && RealMayReplace();
}

bool MakeCopyEqual()
{
	return !Fails() && RealMakeCopyEqual();
}

bool WriteCopy(const char *text, size_t len)
{
	return !Fails() && RealWriteCopy(text, len);
}

bool SyncCopy()
{
	return !Fails() && RealSyncCopy();
}

bool RemoveCopy()
{
	return !Fails() && RealRemoveCopy();
}

Exchanged ExchangeCopy()
{
	return Fails() ? Exchanged::Failed : RealExchangeCopy();
}

Standing AtCopysName()
{
	return Fails() ? Standing::Unknown : RealAtCopysName();
}

Renamed RenameCopy()
{
	return Fails() ? Renamed::Failed : RealRenameCopy();
}

bool SyncDirectory()
{
	return !Fails() && RealSyncDirectory();
}
