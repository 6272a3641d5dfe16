// The primitives of files.h over the model of disk_model.h: each call is
// counted, and the call the script names fails, as the system's own would,
// doing nothing (or, where the script says it lies, doing nothing and
// saying it was done).
#include "disk_model.h"

#include "files.h"

#include <string.h>

namespace model {

static Disk disk;

Disk &TheDisk()
{
	return disk;
}

void Disk::Start(const std::string &old, const std::string &text, const Layer &l)
{
	*this = Disk();
	layer = l;
	old_text = old;
	new_text = text;
	files[kRead] = {old, {old}};
	files[kTheirs] = {"theirs\r\n", {"theirs\r\n"}};
	names = {kRead, kNone};
	on_disk = {names};
}

// A DOS text reads to its first Ctrl-Z.
static std::string Reads(const std::string &bytes)
{
	return bytes.substr(0, bytes.find('\x1a'));
}

// In every state a power cut may leave, the old text or the new can be
// had whole: at the control file's name, or in the copy beside it.
bool Disk::Recoverable() const
{
	auto every = [this](FileId id, auto ok) {
		for (const std::string &s : files.at(id).disk)
			if (!ok(s))
				return false;
		return true;
	};
	auto whole = [this](const std::string &s) {
		return Reads(s) == Reads(old_text) || Reads(s) == Reads(new_text);
	};
	auto copy = [this](const std::string &s) { return s == new_text; };
	for (const Names &n : on_disk) {
		bool ok = n.control == kTheirs || (n.control != kNone && every(n.control, whole)) ||
		    (n.copy == kCopy && every(kCopy, copy));
		if (!ok)
			return false;
	}
	return true;
}

void Disk::Rename(const Names &to)
{
	names = to;
	on_disk.insert(to);
}

// Counts the call; the fault the script gives it, if any.
static const Fault *Scripted(const char *call)
{
	if (!disk.lost_at && !disk.Recoverable())
		disk.lost_at = disk.calls;
	disk.calls++;
	disk.trace.push_back(call);
	auto it = disk.script.find(disk.calls);
	if (it == disk.script.end())
		return nullptr;
	disk.trace.back() += it->second == Fault::kLies ? " lies" : " fails";
	return &it->second;
}

static bool Fails(const char *call)
{
	return Scripted(call) != nullptr;
}

static Standing StandingOf(FileId id)
{
	switch (id) {
	case kNone:
		return Standing::Nothing;
	case kRead:
		return Standing::Read;
	case kCopy:
		return Standing::Copy;
	case kTheirs:
		return Standing::Other;
	}
	return Standing::Unknown;
}

// Another program moves its own file to the control file's name.
static void Race()
{
	if (disk.layer.race) {
		disk.layer.race = false;
		disk.Rename({kTheirs, disk.names.copy});
	}
}

static void Sync(File &f, bool ok)
{
	if (ok)
		f.disk = {f.cache};
}

}  // namespace model

using namespace model;

bool ControlSize(size_t *size)
{
	if (Fails("ControlSize"))
		return false;
	*size = disk.files[kRead].cache.size();
	return true;
}

// Before the file is opened in place, it is read through the descriptor it
// was read from; after, by its name, as a read-back is: another file there
// is no read of this one.
long ReadControlAt(void *buf, size_t len, size_t off)
{
	if (disk.in_place && disk.layer.race_at_read_back) {
		disk.layer.race_at_read_back = false;
		disk.Rename({kTheirs, disk.names.copy});
	}
	if (Fails("ReadControlAt") || (disk.in_place && disk.names.control != kRead))
		return -1;
	const std::string &bytes = disk.files[kRead].cache;
	if (off >= bytes.size())
		return 0;
	size_t n = std::min(len, bytes.size() - off);
	memcpy(buf, bytes.data() + off, n);
	return (long)n;
}

// DOS runs one program at a time: nothing can replace the file, and the
// layer never looks.
bool StillTheSame()
{
	if (disk.layer.remakes)
		return true;
	return !Fails("StillTheSame") && disk.names.control == kRead;
}

bool OpenInPlace()
{
	if (Fails("OpenInPlace"))
		return false;
	disk.in_place = true;
	return true;
}

long WriteControlAt(const void *data, size_t len, size_t off)
{
	// A file that was deleted to be made again, and not made, has no
	// handle left to write through.
	if (Fails("WriteControlAt") || !disk.in_place ||
	    (disk.layer.remakes && disk.names.control != kRead))
		return -1;
	if (off == 0)
		disk.last_write.assign(static_cast<const char *>(data), len);
	// A power cut may leave the first half of a write on the disk.
	File &f = disk.files[kRead];
	std::string &bytes = f.cache;
	if (bytes.size() < off + len)
		bytes.resize(off + len, '\0');
	bytes.replace(off, len / 2, static_cast<const char *>(data), len / 2);
	f.Changed();
	bytes.replace(off, len, static_cast<const char *>(data), len);
	f.Changed();
	return (long)len;
}

bool CutControl(size_t len)
{
	if (Fails("CutControl") || !disk.in_place || disk.names.control != kRead)
		return false;
	File &f = disk.files[kRead];
	if (!disk.layer.remakes) {
		f.cache.resize(len);
		f.Changed();
		return true;
	}
	// The file deleted, made again empty, given the first len bytes of the
	// last write from its start, and opened again; each on the disk as it
	// is done, as DOS writes a directory entry out.
	if (len > disk.last_write.size() || Fails("Delete"))
		return false;
	disk.Rename({kNone, disk.names.copy});
	disk.on_disk = {disk.names};
	if (Fails("Create"))
		return false;
	f = {"", {""}};
	disk.Rename({kRead, disk.names.copy});
	disk.on_disk = {disk.names};
	// Closing the file made again writes it out, as DOS's close does.
	bool written = !Fails("WriteAgain");
	f.cache = disk.last_write.substr(0, written ? len : len / 2);
	f.Changed();
	Sync(f, written);
	return written && !Fails("OpenAgain");
}

bool SyncControl()
{
	bool ok = !Fails("SyncControl");
	Sync(disk.files[kRead], ok);
	return ok;
}

bool MayReplace()
{
	return !Fails("MayReplace") && disk.layer.may_replace;
}

CopyMade MakeCopy(size_t)
{
	if (Fails("MakeCopy"))
		return CopyMade::Failed;
	if (!disk.layer.copy_here)
		return CopyMade::NotHere;
	disk.files[kCopy] = {"", {""}};
	disk.copy_made = true;
	disk.Rename({disk.names.control, kCopy});
	return CopyMade::Made;
}

// A write that fails has written half of the text.
bool WriteCopy(const char *text, size_t len)
{
	bool fails = Fails("WriteCopy");
	disk.files[kCopy].cache.assign(text, fails ? len / 2 : len);
	disk.files[kCopy].Changed();
	return !fails;
}

bool MakeCopyEqual()
{
	return !Fails("MakeCopyEqual") && disk.layer.equal;
}

bool SyncCopy()
{
	bool ok = !Fails("SyncCopy");
	Sync(disk.files[kCopy], ok);
	return ok;
}

bool RemoveCopy()
{
	if (Fails("RemoveCopy")) {
		disk.removes_failed = true;
		return false;
	}
	disk.Rename({disk.names.control, kNone});
	return true;
}

Exchanged ExchangeCopy()
{
	Race();
	const Fault *f = Scripted("ExchangeCopy");
	if (!disk.layer.exchange)
		return Exchanged::Unsupported;
	if (disk.layer.pinned)
		return Exchanged::Pinned;
	if (f)
		return *f == Fault::kLies ? Exchanged::Exchanged : Exchanged::Failed;
	disk.Rename({disk.names.copy, disk.names.control});
	return Exchanged::Exchanged;
}

Standing AtCopysName()
{
	if (Fails("AtCopysName")) {
		disk.looks_failed = true;
		return Standing::Unknown;
	}
	return StandingOf(disk.names.copy);
}

Renamed RenameCopy()
{
	Race();
	const Fault *f = Scripted("RenameCopy");
	if (disk.layer.pinned)
		return Renamed::Pinned;
	if (f)
		return *f == Fault::kLies ? Renamed::Renamed : Renamed::Failed;
	if (disk.names.copy == kNone)
		return Renamed::Failed;
	disk.Rename({disk.names.copy, kNone});
	return Renamed::Renamed;
}

bool SyncDirectory()
{
	if (Fails("SyncDirectory"))
		return false;
	disk.on_disk = {disk.names};
	return true;
}

unsigned long MillisecondsNow()
{
	return 0;
}

void PauseMilliseconds(long)
{
}
