// libFuzzer target over the whole command: random control files and
// command lines, run in a scratch directory, with the result checked for
// the properties every run must keep:
//
// - no file but the control file is ever left in the directory;
// - a failed run leaves the control file byte for byte as it was;
// - a run that succeeds leaves a file the store reads back whole, with the
//   ROM line set, the kept lines as they were and each path line as the
//   rewrite defines it, every line ended by CR LF.
//
// Input: a flags byte, then the card's stem, the first prefix and the
// second, each ended by a NUL, then the control file's bytes.

#include "ascii.h"
#include "control.h"
#include "dostext.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drvmov.h"
#include "files.h"

// The command's messages, as its POSIX entry point has them.
const char MESSAGELINEEND[] = "\n";

void WriteMessage(const char *text, size_t len)
{
	WriteAll(STDOUT_FILENO, text, len);
}

namespace {

enum : uint8_t {
	REPLACE = 1,	// three arguments, else two
	DRIVE = 2,	// the card name starts with a drive
	EXTENSION = 4,	// the card name ends in .CRD
	UPPERCASE = 8,	// the control file is stored as .CTL
	MISSING = 16,	// no control file at all
};

#define CHECK(cond)                                                          \
	do {                                                                 \
		if (!(cond)) {                                               \
			fprintf(stderr, "property failed: %s (line %d)\n", #cond, __LINE__); \
			abort();                                             \
		}                                                            \
	} while (0)

std::string ReadAll(const std::string &path)
{
	std::string bytes;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return bytes;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		bytes.append(buf, (size_t)n);
	close(fd);
	return bytes;
}

void WriteFile(const std::string &path, const std::string &bytes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK(write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size());
	close(fd);
}

std::vector<std::string> Entries()
{
	std::vector<std::string> names;
	DIR *d = opendir(".");
	CHECK(d);
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	closedir(d);
	return names;
}

// The nineteen slots as the store reads them, or nothing.
bool ReadSlots(const std::string &base, std::vector<std::string> *slots)
{
	if (ControlInit(base.c_str()) != ReadResult::Read)
		return false;
	slots->clear();
	for (int n = 0; n < NPATHS; n++) {
		slots->push_back(GetPath(n));
		CHECK(GetPathLength(n) == slots->back().size());
	}
	ControlDone();
	return true;
}

// The lowest descriptor free, which a descriptor left open would change.
int LowestFree()
{
	int fd = dup(STDIN_FILENO);
	CHECK(fd >= 0);
	close(fd);
	return fd;
}

bool StartsFolded(const std::string &text, const std::string &prefix)
{
	if (text.size() < prefix.size())
		return false;
	for (size_t i = 0; i < prefix.size(); i++)
		if (FoldCase((unsigned char)text[i]) != FoldCase((unsigned char)prefix[i]))
			return false;
	return true;
}

std::string Take(const uint8_t *&p, const uint8_t *end)
{
	const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, (size_t)(end - p)));
	const uint8_t *stop = nul ? nul : end;
	std::string s(reinterpret_cast<const char *>(p), (size_t)(stop - p));
	p = nul ? nul + 1 : end;
	return s;
}

char scratch[64];

// The scratch directory goes with the process, as each job of -fork makes
// one of its own.
void RemoveScratch()
{
	if (chdir("/") == 0) {
		std::string dir = scratch;
		for (auto &name : (chdir(scratch) == 0 ? Entries() : std::vector<std::string>{}))
			unlink((dir + "/" + name).c_str());
		(void)!chdir("/");
		rmdir(scratch);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The program's messages are not the fuzzer's; and the program only
	// ever sees a scratch directory of its own.
	int null = open("/dev/null", O_WRONLY);
	dup2(null, STDOUT_FILENO);
	close(null);
	char dir[] = "/dev/shm/drvmov-fuzz-XXXXXX";
	char fallback[] = "/tmp/drvmov-fuzz-XXXXXX";
	const char *made = mkdtemp(dir);
	if (!made)
		made = mkdtemp(fallback);
	if (!made || chdir(made) < 0)
		abort();
	snprintf(scratch, sizeof scratch, "%s", made);
	atexit(RemoveScratch);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const uint8_t *p = data + 1, *end = data + size;
	uint8_t flags = data[0];
	std::string stem = Take(p, end), first = Take(p, end), second = Take(p, end);
	std::string file(reinterpret_cast<const char *>(p), (size_t)(end - p));

	// The stem stays a plain name here: no directory, no extension.
	std::string clean;
	for (char c : stem)
		if (c != '/' && c != '\\' && c != '.' && c != ':')
			clean += c;
	std::string base = (flags & DRIVE ? "C:" : "") + clean;
	std::string card = base + (flags & EXTENSION ? ".CRD" : "");
	std::string ctl = base + (flags & UPPERCASE ? ".CTL" : ".ctl");
	if (ctl.size() > 255)
		return 0;

	for (auto &name : Entries())
		unlink(name.c_str());
	if (!(flags & MISSING))
		WriteFile(ctl, file);

	std::vector<std::string> before;
	bool readable = !(flags & MISSING) && base.size() <= MAXBASENAME &&
	    ReadSlots(base, &before);

	std::vector<std::string> args = {"drvmov", card, first};
	if (flags & REPLACE)
		args.push_back(second);
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	int lowest = LowestFree();
	int status = Drvmov((int)args.size(), argv.data());
	// A run leaves the control file to its exit to close: here, where
	// runs follow each other in one process, the store lets it go, and
	// nothing else may be left open.
	ControlDone();
	CHECK(LowestFree() == lowest);

	std::vector<std::string> left = Entries();
	if (flags & MISSING) {
		CHECK(left.empty());
		CHECK(status != 0);
		return 0;
	}
	CHECK(left.size() == 1 && left[0] == ctl);
	std::string after = ReadAll(ctl);
	if (status != 0) {
		CHECK(after == file);
		return 0;
	}

	// Only a file the store accepts is ever rewritten.
	CHECK(readable);
	CHECK(after.find('\0') == std::string::npos);
	CHECK(after.find('\x1a') == std::string::npos);
	for (size_t i = 0; i < after.size(); i++)
		if (after[i] == '\n')
			CHECK(i > 0 && after[i - 1] == '\r');
	CHECK(after.size() >= 2 && after.compare(after.size() - 2, 2, "\r\n") == 0);

	std::vector<std::string> slots;
	CHECK(ReadSlots(base, &slots));
	CHECK(slots[5] == base + ".ROM");
	for (int n = 14; n < 18; n++)
		CHECK(slots[n] == before[n]);
	// The last line goes out with a line end after what was read; read
	// back, a line end is there unless it was taken as the line's end.
	const std::string &last = before[18];
	bool ended = (!last.empty() && last.back() == '\n') || last.size() == LINESIZE - 1;
	CHECK(slots[18] == (ended ? last : last + "\n"));
	for (int n = 0; n < 14; n++) {
		if (n == 5)
			continue;
		std::string expected = before[n];
		if (!(flags & REPLACE))
			expected = first + before[n];
		else if (StartsFolded(before[n], first))
			expected = second + before[n].substr(first.size());
		CHECK(slots[n] == expected);
		CHECK(slots[n].size() < PATHSIZE || slots[n] == before[n]);
	}
	return 0;
}
