// drvmov: retarget a card's control file to another drive or directory.
//
//	drvmov cardfilename olddrive newdrive	replace the prefix olddrive
//	drvmov cardfilename prefix		put prefix in front
//
// of the path lines of the card's control file, set its ROM line to the
// card's base name with ".ROM", keep its last five lines, and write it back.

#include "drvmov.h"

#include "ascii.h"
#include "control.h"
#include "dostext.h"
#include "files.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <string.h>
#include <unistd.h>

constexpr int ROMLINE = 5;
// The ROM line is the base name and ".ROM", which the base name's limit
// leaves room for.
static_assert(MAXBASENAME + 4 < PATHSIZE);
// The largest new text: eighteen lines of at most 78 characters and CR LF,
// and a last one of 78, its own line end and one more.  The writer never
// fills up.
static_assert((NPATHS - 1) * (LINESIZE - 2 + 2) + (LINESIZE - 2) + 4 <= DOSWRITESIZE);
constexpr int FIRSTKEPT = 14;	// lines 14 to 18 are written as read

void Say(const char *a, const char *b, const char *c, const char *d)
{
	for (const char *s : {a, b, c, d}) {
		for (const char *end; (end = strchr(s, '\n')); s = end + 1) {
			WriteMessage(s, (size_t)(end - s));
			WriteMessage(MESSAGELINEEND, strlen(MESSAGELINEEND));
		}
		WriteMessage(s, strlen(s));
	}
}

int Usage()
{
	Say("drvmov [cardfilename] [olddrive] [newdrive]");
	return 1;
}

// The control file cannot be written: status 2, and it stays as it was.
static int CannotCreate(const char *ctlpath)
{
	Say("\nCouldn't create file ", ctlpath, "\n");
	return 2;
}

// The base name is the card file's name without its extension: everything
// from the first dot of the last component goes.  On every system both
// slashes separate components, and a drive such as B: ends one.  False when
// the name or its base name does not fit.
static bool MakeBaseName(char *basename, const char *cardfilename)
{
	if (strlen(cardfilename) >= PATHSIZE)
		return false;
	strcpy(basename, cardfilename);
	char *last = basename;
	unsigned char drive = FoldCase((unsigned char)basename[0]);
	if (drive >= 'a' && drive <= 'z' && basename[1] == ':')
		last = basename + 2;
	for (char *p = last; *p; p++)
		if (*p == '/' || *p == '\\')
			last = p + 1;
	if (char *dot = strchr(last, '.'))
		*dot = '\0';
	return strlen(basename) <= MAXBASENAME;
}

// A line end or a Ctrl-Z written into a line would move every later line
// to another role, or end the file there.
static bool BreaksLine(const char *text)
{
	return strpbrk(text, "\n\x1a") != nullptr;
}

// a then b in dst, as a path; nothing when that does not fit.
static std::optional<std::string_view> Join(char *dst, std::string_view a,
    std::string_view b)
{
	size_t len = a.size() + b.size();
	if (len >= PATHSIZE)
		return {};
	memcpy(dst, a.data(), a.size());
	memcpy(dst + a.size(), b.data(), b.size());
	dst[len] = '\0';
	return std::string_view(dst, len);
}

// The text to write for a path line: line itself when it stays as it is,
// else newpath built from it; nothing when that would not fit a path.  In
// prefix mode olddrive is the prefix and there is no newdrive.
static std::optional<std::string_view> RewritePath(char *newpath,
    std::string_view line, std::string_view olddrive,
    std::optional<std::string_view> newdrive)
{
	if (!newdrive)
		return Join(newpath, olddrive, line);
	if (!StartsWithFolded(line.data(), olddrive.data()))
		return line;
	line.remove_prefix(olddrive.size());
	return Join(newpath, *newdrive, line);
}

// The new text of every line, made whole before the file is touched, so
// that a line that does not fit leaves the file as it was; then the
// write-back.  Never inlined: its buffers and the store's reader need not
// share the stack, which on DOS is all the program's memory has room for.
[[gnu::noinline]] static int WriteBack(const char *cardfilename, const char *basename,
    std::string_view olddrive, std::optional<std::string_view> newdrive)
{
	char newctl[PATHSIZE];
	strcpy(newctl, GetPath(CTLPATH));

	DosWriter out;
	char scratchpath[PATHSIZE];
	char newpath[PATHSIZE];
	for (int n = 0; n < NPATHS; n++) {
		std::optional<std::string_view> line = std::string_view(GetPath(n), GetPathLength(n));
		if (n == ROMLINE) {
			line = Join(scratchpath, basename, ".ROM");
		} else if (n < FIRSTKEPT) {
			line = RewritePath(newpath, *line, olddrive, newdrive);
			if (!line) {
				// Counted from 1, as a user counts lines.
				static_assert(FIRSTKEPT < 100);
				char number[3] = {(char)('0' + (n + 1) / 10), (char)('0' + (n + 1) % 10)};
				Say("Line ", number + (n + 1 < 10), " too long, ", cardfilename);
				return 1;
			}
		}
		DosPutLine(&out, line->data(), line->size());
	}

	// 255 says the file was not rewritten as asked; what it holds in each
	// case is the README's.
	switch (ControlSave(out.buf, out.len)) {
	case SaveResult::Saved:
		return 0;
	case SaveResult::Untouched:
		return CannotCreate(newctl);
	case SaveResult::Failed:
	case SaveResult::Unsynced:
	case SaveResult::Unsettled:
	case SaveResult::Displaced:
	case SaveResult::Damaged:
		break;
	}
	Say("\nCouldn't write file ", newctl, "\n");
	return 255;
}

int Drvmov(int argc, char *argv[])
{
	if (argc != 3 && argc != 4)
		return Usage();
	for (int i = 1; i < argc; i++)
		if (BreaksLine(argv[i]))
			return Usage();
	const char *cardfilename = argv[1];
	std::string_view olddrive = argv[2];
	std::optional<std::string_view> newdrive;
	if (argc == 4)
		newdrive = argv[3];

	char basename[PATHSIZE];
	if (!MakeBaseName(basename, cardfilename)) {
		Say("Name too long, ", cardfilename);
		return 1;
	}

	// Each result has its case, and no default: the compiler names one
	// that is left out.
	switch (ControlInit(basename)) {
	case ReadResult::Read:
		break;
	case ReadResult::NotFound:
		Say("Couldn't find ", cardfilename);
		return 1;
	case ReadResult::BadFormat:
		Say("Wrong control file format, ", cardfilename);
		return 1;
	case ReadResult::Held:
		return CannotCreate(GetPath(CTLPATH));
	}
	// A file that may not be written is said to be so first, as a run that
	// creates the file before it writes a line would find.
	if (!ControlMayWrite())
		return CannotCreate(GetPath(CTLPATH));
	// The store holds the control file, locked, to the end of the run: the
	// system closes it, and lets the lock go, as the program ends.
	return WriteBack(cardfilename, basename, olddrive, newdrive);
}
