// A model of the disk under the write-back: the primitives of files.h over
// two names in one directory, each file's bytes as the cache holds them
// and as the disk does, and a script that says which calls fail, and how.
// Linked in place of a system's file layer, it lets a test run the
// write-back over every sequence of results and judge each outcome by
// what a power cut right after the run could leave, not by the cache.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace model {

// The files that may stand at a name.
enum FileId { kNone = 0, kRead = 1, kCopy = 2, kTheirs = 3 };

// A write or a cut lands on the disk whole or not at all, in the order
// made, and only a sync that succeeds makes sure of it: until then a power
// cut may bring back any state since the last one.
struct File {
	std::string cache;		// what a read now gives
	std::vector<std::string> disk;	// what a power cut may leave
	void Changed() { disk.push_back(cache); }
};

// Which file stands at the control file's name and at the copy's.
struct Names {
	FileId control = kRead;
	FileId copy = kNone;
	bool operator==(const Names &) const = default;
	auto operator<=>(const Names &) const = default;
};

// How a scripted call fails: as the call fails, or (an exchange or a
// rename) by saying it was done when nothing changed.
enum class Fault { kFails, kLies };

// The way the write-back is led to take by the layer's answers.
struct Layer {
	bool may_replace = true;	// MayReplace
	bool equal = true;		// MakeCopyEqual
	bool copy_here = true;		// MakeCopy: else NotHere
	bool exchange = true;		// ExchangeCopy: else Unsupported
	bool pinned = false;		// the name cannot be moved
	bool race = false;		// another program's file takes the
					// control file's name just before the
					// first exchange or rename
	bool race_at_read_back = false;	// or just before the read-back of a
					// file written in place
	bool remakes = false;		// a cut takes nothing (DOSBox's images):
					// the layer deletes the file and makes it
					// again, each step a call that may fail;
					// and, as on DOS, no other program runs
};

struct Disk {
	Layer layer;
	std::map<FileId, File> files;
	Names names;			// the cache's
	std::set<Names> on_disk;	// every state a power cut may bring back
	bool in_place = false;		// OpenInPlace was called
	std::map<int, Fault> script;	// call number (from 1) to its fault
	int calls = 0;
	std::vector<std::string> trace;	// each call's name, and how it ended
	bool removes_failed = false;	// a RemoveCopy was failed
	bool looks_failed = false;	// an AtCopysName was failed
	bool copy_made = false;		// MakeCopy made one
	std::string last_write;		// the last write from the file's start

	// The texts, and the first call after which a power cut could leave
	// neither of them whole anywhere (0 for none).
	std::string old_text, new_text;
	int lost_at = 0;

	void Start(const std::string &old, const std::string &text, const Layer &l);
	bool Recoverable() const;
	void Rename(const Names &to);	// a change of names, not yet synced
};

// The one disk the primitives act on.
Disk &TheDisk();

}  // namespace model
