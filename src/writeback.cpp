// The write-back, over the primitives of files.h.  Which file stands at the
// control file's name and at its copy's is kept in `names` after every
// step, so that an undo, a restore and a clean-up each know what they
// undo; each of them has its own result looked at, and the result of the
// whole says what the file reads as, not what the run meant to do.
//
// Replacing, the names go:
//
//	control: Read             copy: Nothing    (before anything)
//	control: Read             copy: Copy       (the copy made and synced)
//	control: Copy             copy: Read       (exchanged, or renamed over:
//	control: Copy             copy: Nothing     then the copy's name is free)
//
// and where the exchange brings out another file than the one read, that
// file goes back: a second exchange, or a rename over the copy.

#include "writeback.h"

#include "files.h"

#include <string.h>

// Which file stands at each of the two names.
static struct {
	Standing control;
	Standing copy;
} names;

// A file of the run's own at the copy's name, the copy or the file read
// once exchanged out, is removed; one that cannot be stays, and nothing
// at the control file's name changes.
static void Discard()
{
	if ((names.copy == Standing::Copy || names.copy == Standing::Read) && RemoveCopy())
		names.copy = Standing::Nothing;
}

// The new text holds the name; until its directory is on the disk, a power
// cut may bring the old text back, which is no success.
static SaveResult Durable()
{
	return SyncDirectory() ? SaveResult::Saved : SaveResult::Unsynced;
}

// An exchange or a rename said it was done, yet the copy keeps its name: a
// file system, or another program swapping the names back, undid it.  The
// file read holds the control file's name still, or another program's file
// has taken it: either way the copy is no longer wanted there.
static SaveResult NotDone()
{
	names.control = StillTheSame() ? Standing::Read : Standing::Other;
	Discard();
	return names.control == Standing::Read ? SaveResult::Failed : SaveResult::Untouched;
}

// A file put back at the control file's name is there for good only once
// the directory is on the disk: until then a power cut could leave the copy
// in its place, and the copy stays beside it, the new text whole.
static SaveResult PutOnDisk(SaveResult rv)
{
	if (!SyncDirectory())
		return SaveResult::Unsettled;
	Discard();
	return rv;
}

// The exchange brought out a file other than the one read (another program
// moved its own to the name after the last look), or one that could not be
// looked at.  It goes back to its name by a second exchange, or failing
// that by a rename over the copy, which drops the copy; each is taken as
// done only once the copy's name shows it.  Failing both, it keeps the
// copy's name and the run says so.
static SaveResult PutBack()
{
	Standing aside = names.copy;
	(void)ExchangeCopy();
	switch (AtCopysName()) {
	case Standing::Copy:
		names = {aside, Standing::Copy};
		return PutOnDisk(SaveResult::Untouched);
	case Standing::Other:
		if (aside == Standing::Other && RenameCopy() == Renamed::Renamed &&
		    AtCopysName() == Standing::Nothing) {
			names = {aside, Standing::Nothing};
			return SyncDirectory() ? SaveResult::Untouched : SaveResult::Displaced;
		}
		break;
	case Standing::Unknown:
		// The file read is back at its name, the copy most likely
		// beside it; it is not removed unseen.
		if (StillTheSame()) {
			names = {Standing::Read, Standing::Unknown};
			return SyncDirectory() ? SaveResult::Failed : SaveResult::Unsettled;
		}
		break;
	case Standing::Read:
		// The look that failed would have seen the file read: the
		// exchange did what it should, and the second one nothing.
		names = {Standing::Copy, Standing::Read};
		Discard();
		return Durable();
	case Standing::Nothing:
		break;
	}
	return SaveResult::Displaced;
}

static SaveResult InPlaceBeside(const char *text, size_t len);

// The copy, synced and the control file's equal, takes the control file's
// name.  An exchange of the two names, in one step, puts the control file
// at the copy's name, where it is seen to be the file that was read before
// it is removed.  A file system without the exchange gets a rename, right
// after the last look.  A name that cannot be moved is written in place.
// What a step said is taken only once the copy's name shows it.
static SaveResult Replace(const char *text, size_t len)
{
	if (!StillTheSame()) {
		Discard();
		return SaveResult::Untouched;
	}
	switch (ExchangeCopy()) {
	case Exchanged::Exchanged:
		break;
	case Exchanged::Pinned:
		return InPlaceBeside(text, len);
	case Exchanged::Unsupported:
		switch (RenameCopy()) {
		case Renamed::Renamed:
			break;
		case Renamed::Pinned:
			return InPlaceBeside(text, len);
		case Renamed::Failed:
			Discard();
			return SaveResult::Failed;
		}
		switch (AtCopysName()) {
		case Standing::Nothing:
		case Standing::Other:
			names = {Standing::Copy, Standing::Nothing};
			return Durable();
		case Standing::Copy:
			return NotDone();
		case Standing::Read:
		case Standing::Unknown:
			break;
		}
		// A name that cannot be looked at: the rename is taken as done
		// only once the file read is seen gone from the control file's.
		if (StillTheSame()) {
			names.copy = Standing::Unknown;
			return SaveResult::Failed;
		}
		names = {Standing::Copy, Standing::Unknown};
		return Durable();
	case Exchanged::Failed:
		Discard();
		return SaveResult::Failed;
	}
	names.copy = AtCopysName();
	switch (names.copy) {
	case Standing::Read:
		// The old text stays under the copy's name if it cannot be
		// removed: the control file holds the new one all the same.
		names.control = Standing::Copy;
		Discard();
		return Durable();
	case Standing::Nothing:
		// Another program's clean-up took the file that came out.
		names.control = Standing::Copy;
		return Durable();
	case Standing::Copy:
		return NotDone();
	case Standing::Unknown:
		// Whether the names were swapped is told by the control file's.
		if (StillTheSame()) {
			names.control = Standing::Read;
			return SaveResult::Failed;
		}
		break;
	case Standing::Other:
		break;
	}
	names.control = Standing::Copy;
	return PutBack();
}

// Ctrl-Z, which ends a DOS text wherever it stands.
constexpr char CTRLZ = 0x1a;

// The old bytes of a file written in place, kept to be put back; and the
// bytes that go over them.
static char old[INPLACESIZE], next[INPLACESIZE];
static size_t oldlen;

// The length of the DOS text in len bytes: up to the first Ctrl-Z.
static size_t TextLength(const char *p, size_t len)
{
	const void *z = memchr(p, CTRLZ, len);
	return z ? (size_t)(static_cast<const char *>(z) - p) : len;
}

// Reads the file from its start into buf, as much of it as size holds: its
// length, or -1 where a read fails.
static long ReadInto(char *buf, size_t size)
{
	size_t n = 0;
	for (long k; n < size && (k = ReadControlAt(buf + n, size - n, n)) != 0; n += (size_t)k)
		if (k < 0)
			return -1;
	return (long)n;
}

// What the file reads as, read back from it: a step that failed may have
// written some of its bytes, or all.  settled says the old bytes were put
// back and synced: else the disk may hold either text.  A read that fails
// is no text read: what the file holds is not known, unless the name has
// meanwhile been given to another program's file and the file read, which
// a power cut could give the name back to, holds its old bytes again.
static SaveResult ReadBack(const char *text, size_t len, bool settled)
{
	long n = ReadInto(next, sizeof next);
	if (n < 0)
		return settled && !StillTheSame() ? SaveResult::Untouched : SaveResult::Damaged;
	size_t reads = TextLength(next, (size_t)n);
	if (reads == len && memcmp(next, text, len) == 0)
		return SaveResult::Unsettled;
	if (reads == TextLength(old, oldlen) && memcmp(next, old, reads) == 0)
		return settled ? SaveResult::Failed : SaveResult::Unsettled;
	return SaveResult::Damaged;
}

// True when the file holds exactly len bytes of text.
static bool HoldsExactly(const char *text, size_t len)
{
	long n = ReadInto(next, sizeof next);
	char past;
	return n == (long)len && memcmp(next, text, len) == 0 && ReadControlAt(&past, 1, len) == 0;
}

// Whether any write in place has gone over the old bytes.
static bool written;

static bool WriteControlAll(const char *data, size_t len, size_t at)
{
	auto write = [at](const char *p, size_t n, size_t off) {
		long k = WriteControlAt(p, n, at + off);
		if (k > 0)
			written = true;
		return k;
	};
	return WriteAllBy(write, data, len);
}

// Writes over the file's first bytes, padded with Ctrl-Z to size, in one
// write, and syncs it: from the moment the write lands the file reads as
// the len bytes of text, whatever it held past them.
static bool WritePadded(const char *text, size_t len, size_t size)
{
	memcpy(next, text, len);
	memset(next + len, CTRLZ, size - len);
	return WriteControlAll(next, size, 0) && SyncControl();
}

// A step in place failed, or its text did not read back: the old bytes go
// back over the new ones as a shorter text does, and the file is read back
// to learn what it reads as now, whether or not those steps said they
// succeeded.  Once the old text is on the disk, a cut that fails leaves
// only Ctrl-Z after it.  A file no write reached holds its old bytes.
static SaveResult Restore(const char *text, size_t len)
{
	if (!written)
		return SaveResult::Failed;
	size_t size = len > oldlen ? len : oldlen;
	bool settled = WritePadded(old, oldlen, size);
	if (settled && size > oldlen)
		(void)(CutControl(oldlen) && SyncControl());
	return ReadBack(text, len, settled);
}

// Writes text over the control file where it stands, so that it keeps
// everything it is.  It reads as its old text or its new one at every
// moment, as a DOS text reads, to its first Ctrl-Z:
//  - a longer text goes over the old one only once the file has its new
//    length, grown with Ctrl-Z and synced: a file system puts a write's
//    bytes and the file's new length on the disk each in its own time, and
//    a power cut between them would cut the new text short;
//  - a shorter one goes over it padded with Ctrl-Z to the old length, in
//    one write, and is synced before the file is cut: from the moment the
//    write lands, it reads as the new text.
// Then the file is read back: a driver that says a write succeeded while
// it kept other bytes (fusefat does) gets the old text put back.
static SaveResult InPlace(const char *text, size_t len)
{
	if (oldlen > sizeof old || len > sizeof next)
		return SaveResult::Untouched;
	if (!StillTheSame() || !OpenInPlace())
		return SaveResult::Untouched;
	written = false;
	if (len > oldlen) {
		memset(next, CTRLZ, len - oldlen);
		if (!WriteControlAll(next, len - oldlen, oldlen) || !SyncControl())
			return Restore(text, len);
	}
	if (!WritePadded(text, len, len < oldlen ? oldlen : len) ||
	    (len < oldlen && (!CutControl(len) || !SyncControl())) || !HoldsExactly(text, len))
		return Restore(text, len);
	return SaveResult::Saved;
}

// Reads the file's bytes into old, where they fit; its size, which may be
// more than old holds, in *size.  False where a read fails.
static bool ReadOld(size_t *size)
{
	oldlen = 0;
	if (!ControlSize(size))
		return false;
	if (*size > sizeof old) {
		oldlen = *size;
		return true;
	}
	long n = ReadInto(old, *size);
	if (n != (long)*size)
		return false;
	oldlen = *size;
	return true;
}

SaveResult SaveText(const char *text, size_t len)
{
	names = {Standing::Read, Standing::Nothing};
	size_t size;
	if (!ReadOld(&size))
		return SaveResult::Untouched;
	// A file that already holds the new text to the byte keeps its inode,
	// its times and its blocks.
	if (size == len && memcmp(old, text, len) == 0)
		return SaveResult::Saved;
	bool replace = MayReplace();
	if (!replace && size > sizeof old)
		return SaveResult::Untouched;
	switch (MakeCopy(len)) {
	case CopyMade::Made:
		break;
	case CopyMade::NotHere:
		return InPlace(text, len);
	case CopyMade::Refused:
		return SaveResult::Untouched;
	case CopyMade::Failed:
		return SaveResult::Failed;
	}
	names.copy = Standing::Copy;
	if (!WriteCopy(text, len)) {
		Discard();
		return SaveResult::Failed;
	}
	bool equal = replace && MakeCopyEqual();
	if (!SyncCopy()) {
		Discard();
		return SaveResult::Failed;
	}
	// The file keeps what a copy could not be given (another owner, an
	// attribute, a second link) and is written in place.
	return equal ? Replace(text, len) : InPlaceBeside(text, len);
}

// The complete new text waits beside the file, on the disk, until the file
// written in place reads as it: a copy whose name may not be on the disk
// is no copy, and the file is not written.
static SaveResult InPlaceBeside(const char *text, size_t len)
{
	if (!SyncDirectory()) {
		Discard();
		return SaveResult::Failed;
	}
	SaveResult rv = InPlace(text, len);
	switch (rv) {
	case SaveResult::Saved:
	case SaveResult::Untouched:
	case SaveResult::Failed:
		Discard();
		break;
	case SaveResult::Unsynced:
	case SaveResult::Unsettled:
	case SaveResult::Displaced:
	case SaveResult::Damaged:
		break;
	}
	return rv;
}

bool KeepWaiting(Wait *wait)
{
	unsigned long now = MillisecondsNow();
	if (!wait->waiting) {
		wait->started = now;
		wait->waiting = true;
	}
	if (now - wait->started >= WAITSECONDS * 1000UL)
		return false;
	PauseMilliseconds(++wait->pauses < 6 ? 1L << wait->pauses : 50);
	return true;
}
