// The primitives of files.h, one a line, for each user of the list to make
// of it what it needs: files.h declares them, the test builds that fail a
// call wrap each that can fail, and CMake names those for the wrapping.
//
//	PRIMITIVE(result, name, parameters, arguments, what a failure returns)
//	STEADY(result, name, parameters)	never failed by the test builds
//
// Each says what must have been called before it, and what it leaves.
// Adding a primitive is a line here and its definition in each system's
// layer.  No include guard: it is included once for each use.

// Opens the control file at path.  Where the system tells case apart and
// path is missing, an entry of its directory that equals it ignoring ASCII
// case is taken, and its name written over path's last component.
// Before: nothing.  After: the file held (see CloseControl).
PRIMITIVE(OpenResult, OpenControl, (char *path, int *fd), (path, fd), OpenResult::NotFound)

// False when the file OpenControl opened may not be written: it could not
// be opened for writing or locked, or it is marked read-only.  Asked once,
// before anything else is said of the file, and the write-back is given
// only a file it said yes of.  Before: OpenControl.
STEADY(bool, MayWrite, ())

// Closes the file OpenControl opened, and so releases its lock; and the
// copy, where one is open.  Before: anything.  After: nothing held.
STEADY(void, CloseControl, ())

// Reads at most len bytes: how many were read, 0 at the end of the file,
// -1 on an error.  An interrupted read is made again.
PRIMITIVE(long, ReadUpTo, (int fd, void *buf, size_t len), (fd, buf, len), -1)

// Writes at most len bytes: how many were written, or -1 on an error.  An
// interrupted write is made again.
STEADY(long, WriteUpTo, (int fd, const void *data, size_t len))

// The name leads to the locked file still, and nothing else has replaced
// it since it was read.  Before: OpenControl.
PRIMITIVE(bool, StillTheSame, (), (), false)

// Makes the control file ready to be written where it stands, for the
// calls below: where OpenControl opened it for reading only, it is opened
// again for writing, waiting a while for another program's hold.  False
// where it cannot be, the file untouched.  Before: OpenControl.  After: a
// read from offset 0 begins a read-back.
PRIMITIVE(bool, OpenInPlace, (), (), false)

// The control file where it stands: its size as locked; reads and writes
// at an offset, as ReadUpTo and WriteUpTo (a read from offset 0 after
// OpenInPlace begins a read-back of what the file system holds: -1 where
// the file cannot be read, or its name has been given to another); a cut
// to len bytes, no more than the last write from offset 0 wrote, whose
// bytes stay the caller's until the cut (a file system that cannot cut may
// make the file again from them); a sync of its data to the disk.  Before:
// OpenControl; the writes, the cut and the sync, OpenInPlace.
PRIMITIVE(bool, ControlSize, (size_t *size), (size), false)
PRIMITIVE(long, ReadControlAt, (void *buf, size_t len, size_t off), (buf, len, off), -1)
PRIMITIVE(long, WriteControlAt, (const void *data, size_t len, size_t off), (data, len, off), -1)
PRIMITIVE(bool, CutControl, (size_t len), (len), false)
PRIMITIVE(bool, SyncControl, (), (), false)

// Makes the copy, for a text of len bytes.  Before: MayWrite.  After,
// where Made: the copy open for writing (see RemoveCopy).
PRIMITIVE(CopyMade, MakeCopy, (size_t len), (len), CopyMade::Failed)

// False where no new file can ever stand for the control file: it has a
// second name, or its file system cannot put a new file in its place in one
// step.  Such a file is written in place, and asked before any copy is
// made, so that one too big for that is refused untouched.
PRIMITIVE(bool, MayReplace, (), (), false)

// Gives the copy, once written, what the control file is besides its bytes
// (owner, group, attributes, mode): false where it cannot be given all of
// it.  Asked only where MayReplace said yes.  Before: WriteCopy.
PRIMITIVE(bool, MakeCopyEqual, (), (), false)

// Writes the whole text to the copy.  Before: MakeCopy.
PRIMITIVE(bool, WriteCopy, (const char *text, size_t len), (text, len), false)

// Puts the copy on the disk, and closes it where the system needs it
// closed to move it: false where either fails.  Before: WriteCopy.
PRIMITIVE(bool, SyncCopy, (), (), false)

// Removes the copy (closing it first where the system needs it closed);
// true once no file of the run's stands at its name.  Before: MakeCopy.
PRIMITIVE(bool, RemoveCopy, (), (), false)

// Swaps the names of the copy and the control file.  Before: SyncCopy.
PRIMITIVE(Exchanged, ExchangeCopy, (), (), Exchanged::Failed)

// What stands at the copy's name.
PRIMITIVE(Standing, AtCopysName, (), (), Standing::Unknown)

// Gives the copy the control file's name, in place of the file there.
// Before: SyncCopy.
PRIMITIVE(Renamed, RenameCopy, (), (), Renamed::Failed)

// Puts the directory of the control file and its copy on the disk: until
// then, a power cut may undo a rename.
PRIMITIVE(bool, SyncDirectory, (), (), false)

// The clock, in milliseconds from any start, and the pause of a wait for
// another program's hold.
STEADY(unsigned long, MillisecondsNow, ())
STEADY(void, PauseMilliseconds, (long ms))
