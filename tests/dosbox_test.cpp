// drvmov.com under DOSBox: the shared table of command lines, every case
// of it that can exist on DOS, and DOS's own cases.  DOSBox takes most of a
// second to start, so one start runs them all: each run gets a directory of
// its own, one batch file makes every run and writes its output and its
// errorlevel, as a batch file reads it, to a file of its own, and the checks
// come afterwards.  The read-only attribute and a full disk are DOS's own
// FAT file system's, on a floppy image made with mtools.

#include "blocklog.h"
#include "cases.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The shared table's cases that cannot be typed at a DOS prompt, or name
// files that a DOS file system cannot hold.
const std::map<std::string, const char *> kNotOnDos = {
	{"EmptyOldPrefixMatchesEveryLine", "an empty argument cannot be typed"},
	{"EmptyNewPrefixStrips", "an empty argument cannot be typed"},
	{"EmptyName", "an empty argument cannot be typed"},
	{"LongLineRewrittenToItselfIsRefused", "an empty argument cannot be typed"},
	{"EmptyPrefix", "an empty argument cannot be typed"},
	{"LineEndInPrefix", "a line end cannot be typed"},
	{"LineEndInName", "a line end cannot be typed"},
	{"CtrlZInPrefix", "a Ctrl-Z ends the batch file"},
	{"CutAtTheFirstDot", "X.TAR.ctl is no 8.3 name"},
	{"LongestName", "a name of 59 characters is no 8.3 name"},
	{"DotDirectoryStays", ".ctl is no DOS name"},
	{"LeadingDotLeavesEmptyName", ".ctl is no DOS name"},
	{"LeadingDotAfterADirectory", ".ctl is no DOS name"},
	{"DosPathAsOneName", "B:\\CARDS\\ is a drive and a directory: see DriveLetterPath"},
	{"FirstInByteOrder", "the file system holds one name in one case"},
	{"DirectoryTakenAsTyped", "directories are found in any case too"},
	{"NameOf4000", "a command tail holds 126 characters"},
	{"PrefixOf4000", "a command tail holds 126 characters"},
	{"OldPrefixOf4000MatchesNothing", "a command tail holds 126 characters"},
	{"NameAbove7F", "names outside ASCII depend on the host's code page"},
	{"NoCaseFoldingAbove7F", "names outside ASCII depend on the host's code page"},
	{"NameIsADevice", "/dev/null is POSIX's: see DeviceName"},
	{"ALinkLeadsToTheFileRewritten", "DOS has no links"},
	{"ALinkToADeviceIsNotFound", "DOS has no links"},
	{"AFileThatCannotBeReadIsNotFound", "DOS has no links"},
	{"PermissionBitsAreKept", "DOS has no permission bits: see the attributes' cases"},
	{"AReadOnlyFileIsNotCreated", "the read-only attribute: see DOS's own cases"},
	{"AReadOnlyFileBeforeALineTooLong", "the read-only attribute: see DOS's own cases"},
};

// A run as DOS's own cases give it.
struct DosCase {
	const char *name;
	std::string tail;	// the command tail, as typed
	Files before;
	int status;
	std::string out;
	Files after;
	std::string program = "DRVMOV.COM";
};

std::string Upper(std::string s)
{
	for (auto &c : s)
		if (c >= 'a' && c <= 'z')
			c = (char)(c - 'a' + 'A');
	return s;
}

// Names as a DOS file system holds them: in upper case.
Files InUpperCase(const Files &files)
{
	Files upper;
	for (auto &[name, bytes] : files)
		upper[Upper(name)] = bytes;
	return upper;
}

std::string Dosified(std::string path)
{
	std::replace(path.begin(), path.end(), '/', '\\');
	return path;
}

// As a batch file must have it typed: % doubled.
std::string Typed(const std::string &arg)
{
	std::string typed;
	for (char c : arg)
		typed += c == '%' ? "%%" : std::string(1, c);
	return typed;
}

std::string Shell(const std::string &command)
{
	int status;
	std::string out = Output(command, &status);
	EXPECT_EQ(status, 0) << command;
	return out;
}

// The emulator the suite runs under, and what differs between the two the
// tests meet: DOSBox 0.74 (dosbox), or, where DRVMOV_EMULATOR is dosbox-x,
// DOSBox-X from a Debian trixie root that tests/dosbox-x/fetch makes once.
struct Emulator {
	const char *name;
	std::string command;	// empty where it cannot run here
	std::string why;	// and why
	// What LOADFIX takes (KB) to leave less than drvmov.com's 34,304
	// bytes, and to leave enough: DOSBox-X has about 30 KB less free.
	int little, enough;
	// A cut in place takes nothing (0.74's images), so that a shorter text
	// makes the file anew, which sets its archive attribute; DOSBox-X
	// cuts, and sets the attribute on no write.
	bool remakes;
	bool mem;	// has MEM (DOSBox-X has not)
	// A host file without write permission shows as read-only in DOS
	// (DOSBox-X), not only to a user the permission stops.
	bool hostreadonly;
	bool readonlyimages;	// imgmount takes -ro (DOSBox-X; not 0.74)
	bool dos71;	// is DOS 7.1 when asked: FAT32 images, long names (DOSBox-X)
	// Keeps the attributes DOS sets on a host file, in a file of its own
	// beside it (DOSBox-X); 0.74 only pretends to set them.
	bool hostattributes;
	// Lines of its [dos] section in every run: DOSBox-X by default slows
	// its disks' reads and writes to a real drive's rate, which makes a
	// run on a floppy image take a third of a second.
	std::vector<std::string> dos = {};
	// Its shell has FOR (DOSBox-X's, which gives each name found with its
	// whole path); 0.74's has none.  And a shell of its own (command /c)
	// sends a batch file's whole output where it is sent (DOSBox-X's);
	// 0.74's ends at the batch file's first call.
	bool hasfor = false;
	bool catches = false;
	// Its SET keeps a % in the value it is given (DOSBox-X's); 0.74's
	// reads the value's % again, and loses it.
	bool setkeepspercent = false;
};

const Emulator &TheEmulator()
{
	static const Emulator emulator = [] {
		const char *e = getenv("DRVMOV_EMULATOR");
		if (!e || std::string(e) != "dosbox-x")
			return Emulator{"DOSBox 0.74", "dosbox", Missing("dosbox") ? "needs dosbox" : "", 610,
			    580, true, true, false, false, false, false};
		// Root's cache is the machine's, where the unprivileged user
		// may run the emulator too.
		const char *home = getenv("HOME"), *cache = getenv("XDG_CACHE_HOME");
		std::string dir = geteuid() == 0 ? "/var/cache/drvmov-tests/dosbox-x"
		    : cache && *cache ? std::string(cache) + "/drvmov-tests/dosbox-x"
		    : std::string(home && *home ? home : "/tmp") + "/.cache/drvmov-tests/dosbox-x";
		int status = 0;
		std::string said = Output(std::string(DRVMOV_FETCH_DOSBOX_X) + " '" + dir + "' 2>&1",
		    &status);
		if (!said.empty() && said.back() == '\n')
			said.pop_back();
		if (status != 0)
			return Emulator{"DOSBox-X", "", said.empty() ? "tests/dosbox-x/fetch failed" : said,
			    0, 0, false, false, true, true, true, true};
		return Emulator{"DOSBox-X", said, "", 590, 560, false, false, true, true, true,
		    true, {"hard drive data rate limit=0", "floppy drive data rate limit=0"}, true, true, true};
	}();
	return emulator;
}

// The runs of one DOSBox start.  Drive C: is a directory of the host, where
// run n works in a directory of its own, Tn; D: another; A: a floppy
// image.
class DosBox {
public:
	// A run of program with tail in directory cwd: below Tn on C:, from
	// the root on another drive.  Returns n.
	int Add(const std::string &program, const std::string &tail, const std::string &cwd = "",
	    const std::string &drive = "C:")
	{
		int n = (int)runs_.size();
		std::string where = drive != "C:" ? cwd : Dir(n) + (cwd.empty() ? "" : "\\" + cwd);
		runs_.push_back({drive, where, program, tail});
		c_.Write(Dir(n) + "/", "");
		return n;
	}

	static std::string Dir(int n) { return "T" + std::to_string(n); }

	// A line of the batch file just before run n, as SET CMDLINE=.
	void SetBeforeRun(int n, const std::string &line) { runs_[(size_t)n].first = line; }

	// Lines of the batch file before the runs (LOADFIX, SET) and after
	// them, with C: the current drive.
	std::vector<std::string> before, after;

	// Lines of the configuration's [dos] section: the DOS version DOSBox
	// reports (DOSBox-X mounts a FAT32 image only for 7.1 and asks
	// otherwise, which a headless run must never meet), long names.
	std::vector<std::string> dos;

	// mounts: the autoexec lines that give the other drives; asuser: the
	// emulator run by the unprivileged user, to whom both directories are
	// given.
	void Run(const std::vector<std::string> &mounts = {}, bool asuser = false)
	{
		c_.Write("OUT/", "");
		std::ostringstream bat;
		bat << "@echo off\r\n";
		for (auto &line : before)
			bat << line << "\r\n";
		for (size_t i = 0; i < runs_.size(); i++) {
			const auto &r = runs_[i];
			std::string out = "C:\\OUT\\" + std::to_string(i);
			if (!r.first.empty())
				bat << r.first << "\r\n";
			// A batch file is called, so that this one goes on after it.
			bool batch = r.program.size() > 4 && r.program.substr(r.program.size() - 4) == ".BAT";
			bat << r.drive << "\r\ncd \\" << r.cwd << "\r\n" << (batch ? "call " : "")
			    << "C:\\" << r.program << " " << r.tail << " > " << out << ".TXT\r\n";
			bat << "call C:\\LEVEL.BAT " << out << ".RC\r\nC:\r\n";
		}
		for (auto &line : after)
			bat << line << "\r\n";
		c_.Write("RUN.BAT", bat.str());
		// The errorlevel, written to the file %1.  A batch file of its
		// own: a goto looks for its label from the file's top, and
		// RUN.BAT is long.  The highest level first: "if errorlevel n"
		// holds for n and every level above it.
		std::ostringstream level;
		level << "@echo off\r\n";
		for (const char *n : {"255", "3", "2", "1"})
			level << "if errorlevel " << n << " goto X" << n << "\r\n";
		level << "echo 0 > %1\r\ngoto end\r\n";
		for (const char *n : {"255", "3", "2", "1"})
			level << ":X" << n << "\r\necho " << n << " > %1\r\ngoto end\r\n";
		level << ":end\r\n";
		c_.Write("LEVEL.BAT", level.str());
		std::ostringstream conf;
		conf << "[sdl]\noutput=surface\n[dosbox]\nmemsize=4\n[cpu]\ncycles=max\n";
		std::vector<std::string> section = TheEmulator().dos;
		section.insert(section.end(), dos.begin(), dos.end());
		if (!section.empty())
			conf << "[dos]\n";
		for (auto &line : section)
			conf << line << "\n";
		conf << "[autoexec]\nmount c \"" << c_.path() << "\"\n";
		for (auto &m : mounts)
			conf << m << "\n";
		conf << "c:\ncall RUN.BAT\nexit\n";
		config_.Write("dosbox.conf", conf.str());
		std::string user;
		if (asuser) {
			config_.Write("home/", "");
			config_.GiveAway();
			c_.GiveAway();
			user = "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" +
			    std::to_string(kNobody) + " --clear-groups env HOME='" + (config_ / "home") + "' ";
		}
		// A question DOSBox-X asks, with nobody to answer it, goes on
		// into its log without end: no file of the run grows past 4 GiB
		// (the largest image is 2.1 GB).
		std::string command = "ulimit -f 8388608; SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "
		    "timeout 300 " + user +
		    TheEmulator().command + " -conf '" + (config_ / "dosbox.conf") + "' -exit >'" +
		    (config_ / "dosbox.log") + "' 2>&1";
		ASSERT_EQ(system(command.c_str()), 0) << config_.Read("dosbox.log");
	}

	// What run n printed, and its errorlevel as the batch file read it.
	RunResult Result(int n) const
	{
		std::string out = c_.Read("OUT/" + std::to_string(n) + ".TXT");
		std::string rc = c_.Read("OUT/" + std::to_string(n) + ".RC");
		return {rc.empty() ? -1 : atoi(rc.c_str()), out};
	}

	// Every entry of run n's directory, its name in upper case.
	Files Entries(int n) const
	{
		Files entries;
		for (auto &[name, bytes] : c_.Entries())
			if (name.size() > Dir(n).size() + 1 &&
			    name.compare(0, Dir(n).size() + 1, Dir(n) + "/") == 0)
				entries[Upper(name.substr(Dir(n).size() + 1))] = bytes;
		return entries;
	}

	const TempDir &c() const { return c_; }

private:
	struct Pending {
		std::string drive, cwd, program, tail;
		std::string first = "";	// a line of the batch file before the run
	};
	std::vector<Pending> runs_;
	TempDir c_, config_;
};

// The cut build stops, with status 3, where a power cut just before the
// new text goes over the control file would: the file grown to the new
// length with Ctrl-Z reads as its old text, and the new text is whole in
// CARD.$$$.  In the failing build the disk fills up halfway
// through the new text (DOSBox's own FAT drive writes past a full
// disk's end and reports success, so no image can show it).
const std::string kCutProgram = "DRVCUT.COM";
const std::string kFailProgram = "DRVFAIL.COM";

std::vector<DosCase> DosCases()
{
	const std::string text = kCardFile;
	return {
		{"ExtraSpacesAndTabs", "  CARD.CRD \t A:\t\tC:  ", {{"CARD.CTL", text}}, 0, "",
		    {{"CARD.CTL", kRewritten}}},
		{"BackslashPath", "CARDS\\X.CRD A: C:", {{"CARDS/X.CTL", text}}, 0, "",
		    {{"CARDS/", ""}, {"CARDS/X.CTL", Dos(Edit(kReplaced, {{5, "CARDS\\X.ROM"}}))}}},
		{"NameTooLongForDos", "LONGCARDNAME.CRD A: C:", {{"LONGCARD.CTL", text}}, 1,
		    "Couldn't find LONGCARDNAME.CRD", {{"LONGCARD.CTL", text}}},
		{"DeviceName", "NUL.CRD A: C:", {{"CARD.CTL", text}}, 1, "Couldn't find NUL.CRD",
		    {{"CARD.CTL", text}}},
		{"StaleNewFileIsKept", "CARD.CRD A: C:", {{"CARD.CTL", text}, {"CARD.$$$", "stale"}},
		    2, "\r\nCouldn't create file CARD.ctl\r\n",
		    {{"CARD.CTL", text}, {"CARD.$$$", "stale"}}},
		// A copy an ended run could not delete holds the file's own
		// bytes: it is no whole copy of a text cut short, and goes.
		{"LeftoverOfAnEndedRunGoes", "CARD.CRD A: C:", {{"CARD.CTL", text}, {"CARD.$$$", text}},
		    0, "", {{"CARD.CTL", kRewritten}}},
		{"CutBeforeTheTextGoesOverTheFile", "CARD.CRD A: C:", {{"CARD.CTL", text}}, 3, "",
		    {{"CARD.$$$", kRewritten},
		        {"CARD.CTL", text + std::string(kRewritten.size() - text.size(), '\x1a')}},
		    kCutProgram},
		{"FailedWrite", "CARD.CRD A: C:", {{"CARD.CTL", text}}, 255,
		    "\r\nCouldn't write file CARD.ctl\r\n", {{"CARD.CTL", text}}, kFailProgram},
	};
}

std::string ReadHostFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << f.rdbuf();
	return bytes.str();
}

// A floppy of DOS's own FAT file system, made by mtools, holding files
// (directories made as needed) with the attributes mattrib gives them.
// full leaves no free cluster: the rest of the disk is taken by a filler.
class Floppy {
public:
	struct File {
		std::string name, bytes, attributes;
	};

	// sectors, where not 0, makes it a hard disk's FAT16 file system of
	// that many sectors, 2 KiB clusters, in a partition from the second track.
	explicit Floppy(const std::vector<File> &files, bool full = false, uint64_t sectors = 0)
	{
		Tool(sectors ? "mformat -C -T " + std::to_string(sectors) +
			" -h 16 -s 63 -H 63 -c 4 -v CARDS" : "mformat -C -f 1440 -v CARDS", "::");
		for (auto &f : files) {
			for (size_t slash = f.name.find('/'); slash != std::string::npos;
			    slash = f.name.find('/', slash + 1))
				(void)system(("mmd -D s -i '" + image() + "' ::" + f.name.substr(0, slash) +
				    " 2>/dev/null").c_str());
			files_.Write("FILE", f.bytes);
			Tool("mcopy", "'" + (files_ / "FILE") + "' ::" + f.name);
			if (!f.attributes.empty())
				Tool("mattrib", f.attributes + " ::" + f.name);
		}
		if (full) {
			std::string free = Tool("mdir", "::");
			size_t at = free.rfind(" bytes free");
			std::string digits;
			for (size_t i = free.rfind('\n', at) + 1; i < at; i++)
				if (isdigit((unsigned char)free[i]))
					digits += free[i];
			files_.Write("FILLER", std::string(std::stoul(digits), 'F'));
			Tool("mcopy", "'" + (files_ / "FILLER") + "' ::FILLER");
		}
	}

	std::string Tool(const std::string &tool, const std::string &args) const
	{
		return Shell(tool + " -i '" + image() + "' " + args);
	}
	std::string image() const { return files_ / "FLOPPY.IMG"; }
	void Restore(const std::string &bytes) const { files_.Write("FLOPPY.IMG", bytes); }
	std::string ReadAt(uint64_t at, uint64_t len) const
	{
		std::string bytes(len, '\0');
		std::ifstream f(image(), std::ios::binary);
		f.seekg((std::streamoff)at);
		f.read(bytes.data(), (std::streamsize)len);
		return bytes;
	}
	void WriteAt(uint64_t at, const std::string &bytes) const
	{
		std::fstream f(image(), std::ios::binary | std::ios::in | std::ios::out);
		f.seekp((std::streamoff)at);
		f.write(bytes.data(), (std::streamsize)bytes.size());
		ASSERT_TRUE(f.good());
	}
	std::string Mount(char drive) const
	{
		return std::string("imgmount ") + drive + " \"" + image() + "\" -t floppy";
	}

	// What fsck.vfat says of the image, read-only, and its exit status:
	// "0" and nothing else when the file system is whole.
	// What fsck.vfat -n finds, less its banner and summary, one line.
	std::string Findings() const
	{
		std::istringstream out(Output("fsck.vfat -n '" + image() + "' 2>&1"));
		std::string found;
		for (std::string line; std::getline(out, line);)
			if (!line.empty() && line.rfind("fsck.fat", 0) != 0 &&
			    line.find(image()) == std::string::npos && line != "Leaving filesystem unchanged.")
				found += (found.empty() ? "" : " / ") + line;
		return found;
	}

	std::string Check() const
	{
		return Shell("fsck.vfat -n '" + image() + "' >/dev/null 2>&1; echo $?");
	}

private:
	TempDir files_;
};

// A hard disk as DOSBox mounts one: 16 MiB behind a partition table, its
// one partition from the second track to the end.
constexpr uint64_t kSector = 512, kCylinders = 32, kHeads = 16, kTrack = 63;
constexpr uint64_t kPartition = kTrack * kSector;
constexpr uint64_t kHardDiskSectors = (kCylinders * kHeads - 1) * kTrack;

std::string WithPartitionTable(const std::string &partition)
{
	std::string mbr(kPartition, '\0');
	uint32_t first = kTrack, count = (uint32_t)kHardDiskSectors;
	const unsigned char entry[8] = {0x80, 1, 1, 0, 6, kHeads - 1, 0xff, kCylinders - 1};
	memcpy(&mbr[446], entry, 8);
	memcpy(&mbr[454], &first, 4);
	memcpy(&mbr[458], &count, 4);
	mbr[510] = 0x55;
	mbr[511] = (char)0xaa;
	return mbr + partition;
}

std::string MountHardDisk(char drive, const std::string &image)
{
	return std::string("imgmount ") + drive + " \"" + image + "\" -size 512," +
	    std::to_string(kTrack) + "," + std::to_string(kHeads) + "," + std::to_string(kCylinders) +
	    " -t hdd";
}

TEST(DosBox, TheSharedTableAndDosOwnCases)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	DosBox box;
	std::vector<std::pair<int, const Case *>> shared;
	for (auto &c : CommandCases()) {
		if (kNotOnDos.count(c.name))
			continue;
		std::string tail;
		for (auto &a : c.args)
			tail += (tail.empty() ? "" : " ") + Typed(a);
		int n = box.Add("DRVMOV.COM", tail, Dosified(c.cwd));
		for (auto &[name, bytes] : c.before)
			box.c().Write(DosBox::Dir(n) + "/" + name, bytes);
		shared.push_back({n, &c});
	}
	std::vector<std::pair<int, DosCase>> own;
	for (auto &c : DosCases()) {
		int n = box.Add(c.program, c.tail);
		for (auto &[name, bytes] : c.before)
			box.c().Write(DosBox::Dir(n) + "/" + name, bytes);
		own.push_back({n, c});
	}
	// A command line longer than DOS's tail, which DOS cuts: it is refused,
	// with a CMDLINE beside it too, since neither emulator's shell marks
	// the tail as cut.
	std::string spaces(115, ' ');
	std::string longtail = "CARD.CRD" + spaces + "A: C:";
	int cut = box.Add("DRVMOV.COM", longtail);
	box.c().Write(DosBox::Dir(cut) + "/CARD.CTL", kCardFile);
	// What the shell hands a program for that line: TAIL.COM writes the
	// 128 bytes at 80h of its prefix, then 256 of its environment.
	int tail = box.Add("TAIL.COM", longtail);
	box.c().Write("TAIL.COM", std::string("\xb4\x40\xbb\x01\x00\xb9\x80\x00\xba\x80\x00\xcd\x21"
	    "\xa1\x2c\x00\x1e\x8e\xd8\xb4\x40\xbb\x01\x00\xb9\x00\x01\x31\xd2\xcd\x21\x1f"
	    "\xb8\x00\x4c\xcd\x21", 37));
	TempDir d;
	d.Write("CARDS/X.CTL", kCardFile);
	int drive = box.Add("DRVMOV.COM", "D:\\CARDS\\X.CRD A: C:");

	// On DOS's own FAT file system: the read-only attribute, wildcards,
	// hidden, system and archive attributes, and a full disk.
	// A longer text is written over the file where it stands; a shorter one
	// too, but DOSBox's images cut no file, so there it is made anew.
	const std::string shorter = Dos(Edit(kCard, {{5, "A_LONGER_ROM_NAME.ROM"}}), "");
	struct Attributed {
		const char *dir, *before;
		std::string text;
		const char *after;	// as mattrib shows them: archive, system, hidden
		int n = 0;
	} attributed[] = {
		{"ATTR", "+h +s -a", kCardFile, "     SH"},
		{"PLAIN", "-a", kCardFile, "       "},
		{"SHORT", "+h +s -a", shorter, "  A  SH"},
		{"SHPLAIN", "-a", shorter, "  A    "},
	};
	std::vector<Floppy::File> files = {{"RO/CARD.CTL", kCardFile, "+r"},
	    {"ONE/CARD1.CTL", kCardFile, ""}, {"TWO/CARD1.CTL", kCardFile, ""},
	    {"TWO/CARD2.CTL", kCardFile, ""}};
	for (auto &f : attributed)
		files.push_back({std::string(f.dir) + "/CARD.CTL", f.text, f.before});
	Floppy a(files);
	int readonly = box.Add("DRVMOV.COM", "CARD.CRD A: C:", "RO", "A:");
	int readonlylong = box.Add("DRVMOV.COM", "CARD.CRD " + std::string(60, 'P'), "RO", "A:");
	int star = box.Add("DRVMOV.COM", "*.CRD A: C:", "ONE", "A:");
	int stars = box.Add("DRVMOV.COM", "*.CRD A: C:", "TWO", "A:");
	int question = box.Add("DRVMOV.COM", "CARD?.CRD A: C:", "TWO", "A:");
	for (auto &f : attributed)
		f.n = box.Add("DRVMOV.COM", "CARD.CRD A: C:", f.dir, "A:");
	int whole = box.Add("DRVMOV.COM", longtail);
	box.c().Write(DosBox::Dir(whole) + "/CARD.CTL", kCardFile);
	box.SetBeforeRun(whole, "set CMDLINE=DRVMOV.COM " + longtail);

	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.c().Write(kCutProgram, ReadHostFile(DRVMOV_CUT_PROGRAM));
	box.c().Write(kFailProgram, ReadHostFile(DRVMOV_FAIL_PROGRAM));
	box.Run({"mount d \"" + d.path() + "\"", a.Mount('a')});
	for (auto &[n, c] : shared) {
		SCOPED_TRACE(c->name);
		RunResult r = box.Result(n);
		EXPECT_EQ(r.out, Shown(c->out));
		EXPECT_EQ(r.status, c->status);
		EXPECT_EQ(box.Entries(n), InUpperCase(c->after));
	}
	for (auto &[n, c] : own) {
		SCOPED_TRACE(c.name);
		RunResult r = box.Result(n);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(box.Entries(n), InUpperCase(c.after));
	}
	{
		SCOPED_TRACE("DriveLetterPath");
		RunResult r = box.Result(drive);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(InUpperCase(d.Entries()), (Files{{"CARDS/", ""},
		    {"CARDS/X.CTL", Dos(Edit(kReplaced, {{5, "D:\\CARDS\\X.ROM"}}))}}));
	}
	for (int n : {readonly, readonlylong}) {
		SCOPED_TRACE("ReadOnlyAttribute");
		RunResult r = box.Result(n);
		EXPECT_EQ(r.out, "\r\nCouldn't create file CARD.ctl\r\n");
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(a.Tool("mtype", "::RO/CARD.CTL"), kCardFile);
		EXPECT_NE(a.Tool("mattrib", "::RO/CARD.CTL").find("  R  "), std::string::npos);
	}
	for (auto [n, name, dir] : {std::tuple{star, "*.CRD", "ONE"}, {stars, "*.CRD", "TWO"},
	    {question, "CARD?.CRD", "TWO"}}) {
		SCOPED_TRACE(std::string("a wildcard: ") + name + " in " + dir);
		RunResult r = box.Result(n);
		EXPECT_EQ(r.out, std::string("Couldn't find ") + name);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(a.Tool("mdir", std::string("-b ::") + dir),
		    std::string("::/") + dir + "/CARD1.CTL\n" +
		    (std::string(dir) == "TWO" ? std::string("::/") + dir + "/CARD2.CTL\n" : ""));
		EXPECT_EQ(a.Tool("mtype", std::string("::") + dir + "/CARD1.CTL"), kCardFile);
	}
	// The file keeps its hidden and system attributes.  DOS's write sets its
	// archive attribute, so that a backup of the changed files takes it;
	// DOSBox 0.74's images set it only on a file made anew (a shorter text
	// there), and ignore int 21h 4301h, by which it could be set.  DOSBox-X
	// cuts a shorter text in place, making nothing anew, and sets it on no
	// write.
	for (auto &f : attributed) {
		SCOPED_TRACE(std::string("attributes in ") + f.dir);
		RunResult r = box.Result(f.n);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 0);
		std::string file = std::string("::") + f.dir + "/CARD.CTL";
		EXPECT_EQ(a.Tool("mtype", file), kRewritten);
		EXPECT_EQ(a.Tool("mdir", std::string("-b -a ::") + f.dir),
		    "::/" + std::string(f.dir) + "/CARD.CTL\n");
		std::string after = f.after;
		if (!TheEmulator().remakes)
			std::replace(after.begin(), after.end(), 'A', ' ');
		EXPECT_EQ(a.Tool("mattrib", file), after + std::string(6, ' ') + "::/" + f.dir +
		    "/CARD.CTL\n");
	}
	EXPECT_EQ(a.Check(), "0\n");
	{
		// Both emulators' shells keep 126 characters, with no mark of a
		// cut tail, and set no CMDLINE.
		SCOPED_TRACE("TheShellCutsTheTailWithoutAMark");
		std::string shown = box.Result(tail).out;
		ASSERT_EQ(shown.size(), 128u + 256u);
		EXPECT_EQ(shown.substr(0, 128), "\x7e" + (" " + longtail).substr(0, 126) + "\r");
		std::string environment = shown.substr(128, shown.find(std::string(2, '\0'), 128) - 128);
		EXPECT_EQ(environment.find("CMDLINE="), std::string::npos) << environment;
	}
	{
		SCOPED_TRACE("ACutCommandLineIsRefused");
		RunResult r = box.Result(cut);
		EXPECT_EQ(r.out, "drvmov [cardfilename] [olddrive] [newdrive]");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(box.Entries(cut), (Files{{"CARD.CTL", kCardFile}}));
	}
	{
		// DOSBox's shell cuts the tail without the mark of a cut one
		// (a length of 7Fh): a CMDLINE beside it, even one that begins
		// with the tail, may be an earlier command's, and is not taken.
		SCOPED_TRACE("ACmdlineWithoutTheShellsMarkIsNotTaken");
		RunResult r = box.Result(whole);
		EXPECT_EQ(r.out, "drvmov [cardfilename] [olddrive] [newdrive]");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(box.Entries(whole), (Files{{"CARD.CTL", kCardFile}}));
	}
}

} // namespace

// A floppy with no free cluster: DOSBox's FAT driver would write the new
// text over the root directory's sectors and say it had written it, so
// the program writes nothing where the drive has no room.  In a DOSBox of
// its own: with a second image mounted, DOSBox reports free space that
// the full one does not have.
TEST(DosBox, AFullFloppyIsNotWritten)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	Floppy b({{"CARD.CTL", kCardFile, ""}}, true);
	DosBox box;
	int full = box.Add("DRVMOV.COM", "CARD.CRD A: C:", "", "B:");
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.Run({b.Mount('b')});
	RunResult r = box.Result(full);
	EXPECT_EQ(r.out, "\r\nCouldn't write file CARD.ctl\r\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(b.Tool("mtype", "::CARD.CTL"), kCardFile);
	EXPECT_EQ(b.Tool("mdir", "-b -a ::"), "::/CARD.CTL\n::/FILLER\n");
	EXPECT_NE(b.Tool("mdir", "::").find("is CARDS"), std::string::npos) << "the volume label";
	EXPECT_EQ(b.Check(), "0\n");
}

// Two floppies, A:'s FAT changed before a card on B: is rewritten: DOSBox
// has been seen to read a file of several clusters on B: by A:'s FAT then,
// another file's bytes in its place, until B:'s free space was asked for,
// which the program does before it reads.  (The DOSBox here did not misread
// without it; the case stays, so that a card on the second floppy is
// rewritten whole and nothing else on either changes.)
TEST(DosBox, ACardOnTheSecondFloppyIsReadByItsOwnFat)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	std::string past;
	for (int i = 0; i < 40; i++)
		past += "a line past the last, number " + std::to_string(i) + "\r\n";
	const std::string data(1500, 'd');
	Floppy a({{"KEEP.TXT", std::string(700, 'k'), ""}, {"GONE.TXT", std::string(3000, 'g'), ""}});
	Floppy b({{"DATA1.TXT", data, ""}, {"CARD.CTL", kCardFile + "\r\n" + past, ""}});
	DosBox box;
	int n = box.Add("DRVMOV.COM", "CARD.CRD A: C:", "", "B:");
	box.SetBeforeRun(n, "del A:\\GONE.TXT");
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.Run({a.Mount('a'), b.Mount('b')});
	RunResult r = box.Result(n);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(b.Tool("mtype", "::CARD.CTL"),
	    Dos(Edit(kReplaced, {{5, "CARD.ROM"}, {18, "last line\r\n"}})));
	EXPECT_EQ(b.Tool("mtype", "::DATA1.TXT"), data);
	EXPECT_EQ(b.Tool("mdir", "-b ::"), "::/DATA1.TXT\n::/CARD.CTL\n");
	EXPECT_EQ(a.Tool("mdir", "-b ::"), "::/KEEP.TXT\n");
	EXPECT_EQ(a.Check(), "0\n");
	EXPECT_EQ(b.Check(), "0\n");
}

// A full directory on a full disk: the card's directory has no free entry
// left in its cluster (., .. and a file in every other entry), and the disk has room for
// the new file's data only.  The new entry would take a cluster for the
// directory, and DOSBox's FAT driver would then write the text into the
// disk's metadata and say it had written it; so the program asks for that
// cluster too, and writes nothing.  On a floppy and on a FAT16 hard disk.
TEST(DosBox, AFullDirectoryOnAFullDiskIsNotWritten)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	// A floppy's directory cluster of 512 bytes holds 16 entries, a FAT16
	// disk's of 2 KiB 64.
	for (bool hard : {false, true}) {
		SCOPED_TRACE(hard ? "a FAT16 hard disk" : "a floppy");
		std::vector<Floppy::File> files = {{"CARDS/CARD.CTL", kCardFile, ""}};
		for (int i = 1; i < (hard ? 62 : 14); i++)
			files.push_back({"CARDS/OTHER" + std::to_string(i) + ".TXT", "other", ""});
		files.push_back({"ONE.TXT", "a cluster", ""});
		Floppy b(files, true, hard ? kHardDiskSectors : 0);
		// One cluster left: the new text's.
		b.Tool("mdel", "::ONE.TXT");
		std::string before = b.Tool("mdir", "-/ -a ::");
		TempDir disk;
		if (hard)
			disk.Write("DISK.IMG", WithPartitionTable(ReadHostFile(b.image())));
		DosBox box;
		int full = box.Add("DRVMOV.COM", "CARD.CRD A: C:", "CARDS", hard ? "D:" : "B:");
		box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
		box.Run({hard ? MountHardDisk('d', disk / "DISK.IMG") : b.Mount('b')});
		if (hard)
			b.Restore(ReadHostFile(disk / "DISK.IMG").substr(kPartition));
		RunResult r = box.Result(full);
		EXPECT_EQ(r.out, "\r\nCouldn't write file CARD.ctl\r\n");
		EXPECT_EQ(r.status, 255);
		EXPECT_EQ(b.Tool("mtype", "::CARDS/CARD.CTL"), kCardFile);
		EXPECT_EQ(b.Tool("mdir", "-/ -a ::"), before);
		EXPECT_EQ(b.Check(), "0\n");
	}
}

// A longer text needs a cluster more where it crosses a cluster's end: a
// card of 512 bytes, a floppy's cluster, grows by a byte.  With room for
// the copy and its directory entry and not for that growth, nothing is
// written; with that one cluster more, the card is rewritten.
TEST(DosBox, ALongerTextsGrowthIsRoomToo)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	// The last five lines, which are kept, padded.
	Lines card = kCard, rewritten = kReplaced;
	rewritten[5] = "CARD.ROM";
	for (size_t line = 14, pad = 512 - kCardFile.size(); line < 19; line++) {
		size_t n = std::min<size_t>(pad, 64);
		card[line] += std::string(n, 'k');
		rewritten[line] = card[line];
		pad -= n;
	}
	const std::string text = Dos(card, "");
	ASSERT_EQ(text.size(), 512u);
	for (int spare : {3, 4}) {
		SCOPED_TRACE(std::to_string(spare) + " clusters free");
		std::vector<Floppy::File> files = {{"CARD.CTL", text, ""}};
		for (int i = 0; i < spare; i++)
			files.push_back({"FREE" + std::to_string(i) + ".TXT", "a cluster", ""});
		Floppy b(files, true);
		for (int i = 0; i < spare; i++)
			b.Tool("mdel", "::FREE" + std::to_string(i) + ".TXT");
		std::string before = b.Tool("mdir", "-/ -a ::");
		DosBox box;
		int n = box.Add("DRVMOV.COM", "CARD.CRD A: C:", "", "B:");
		box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
		box.Run({b.Mount('b')});
		RunResult r = box.Result(n);
		if (spare == 3) {
			EXPECT_EQ(r.out, "\r\nCouldn't write file CARD.ctl\r\n");
			EXPECT_EQ(r.status, 255);
			EXPECT_EQ(b.Tool("mtype", "::CARD.CTL"), text);
			EXPECT_EQ(b.Tool("mdir", "-/ -a ::"), before);
		} else {
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(b.Tool("mtype", "::CARD.CTL"), Dos(rewritten));
			EXPECT_EQ(b.Tool("mdir", "-b -a ::"), "::/CARD.CTL\n::/FILLER\n");
		}
		EXPECT_EQ(b.Check(), "0\n");
	}
}

// A host directory that fills up: DOSBox takes the write and keeps none of
// it, and reports no failure.  The new file is read back before the
// control file is written, so the control file stays as it was.
TEST(DosBox, AFullHostDiskLosesNothing)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting a tmpfs needs root";
	TempDir e;
	std::string disk = e / "disk";
	mkdir(disk.c_str(), 0755);
	if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
		GTEST_SKIP() << "no tmpfs can be mounted here";
	e.Write("disk/CARDS/X.CTL", kCardFile);
	{
		// Filled to the last byte.
		std::ofstream filler(disk + "/FILLER", std::ios::binary);
		std::string block(512, 'F');
		while (filler.write(block.data(), (std::streamsize)block.size()))
			filler.flush();
	}
	DosBox box;
	int n = box.Add("DRVMOV.COM", "E:\\CARDS\\X.CRD A: C:");
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.Run({"mount e \"" + disk + "\""});
	RunResult r = box.Result(n);
	std::string text = ReadHostFile(disk + "/CARDS/X.CTL");
	bool stray = access((disk + "/CARDS/X.$$$").c_str(), F_OK) == 0 ||
	    access((disk + "/CARDS/x.$$$").c_str(), F_OK) == 0;
	umount2(disk.c_str(), MNT_DETACH);
	EXPECT_EQ(r.out, "\r\nCouldn't write file E:\\CARDS\\X.ctl\r\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(text, kCardFile);
	EXPECT_FALSE(stray);
}

// Runs of DRVFAULT.COM, one a line of failat (the calls it fails: one
// number, or two), each on a host folder with a longer text and on a
// floppy image with a shorter one, which DOSBox cannot cut there, so that
// the file is made again, and with a longer one, which a failure may leave
// to be cut back.  Each run must end with the control file reading as its
// old text or its new one, the errorlevel saying which, or (only where a
// second failure struck) with 255 and the new text whole in CARD.$$$;
// CARD.$$$, where it stays, holds part or all of the new text.  One failure
// that gives 255 leaves the old bytes exactly.  The control file is
// written in place, so it is never gone.  Returns, for each line, whether
// the runs ended as a clean run does, host and images.
std::vector<std::pair<bool, bool>> FaultRuns(const std::vector<std::string> &failat)
{
	std::vector<std::pair<bool, bool>> ended;
	const std::string shorter = Dos(Edit(kCard, {{5, "A_LONGER_ROM_NAME.ROM"}}), "");
	std::vector<Floppy::File> files;
	for (size_t n = 0; n < failat.size(); n++) {
		files.push_back({"RUNS/F" + std::to_string(n) + "/CARD.CTL", shorter, ""});
		files.push_back({"RUNS/L" + std::to_string(n) + "/CARD.CTL", kCardFile, ""});
	}
	Floppy a(files);
	DosBox box;
	struct Runs {
		int host, shorter, longer;	// on C:, and on A: with each text
	};
	std::vector<Runs> runs;
	for (size_t n = 0; n < failat.size(); n++) {
		int run = box.Add("DRVFAULT.COM", "CARD.CRD A: C:");
		box.c().Write(DosBox::Dir(run) + "/CARD.CTL", kCardFile);
		box.SetBeforeRun(run, "echo " + failat[n] + " >\\FAILAT.TXT");
		int images[2];
		for (int longer : {0, 1}) {
			images[longer] = box.Add("DRVFAULT.COM", "CARD.CRD A: C:",
			    std::string("RUNS\\") + (longer ? "L" : "F") + std::to_string(n), "A:");
			// Deleted first: DOSBox's images lose the clusters of a
			// file written over by a create.
			box.SetBeforeRun(images[longer], "if exist A:\\FAILAT.TXT del A:\\FAILAT.TXT\r\necho " +
			    failat[n] + " >A:\\FAILAT.TXT");
		}
		runs.push_back({run, images[0], images[1]});
	}
	box.c().Write("DRVFAULT.COM", ReadHostFile(DRVMOV_FAULT_PROGRAM));
	box.Run({a.Mount('a')});
	// What each run's directory holds, name by name, from one copy of
	// the image's and one reading of the host folder: mtools started for
	// each file takes longer than the runs.
	TempDir copy;
	a.Tool("mcopy", "-s ::RUNS '" + copy.path() + "'");
	const Files copied = copy.Entries();
	const Files host = box.c().Entries();
	auto below = [](const Files &tree, const std::string &dir) {
		Files left;
		for (auto it = tree.upper_bound(dir);
		     it != tree.end() && it->first.compare(0, dir.size(), dir) == 0; ++it)
			left[Upper(it->first.substr(dir.size()))] = it->second;
		return left;
	};
	for (size_t n = 0; n < failat.size(); n++) {
		bool clean[3];
		for (int on : {0, 1, 2}) {
			SCOPED_TRACE(std::string(on == 0 ? "on a host folder" : on == 1 ?
			    "on an image, a shorter text" : "on an image, a longer text") + ", failing " +
			    failat[n]);
			int run = on == 0 ? runs[n].host : on == 1 ? runs[n].shorter : runs[n].longer;
			RunResult r = box.Result(run);
			Files left = on ? below(copied, std::string("RUNS/") + (on == 2 ? "L" : "F") +
			    std::to_string(n) + "/") : below(host, DosBox::Dir(run) + "/");
			EXPECT_EQ(left.count("CARD.CTL"), 1u) << "the control file is gone";
			std::string text = left["CARD.CTL"];
			left.erase("CARD.CTL");
			for (auto &[name, bytes] : left) {
				EXPECT_EQ(name, "CARD.$$$");
				EXPECT_EQ(kRewritten.compare(0, bytes.size(), bytes), 0);
			}
			const std::string &old = on == 1 ? shorter : kCardFile;
			std::string reads = text.substr(0, text.find('\x1a'));
			bool second = failat[n].find(' ') != std::string::npos;
			if (second && r.status == 255 && reads != old && reads != kRewritten) {
				EXPECT_EQ(left["CARD.$$$"], kRewritten) << "reads as neither, and no whole copy";
			} else {
				ExpectTrueStatus(r, text, old, kRewritten, "CARD.ctl");
			}
			if (!second && r.status == 255) {
				EXPECT_EQ(text, old) << "the old text, but not its bytes";
			}
			clean[on] = r.status == 0 && left.empty();
		}
		ended.push_back({clean[0], clean[1] && clean[2]});
	}
	EXPECT_EQ(a.Check(), "0\n");
	return ended;
}

// Every call failed in turn, up to past the last call of a clean run.
TEST(DosBox, EveryFailedFileCallEndsOldOrNewWithATrueStatus)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	constexpr int kCalls = 30;
	std::vector<std::string> failat;
	for (int n = 1; n <= kCalls; n++)
		failat.push_back(std::to_string(n));
	std::vector<std::pair<bool, bool>> ended = FaultRuns(failat);
	int clean[2] = {};
	for (auto [host, image] : ended) {
		clean[0] = host ? clean[0] + 1 : 0;
		clean[1] = image ? clean[1] + 1 : 0;
	}
	// The last runs are past the clean run's last call.
	EXPECT_GE(clean[0], 10);
	EXPECT_GE(clean[1], 10);
	printf("DOS under %s: %d calls failed in turn on a host folder, %d on an image\n",
	    TheEmulator().name, kCalls - clean[0], kCalls - clean[1]);
}

// Every two calls failed, up to one past the last call of a clean run: the
// second strikes while the program handles the first (puts the old text
// back, removes the copy) or after.
TEST(DosBox, EveryTwoFailedFileCallsEndOldOrNewWithATrueStatus)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	constexpr int kCalls = 22;
	std::vector<std::string> failat;
	for (int first = 1; first < kCalls; first++)
		for (int second = first + 1; second <= kCalls; second++)
			failat.push_back(std::to_string(first) + " " + std::to_string(second));
	std::vector<std::pair<bool, bool>> ended = FaultRuns(failat);
	// The clean run's calls end before the last two: failing them changes
	// nothing.
	EXPECT_TRUE(ended.back().first && ended.back().second) << "a clean run makes more calls";
	printf("DOS under %s: %zu runs with two failed calls, on a host folder and on an image\n",
	    TheEmulator().name, failat.size());
}

// With too little memory for its data and stack, the program says so and
// ends at once, errorlevel 1, touching nothing; DOS goes on (the next
// program runs).  With enough, it runs.  LOADFIX takes the rest of the
// memory; in a DOSBox of its own, since a fault here could hang it.
TEST(DosBox, LittleMemoryStopsTheProgramAtOnce)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	DosBox box;
	const Emulator &emulator = TheEmulator();
	box.before.push_back("LOADFIX -" + std::to_string(emulator.little));
	int little = box.Add("DRVMOV.COM", "CARD.CRD A: C:");
	box.c().Write(DosBox::Dir(little) + "/CARD.CTL", kCardFile);
	int enough = box.Add("DRVMOV.COM", "CARD.CRD A: C:");
	box.c().Write(DosBox::Dir(enough) + "/CARD.CTL", kCardFile);
	box.SetBeforeRun(enough, "LOADFIX -f\r\nLOADFIX -" + std::to_string(emulator.enough));
	box.after.push_back("MEM > C:\\MEM.TXT");
	box.after.push_back("LOADFIX -f");
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.Run();
	RunResult r = box.Result(little);
	EXPECT_EQ(r.out, "Not enough memory for drvmov\r\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(box.Entries(little), (Files{{"CARD.CTL", kCardFile}}));
	// DOS went on; DOSBox-X has no MEM, and says so.
	EXPECT_NE(box.c().Read("MEM.TXT").find(emulator.mem ? "free" : "MEM"), std::string::npos)
	    << box.c().Read("MEM.TXT");
	r = box.Result(enough);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(box.Entries(enough), (Files{{"CARD.CTL", kRewritten}}));
}

// A floppy DOS may not write: an image mounted read-only, and a
// write-protected one, as the emulator takes an image file its user may not
// write.  The run gives a true status, 2, with nothing on the disk touched
// and no copy made.  DOSBox-X fails the copy's create with error 13h
// (write-protected) and raises no critical error, so the program's int 24h
// handler is never asked: one that answers Ignore ends the same.  (DOSBox
// 0.74's imgmount takes no -ro, and mounts no image it cannot write.)
TEST(DosBox, AReadOnlyImageIsNotWritten)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat"))
		GTEST_SKIP() << "needs mtools";
	if (!TheEmulator().readonlyimages)
		GTEST_SKIP() << TheEmulator().name << " mounts no image read-only";
	for (bool writeprotected : {false, true}) {
		SCOPED_TRACE(writeprotected ? "write-protected" : "mounted read-only");
		if (writeprotected && geteuid() != 0) {
			printf("a write-protected floppy needs root, to run the emulator as a user\n");
			continue;
		}
		Floppy a({{"CARD.CTL", kCardFile, ""}});
		std::string image = a.image();
		if (writeprotected) {
			ASSERT_EQ(chmod(image.c_str(), 0444), 0);
			ASSERT_EQ(chmod(image.substr(0, image.rfind('/')).c_str(), 0755), 0);
		}
		DosBox box;
		int n = box.Add("DRVMOV.COM", "CARD.CRD A: C:", "", "A:");
		box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
		box.Run({a.Mount('a') + (writeprotected ? "" : " -ro")}, writeprotected);
		RunResult r = box.Result(n);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "\r\nCouldn't create file CARD.ctl\r\n");
		EXPECT_EQ(a.Tool("mdir", "-b ::"), "::/CARD.CTL\n");
		EXPECT_EQ(a.Tool("mtype", "::CARD.CTL"), kCardFile);
		EXPECT_EQ(a.Check(), "0\n");
	}
}

// FAT32 on a hard disk image behind a partition table, at clusters of 512
// bytes, 4 KiB and 32 KiB (the disk as large as FAT32 needs for each): a
// longer and a shorter text are rewritten where they stand, nothing is
// left beside them, and the file system is whole.  (DOSBox 0.74 mounts no
// FAT32 image.)
TEST(DosBox, CardsOnFat32AreRewrittenAtEachClusterSize)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (!TheEmulator().dos71)
		GTEST_SKIP() << TheEmulator().name << " mounts no FAT32 image";
	if (Missing("mmd") || Missing("mkfs.fat"))
		GTEST_SKIP() << "needs mtools and mkfs.fat (dosfstools)";
	const std::string shorter = Dos(Edit(kCard, {{5, "A_LONGER_ROM_NAME.ROM"}}), "");
	for (auto [sectors, cylinders] : {std::pair{1, 130}, {8, 540}, {64, 4200}}) {
		SCOPED_TRACE(std::to_string(sectors * 512) + "-byte clusters");
		TempDir disk;
		// The partition from the second track to the end, 63 sectors a
		// track and 16 heads, typed FAT32 (LBA).
		uint32_t first = 63, count = 63 * 16 * (uint32_t)cylinders - first;
		std::string mbr(512, '\0');
		const unsigned char entry[8] = {0x80, 1, 1, 0, 0x0c, 15, 0xff, 0xff};
		memcpy(&mbr[446], entry, 8);
		memcpy(&mbr[454], &first, 4);
		memcpy(&mbr[458], &count, 4);
		mbr[510] = 0x55;
		mbr[511] = (char)0xaa;
		disk.Write("DISK.IMG", mbr);
		std::string image = disk / "DISK.IMG", at = "'" + image + "@@32256' ";
		ASSERT_EQ(truncate(image.c_str(), (off_t)(first + count) * 512), 0);
		Shell("mkfs.fat -F 32 -S 512 -h 63 --offset 63 -s " + std::to_string(sectors) + " '" +
		    image + "' >/dev/null");
		disk.Write("LONG", kCardFile);
		disk.Write("SHORT", shorter);
		Shell("mmd -i " + at + "::CARDS && mcopy -i " + at + "'" + (disk / "LONG") +
		    "' ::CARDS/LONG.CTL && mcopy -i " + at + "'" + (disk / "SHORT") + "' ::CARDS/SHORT.CTL");
		DosBox box;
		box.dos = {"ver=7.1"};
		int longer = box.Add("DRVMOV.COM", "LONG.CRD A: C:", "CARDS", "D:");
		int shorten = box.Add("DRVMOV.COM", "SHORT.CRD A: C:", "CARDS", "D:");
		box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
		box.Run({"imgmount d \"" + image + "\" -size 512,63,16," + std::to_string(cylinders) +
		    " -t hdd"});
		for (int n : {longer, shorten}) {
			RunResult r = box.Result(n);
			EXPECT_EQ(r.status, 0) << r.out;
			EXPECT_EQ(r.out, "");
		}
		EXPECT_EQ(Shell("mtype -i " + at + "::CARDS/LONG.CTL"),
		    Dos(Edit(kReplaced, {{5, "LONG.ROM"}})));
		EXPECT_EQ(Shell("mtype -i " + at + "::CARDS/SHORT.CTL"),
		    Dos(Edit(kReplaced, {{5, "SHORT.ROM"}})));
		EXPECT_EQ(Shell("mdir -b -i " + at + "::CARDS"), "::/CARDS/LONG.CTL\n::/CARDS/SHORT.CTL\n");
		if (geteuid() == 0) {
			std::string loop = Output("losetup -f --show -o 32256 '" + image + "' 2>/dev/null");
			if (!loop.empty()) {
				loop.pop_back();
				EXPECT_EQ(Output("fsck.fat -n " + loop + " >/dev/null 2>&1; echo $?"), "0\n");
				(void)system(("losetup -d " + loop).c_str());
			}
		}
	}
}

// DOS 7.1 with long names on, a card whose control file has a long name
// on a floppy image, the program giving its short alias: the file is
// written where it stands, a longer text and a shorter one, so that its
// long name stays, and the copy beside it, made by an 8.3 call, is gone.
// (DOSBox 0.74 has no long names.)
TEST(DosBox, ALongNameOnAnImageStays)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (!TheEmulator().dos71)
		GTEST_SKIP() << TheEmulator().name << " has no long names";
	if (Missing("mformat"))
		GTEST_SKIP() << "needs mtools";
	const std::string shorter = Dos(Edit(kCard, {{5, "A_LONGER_ROM_NAME.ROM"}}), "");
	Floppy a({{"LONG/LongCardName.ctl", kCardFile, ""}, {"SHORT/LongCardName.ctl", shorter, ""}});
	DosBox box;
	box.dos = {"ver=7.1", "lfn=true"};
	int longer = box.Add("DRVMOV.COM", "LONGCA~1.CRD A: C:", "LONG", "A:");
	int shorten = box.Add("DRVMOV.COM", "LONGCA~1.CRD A: C:", "SHORT", "A:");
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.Run({a.Mount('a')});
	for (auto [n, dir] : {std::pair{longer, "LONG"}, {shorten, "SHORT"}}) {
		SCOPED_TRACE(dir);
		RunResult r = box.Result(n);
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(a.Tool("mdir", std::string("-b ::") + dir), std::string("::/") + dir +
		    "/LongCardName.ctl\n");
		EXPECT_EQ(a.Tool("mtype", std::string("::") + dir + "/LongCardName.ctl"),
		    Dos(Edit(kReplaced, {{5, "LONGCA~1.ROM"}})));
	}
	EXPECT_EQ(a.Check(), "0\n");
}

// A host file without write permission, under DOSBox 0.74, shows no
// read-only attribute in DOS: the emulator run by root rewrites it (its
// mode stays), and run by a user who may not write it, the run gives 2 and
// leaves it as it was.  DOSBox-X shows it read-only, so the run gives 2
// for root too.  A file the user may write is rewritten by both.
TEST(DosBox, AHostFilesPermissionIsTheEmulatorsUsers)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to run the emulator as root and as a user";
	for (bool asuser : {false, true}) {
		SCOPED_TRACE(asuser ? "run by a user" : "run by root");
		DosBox box;
		int locked = box.Add("DRVMOV.COM", "CARD.CRD A: C:");
		int open = box.Add("DRVMOV.COM", "CARD.CRD A: C:");
		for (int n : {locked, open})
			box.c().Write(DosBox::Dir(n) + "/CARD.CTL", kCardFile);
		std::string file = box.c() / (DosBox::Dir(locked) + "/CARD.CTL");
		ASSERT_EQ(chmod(file.c_str(), 0444), 0);
		box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
		box.Run({}, asuser);
		RunResult r = box.Result(locked);
		bool refused = asuser || TheEmulator().hostreadonly;
		EXPECT_EQ(r.status, refused ? 2 : 0);
		EXPECT_EQ(r.out, refused ? "\r\nCouldn't create file CARD.ctl\r\n" : "");
		EXPECT_EQ(box.Entries(locked), (Files{{"CARD.CTL", refused ? kCardFile : kRewritten}}));
		struct stat st;
		ASSERT_EQ(stat(file.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0444u);
		r = box.Result(open);
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(box.Entries(open), (Files{{"CARD.CTL", kRewritten}}));
	}
}

// A DOSBox host folder maps each host name to a DOS one (LONGCARDNAME.ctl
// is LONGCA~1.CTL) and back, and keeps none of what a host file is through
// a delete and a create.  The control file is written where it stands, so
// it keeps its name, mode, owner, extended attributes and links; where two
// host names share a DOS name, the one DOSBox opens is rewritten and the
// other is left as it was.  So for the emulator run by root, and by the
// user whose files they are.
TEST(DosBox, AHostFileKeepsWhatItIs)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	for (bool asuser : {false, true}) {
		SCOPED_TRACE(asuser ? "run by a user" : "run by root");
		if (asuser && geteuid() != 0) {
			printf("the host folder's files as a user's needs root, to run the emulator so\n");
			continue;
		}
		TempDir e;
		const std::string shorter = Dos(Edit(kCard, {{5, "A_LONGER_ROM_NAME.ROM"}}), "");
		e.Write("LONG/LONGCARDNAME.ctl", kCardFile);
		e.Write("SPACE/card one.ctl", shorter);
		e.Write("META/CARD.ctl", kCardFile);
		e.Write("META/SHORT.ctl", shorter);
		e.Write("LINK/TARGET/real.ctl", kCardFile);
		e.Write("HARD/CARD.ctl", shorter);
		e.Write("CASE/card1.ctl", kCardFile);
		e.Write("CASE/CARD1.CTL", kCardFile);
		e.Write("ALIAS/LONGCARDNAME1.ctl", kCardFile);
		e.Write("ALIAS/LONGCARDNAME2.ctl", kCardFile);
		for (const char *name : {"META/CARD.ctl", "META/SHORT.ctl"}) {
			std::string path = e / name;
			ASSERT_EQ(chmod(path.c_str(), 0600), 0);
			ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
			ASSERT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0) << "user xattrs";
		}
		ASSERT_EQ(symlink("TARGET/real.ctl", (e / "LINK/CARD.ctl").c_str()), 0);
		ASSERT_EQ(link((e / "HARD/CARD.ctl").c_str(), (e / "HARD/SAME.ctl").c_str()), 0);

		if (asuser)
			e.GiveAway();
		DosBox box;
		std::vector<int> runs;
		for (const char *card : {"LONG\\LONGCA~1.CRD", "SPACE\\CARDON~1.CRD", "META\\CARD.CRD",
		    "META\\SHORT.CRD", "LINK\\CARD.CRD", "HARD\\CARD.CRD", "CASE\\CARD1.CRD",
		    "ALIAS\\LONGCA~1.CRD"})
			runs.push_back(box.Add("DRVMOV.COM", std::string(card) + " A: C:", "", "E:"));
		box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
		box.Run({"mount e \"" + e.path() + "\""}, asuser);
		for (int n : runs) {
			SCOPED_TRACE("run " + std::to_string(n));
			EXPECT_EQ(box.Result(n).out, "");
			EXPECT_EQ(box.Result(n).status, 0);
		}
		auto rom = [](const char *name) {
			return Dos(Edit(kReplaced, {{5, name}}));
		};
		Files after = e.Entries();
		// Which of two host names sharing a DOS name DOSBox opens is its own.
		for (auto [first, second] : {std::pair{"CASE/card1.ctl", "CASE/CARD1.CTL"},
		    {"ALIAS/LONGCARDNAME1.ctl", "ALIAS/LONGCARDNAME2.ctl"}}) {
			std::string want = std::string(first).rfind("CASE", 0) == 0 ? rom("CASE\\CARD1.ROM") :
			    rom("ALIAS\\LONGCA~1.ROM");
			EXPECT_EQ(std::set<std::string>({after[first], after[second]}),
			    std::set<std::string>({want, kCardFile})) << first;
			after.erase(first);
			after.erase(second);
		}
		EXPECT_EQ(after, (Files{{"LONG/", ""}, {"LONG/LONGCARDNAME.ctl", rom("LONG\\LONGCA~1.ROM")},
		    {"SPACE/", ""}, {"SPACE/card one.ctl", rom("SPACE\\CARDON~1.ROM")},
		    {"META/", ""}, {"META/CARD.ctl", rom("META\\CARD.ROM")}, {"META/SHORT.ctl", rom("META\\SHORT.ROM")},
		    {"LINK/", ""}, {"LINK/CARD.ctl@", "TARGET/real.ctl"}, {"LINK/TARGET/", ""},
		    {"LINK/TARGET/real.ctl", rom("LINK\\CARD.ROM")},
		    {"HARD/", ""}, {"HARD/CARD.ctl", rom("HARD\\CARD.ROM")},
		    {"HARD/SAME.ctl", rom("HARD\\CARD.ROM")},
		    {"CASE/", ""}, {"ALIAS/", ""}}));
		for (const char *name : {"META/CARD.ctl", "META/SHORT.ctl"}) {
			SCOPED_TRACE(name);
			struct stat st;
			ASSERT_EQ(lstat((e / name).c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 07777, 0600u);
			EXPECT_EQ(st.st_uid, 65534u);
			EXPECT_EQ(st.st_gid, 65534u);
			char note[8] = {};
			EXPECT_EQ(getxattr((e / name).c_str(), "user.note", note, sizeof note), 4);
			EXPECT_STREQ(note, "kept");
		}
		struct stat hard;
		ASSERT_EQ(stat((e / "HARD/CARD.ctl").c_str(), &hard), 0);
		EXPECT_EQ(hard.st_nlink, 2u);
	}
}

// Hidden and system set by DOS (int 21h 4301h, as ATTRIB sets them) on a
// host file, then a longer and a shorter text, then the attributes read
// back (4300h): DOSBox-X keeps a host file's attributes in a file of its
// own beside it (.DBLOCALFILE_ATR_ and the name), and as the control file
// is written where it stands they stay; its writes set no archive
// attribute.  DOSBox 0.74 only pretends to set them, and shows each host
// file with the archive attribute alone.
TEST(DosBox, AttributesSetByDosOnAHostFileStay)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	// SETATTR.COM sets CARD.CTL's attributes to hidden and system;
	// GETATTR.COM writes the word 4300h gives, and the carry flag.
	static const char setcode[] = "\xb8\x01\x43\xb9\x06\x00\xba\x30\x01\xcd\x21\xb8\x00\x4c"
	    "\xcd\x21";
	static const char getcode[] = "\xb8\x00\x43\xba\x30\x01\xcd\x21\x89\x0e\x40\x01\x9f\x88"
	    "\x26\x42\x01\xb4\x40\xbb\x01\x00\xb9\x03\x00\xba\x40\x01\xcd\x21\xb8\x00\x4c\xcd"
	    "\x21";
	const std::string name("CARD.CTL\0", 9);
	std::string set(setcode, sizeof setcode - 1), get(getcode, sizeof getcode - 1);
	set.resize(0x30, '\0');
	get.resize(0x30, '\0');
	set += name;
	get += name;
	get.resize(0x43, '\0');
	const std::string shorter = Dos(Edit(kCard, {{5, "A_LONGER_ROM_NAME.ROM"}}), "");
	TempDir e;
	e.Write("LONGER/CARD.CTL", kCardFile);
	e.Write("SHORTER/CARD.CTL", shorter);
	DosBox box;
	std::vector<std::pair<std::string, int>> runs;
	for (const char *dir : {"LONGER", "SHORTER"}) {
		box.Add("SETATTR.COM", "", dir, "E:");
		runs.push_back({dir, box.Add("DRVMOV.COM", "CARD.CRD A: C:", dir, "E:")});
		box.Add("GETATTR.COM", "", dir, "E:");
	}
	box.c().Write("SETATTR.COM", set);
	box.c().Write("GETATTR.COM", get);
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.Run({"mount e \"" + e.path() + "\""});
	bool kept = TheEmulator().hostattributes;
	Files after;
	for (auto &[dir, n] : runs) {
		SCOPED_TRACE(dir);
		RunResult r = box.Result(n);
		EXPECT_EQ(r.status, 0) << r.out;
		// Hidden and system, the write setting no archive attribute
		// (as on DOSBox-X's images); or archive alone; the carry clear.
		EXPECT_EQ(box.Result(n + 1).out.substr(0, 2), kept ? std::string("\x06\x00", 2) :
		    std::string("\x20\x00", 2));
		EXPECT_EQ(box.Result(n + 1).out[2] & 1, 0);
		after[dir + "/"] = "";
		after[dir + "/CARD.CTL"] = Dos(Edit(kReplaced, {{5, "CARD.ROM"}}));
		if (kept)
			after[dir + "/.DBLOCALFILE_ATR_CARD.CTL"] = e.Read(dir + "/.DBLOCALFILE_ATR_CARD.CTL");
	}
	EXPECT_EQ(e.Entries(), after);
}

namespace {

// blocklog serving image as fuse/disk, which DOSBox mounts as an image and
// writes sector by sector, in order, with no cache of its own: every write
// of the run is in log, in the order it reached the disk.
class Recorder {
public:
	Recorder(const std::string &image, const std::string &log, const std::string &fuse)
	    : fuse_(fuse)
	{
		mkdir(fuse.c_str(), 0700);
		pid_ = fork();
		if (pid_ == 0) {
			execl(DRVMOV_BLOCKLOG, "blocklog", image.c_str(), log.c_str(), fuse.c_str(),
			    (char *)nullptr);
			_exit(127);
		}
		for (int i = 0; i < 500 && access(disk().c_str(), F_OK) != 0; i++) {
			if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
				pid_ = -1;
				return;
			}
			usleep(10000);
		}
	}
	~Recorder()
	{
		if (pid_ <= 0)
			return;
		(void)system(("fusermount3 -u '" + fuse_ + "'").c_str());
		waitpid(pid_, nullptr, 0);
	}
	bool serving() const { return pid_ > 0 && access(disk().c_str(), F_OK) == 0; }
	std::string disk() const { return fuse_ + "/disk"; }

private:
	std::string fuse_;
	pid_t pid_ = -1;
};

struct SectorWrite {
	uint64_t offset;
	std::string data;
};

std::vector<SectorWrite> WritesIn(const std::string &log)
{
	std::vector<SectorWrite> writes;
	std::ifstream in(log, std::ios::binary);
	for (Record r; in.read(reinterpret_cast<char *>(&r), sizeof r);) {
		std::string bytes(r.length, '\0');
		in.read(bytes.data(), (std::streamsize)r.length);
		if (r.kind == kWrite)
			writes.push_back({r.offset, bytes});
	}
	return writes;
}

// A FAT disk for the power cuts: a floppy, or a FAT16 hard disk of 16 MiB
// with 2 KiB clusters behind a partition table, as DOSBox mounts one.
struct CutDisk {
	const char *name;
	char drive;
	bool hard;
};

// What a state of the disk holds of one card, as the docs name it, and
// whether that is a state the docs give: the card reads as its old text or
// its new one, or its new text stands whole in CARD.$$$.
struct CardState {
	std::string name;
	bool fine;
};

CardState StateOf(const Floppy &disk, const std::string &dir, const std::string &old,
    const std::string &now)
{
	int status;
	std::string ctl = Output("mtype -i '" + disk.image() + "' ::" + dir + "/CARD.CTL 2>/dev/null",
	    &status);
	bool there = status == 0;
	std::string copy = Output("mtype -i '" + disk.image() + "' '::" + dir + "/CARD.$$$' 2>/dev/null",
	    &status);
	bool copied = status == 0;
	std::string reads = ctl.substr(0, ctl.find('\x1a'));
	std::string kind = !there ? "gone" : ctl == old ? "old" : ctl == now ? "new" :
	    reads == old.substr(0, old.find('\x1a')) ? "old, Ctrl-Z after" :
	    reads == now ? "new, Ctrl-Z after" : "neither";
	bool fine = kind != "gone" && kind != "neither";
	if (!copied)
		return {kind, fine};
	std::string name = kind + (copy == now ? ", the new text whole in CARD.$$$" :
	    ", part of the new text in CARD.$$$");
	if (fine || copy != now)
		return {name, fine};
	// The copy put in its place, as the docs say for a DOSBox image, on a
	// scratch copy of the disk.
	TempDir scratch;
	std::string image = scratch / "disk", card = "::" + dir + "/CARD.CTL";
	bool recovered = system(("cp '" + disk.image() + "' '" + image + "'").c_str()) == 0 &&
	    (!there || system(("mdel -i '" + image + "' " + card).c_str()) == 0) &&
	    system(("mren -i '" + image + "' '::" + dir + "/CARD.$$$' " + card).c_str()) == 0 &&
	    Output("mtype -i '" + image + "' " + card) == now;
	return {name, recovered};
}

} // namespace

// Power cuts on DOS, sector by sector.  drvmov.com rewrites a longer and a
// shorter text (the one DOSBox's images cannot cut, so that it is made
// again) on a floppy and on a FAT16 hard disk, each served by blocklog;
// then the disk is rebuilt after every prefix of the writes, and within
// each write of several sectors after each of its sectors, and every state
// is read with mtools and checked with fsck.vfat -n.  Each card reads as
// its old text or its new one, or the new one stands whole in CARD.$$$,
// which the docs' recovery puts in its place; no other file changes.
TEST(DosBox, APowerCutLeavesEachCardOldNewOrWholeInItsCopy)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	if (Missing("mformat") || Missing("fsck.vfat"))
		GTEST_SKIP() << "needs mtools and fsck.vfat (dosfstools)";
	if (!*DRVMOV_BLOCKLOG)
		GTEST_SKIP() << "needs libfuse3 (libfuse3-dev) when the tests are configured, to build "
				"blocklog";
	if (Missing("fusermount3") || access("/dev/fuse", R_OK | W_OK) != 0)
		GTEST_SKIP() << "needs FUSE: /dev/fuse and fusermount3 (fuse3)";
	const std::string shorter = Dos(Edit(kCard, {{5, "A_LONGER_ROM_NAME.ROM"}}), "");
	const std::string kept(5000, 'k');
	const CutDisk disks[] = {{"a floppy", 'a', false}, {"a FAT16 hard disk", 'd', true}};
	struct Served {
		TempDir work;
		std::unique_ptr<Floppy> part;	// the file system, for mtools
		std::unique_ptr<Recorder> recorder;
		uint64_t offset = 0;	// of the file system on the disk
		std::string start;	// its bytes before the run
	} served[2];
	DosBox box;
	std::vector<std::string> mounts;
	for (size_t d = 0; d < 2; d++) {
		const CutDisk &disk = disks[d];
		Served &s = served[d];
		std::vector<Floppy::File> files = {{"LONGER/CARD.CTL", kCardFile, ""},
		    {"SHORTER/CARD.CTL", shorter, ""}, {"KEEP.TXT", kept, ""},
		    {"LONGER/OTHER.TXT", "other", ""}};
		s.part = std::make_unique<Floppy>(files, false, disk.hard ? kHardDiskSectors : 0);
		std::string image = s.work / "disk";
		if (disk.hard) {
			s.work.Write("disk", WithPartitionTable(ReadHostFile(s.part->image())));
			s.offset = kPartition;
		} else {
			s.work.Write("disk", ReadHostFile(s.part->image()));
		}
		s.start = ReadHostFile(s.part->image());
		s.recorder = std::make_unique<Recorder>(image, s.work / "log", s.work / "fuse");
		ASSERT_TRUE(s.recorder->serving()) << "blocklog could not mount its FUSE file system here";
		mounts.push_back(disk.hard ? MountHardDisk(disk.drive, s.recorder->disk()) :
		    std::string("imgmount ") + disk.drive + " \"" + s.recorder->disk() + "\" -t floppy");
	}
	std::vector<int> runs;
	for (auto &disk : disks)
		for (const char *dir : {"LONGER", "SHORTER"})
			runs.push_back(box.Add("DRVMOV.COM", "CARD.CRD A: C:", dir,
			    std::string(1, (char)toupper(disk.drive)) + ":"));
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.Run(mounts);
	for (int n : runs) {
		EXPECT_EQ(box.Result(n).out, "");
		EXPECT_EQ(box.Result(n).status, 0);
	}
	const std::string longer = kRewritten;
	const std::string now[] = {longer, Dos(Edit(kReplaced, {{5, "CARD.ROM"}}))};
	for (size_t d = 0; d < 2; d++) {
		Served &s = served[d];
		s.recorder.reset();
		std::vector<SectorWrite> writes = WritesIn(s.work / "log");
		// The states, each from the one before: the file system as it
		// stood before the run, then one write more each time.
		s.part->Restore(s.start);
		std::map<std::string, long> kinds;
		long states = 0, lost = 0, faults = 0;
		std::set<std::string> findings;
		auto check = [&](const std::string &where, bool last) {
			states++;
			std::string sorts;
			bool fault = false;
			for (size_t c = 0; c < 2; c++) {
				std::string dir = c == 0 ? "LONGER" : "SHORTER";
				std::string old = c == 0 ? kCardFile : shorter;
				CardState state = StateOf(*s.part, dir, old, now[c]);
				if (!state.fine || (last && state.name != "new")) {
					ADD_FAILURE() << disks[d].name << ", " << where << ": " << dir << " " <<
					    state.name;
					fault = true;
				}
				kinds[dir + ": " + state.name]++;
			}
			if (s.part->Tool("mtype", "::KEEP.TXT") != kept ||
			    s.part->Tool("mtype", "::LONGER/OTHER.TXT") != "other") {
				ADD_FAILURE() << disks[d].name << ", " << where << ": another file changed";
				fault = true;
			}
			if (s.part->Check() != "0\n") {
				lost++;
				findings.insert(s.part->Findings());
				if (last)
					ADD_FAILURE() << disks[d].name << ": the file system is not whole at the end";
			}
			faults += fault;
		};
		for (size_t w = 0; w <= writes.size(); w++) {
			check("after " + std::to_string(w) + " writes", w == writes.size());
			if (w == writes.size())
				break;
			const SectorWrite &write = writes[w];
			ASSERT_GE(write.offset, s.offset) << "a write to the partition table";
			uint64_t at = write.offset - s.offset;
			for (uint64_t torn = kSector; torn < write.data.size(); torn += kSector) {
				std::string before = s.part->ReadAt(at, torn);
				s.part->WriteAt(at, write.data.substr(0, torn));
				check("write " + std::to_string(w + 1) + " torn after " +
				    std::to_string(torn / kSector) + " sectors", false);
				s.part->WriteAt(at, before);
			}
			s.part->WriteAt(at, write.data);
		}
		printf("DOS under %s, %s: %zu writes, %ld states, %ld with lost clusters or other marks of "
		       "a cut for fsck.vfat, %ld faults;", TheEmulator().name, disks[d].name, writes.size(),
		    states, lost, faults);
		for (auto &[kind, count] : kinds)
			printf(" %s %ld;", kind.c_str(), count);
		printf("\n");
		for (auto &f : findings)
			printf("fsck.vfat -n on %s under %s: %s\n", disks[d].name, TheEmulator().name,
			    f.c_str());
	}
}

// A DOSBox with what the DOS zip puts in BIN on the PATH (its C:\\), and
// run n's directory holding the files of library.
void InstallRetarget(DosBox &box, int n, const Files &library)
{
	box.before.push_back("set PATH=Z:\\;C:\\");
	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.c().Write("RETDIFF.COM", ReadHostFile(DRVMOV_RETDIFF));
	box.c().Write("RETARGET.BAT", ReadHostFile(DRVMOV_LIBRARY_DIR "/RETARGET.BAT"));
	for (auto &[name, bytes] : library)
		box.c().Write(DosBox::Dir(n) + "/" + name, bytes);
}

// A name as a batch file must spell it: a % doubled.
std::string ForBatch(const std::string &name)
{
	std::string spelled;
	for (char c : name)
		spelled += c == '%' ? "%%" : std::string(1, c);
	return spelled;
}

// The README's line for RETARGET.BAT's run (0), its preview (1) or its
// undo (2), with args for its A: C:.
std::string ReadmeLine(size_t which, const std::string &args = "A: C:")
{
	std::vector<std::string> blocks = LibraryBlocks("bat");
	EXPECT_EQ(blocks.size(), 6u) << "RETARGET.CMD's run, preview and undo, and RETARGET.BAT's";
	if (blocks.size() != 6u)
		return "";
	std::string line = blocks[3 + which].substr(0, blocks[3 + which].find('\n'));
	if (size_t at = line.find("A: C:"); at != std::string::npos)
		line.replace(at, 5, args);
	return line;
}

// What RETARGET.BAT does to each directory's cards, in a directory of
// cards: the README's line where the shell has for (DOSBox-X's), else a
// call a card, as the README says for DOSBox's shell.
std::string RetargetCalls(const std::vector<std::string> &cards, const std::string &args,
    const std::string &how = "/CARD")
{
	if (TheEmulator().hasfor)
		return "call " + ReadmeLine(how == "/CARD" ? 0 : how == "/PEEK" ? 1 : 2, args) + "\r\n";
	std::string calls;
	for (auto &card : cards)
		calls += "call RETARGET.BAT " + how + " " + ForBatch(card) + (args.empty() ? "" : " " + args) +
		    "\r\n";
	return calls;
}

// RETARGET.BAT, as the DOS zip has it, in two directories of cards: each
// control file ends as a run by hand leaves it, and each directory keeps a
// journal of its own.  DOSBox sends a called batch file's output to the
// screen whatever it is redirected to, so only the files are compared.
TEST(DosBox, RetargetBatRetargetsCardsAsByHand)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	// A DOS name may hold % and &, which a batch file must not take for a
	// variable or a command.
	const Files library = {{"CARD1.CRD", "card"}, {"CARD1.CTL", kCardFile}, {"LOST.CRD", "card"},
	    {"BAD.CRD", "card"}, {"BAD.CTL", "one line"}, {"A%B.CRD", "card"}, {"A%B.CTL", kCardFile},
	    {"X&Y.CRD", "card"}, {"X&Y.CTL", kCardFile}, {"SUB/CARD3.CRD", "card"},
	    {"SUB/CARD3.CTL", kCardFile}};
	const char *cards[] = {"CARD1.CRD", "LOST.CRD", "BAD.CRD", "A%B.CRD", "X&Y.CRD",
	    "SUB\\CARD3.CRD"};
	DosBox box;
	int lib = box.Add("LIB.BAT", "");
	InstallRetarget(box, lib, library);
	std::vector<int> hand;
	for (const char *card : cards) {
		// In the card's directory, as RETARGET.BAT runs it.
		std::string named = card, cwd;
		if (named.find('\\') != std::string::npos) {
			cwd = named.substr(0, named.find('\\'));
			named = named.substr(named.find('\\') + 1);
		}
		int n = box.Add("DRVMOV.COM", ForBatch(named) + " A: C:", cwd);
		for (auto &[name, bytes] : library)
			box.c().Write(DosBox::Dir(n) + "/" + name, bytes);
		hand.push_back(n);
	}
	// The errorlevel each directory's run ends with.
	box.c().Write("LIB.BAT", "@echo off\r\n" + RetargetCalls({"CARD1.CRD", "LOST.CRD", "BAD.CRD",
	    "A%B.CRD", "X&Y.CRD"}, "A: C:") + "call C:\\LEVEL.BAT C:\\OUT\\LIB.RC\r\ncd SUB\r\n" +
	    RetargetCalls({"CARD3.CRD"}, "A: C:") + "call C:\\LEVEL.BAT C:\\OUT\\SUB.RC\r\n"
	    "cd ..\r\necho done > C:\\DONE.TXT\r\n");
	box.Run();
	EXPECT_EQ(box.c().Read("DONE.TXT"), "done\r\n") << "the batch file went on to its end";
	// One run by hand a card, each on its own copy of the library: each
	// changes its card's control file only.
	Files byhand = InUpperCase(library);
	for (size_t i = 0; i < hand.size(); i++) {
		std::string ctl = std::string(cards[i]);
		std::replace(ctl.begin(), ctl.end(), '\\', '/');
		ctl = ctl.substr(0, ctl.size() - 3) + "CTL";
		Files entries = box.Entries(hand[i]);
		if (byhand.count(ctl))
			byhand[ctl] = entries[ctl];
	}
	byhand["SUB/"] = "";
	// Each directory's journal: the arguments, every control file's old
	// bytes, and each card done under its name, with its new bytes.
	for (const char *dir : {"", "SUB/"}) {
		std::string jnl = std::string(dir) + "RETARGET.JNL/";
		byhand[jnl] = "";
		byhand[jnl + "ARGS.BAT"] = "set RETARGS=A:,C:\r\n";
	}
	byhand["RETARGET.JNL/CARD1.CTL"] = kCardFile;
	byhand["RETARGET.JNL/BAD.CTL"] = "one line";
	// 0.74 leaves a card whose name its SET cannot hold, and says so.
	if (!TheEmulator().setkeepspercent)
		byhand["A%B.CTL"] = kCardFile;
	for (const char *odd : {"A%B", "X&Y"}) {
		byhand[std::string("RETARGET.JNL/") + odd + ".CTL"] = kCardFile;
		if (byhand[std::string(odd) + ".CTL"] != kCardFile)
			byhand[std::string("RETARGET.JNL/") + odd + ".CRD"] = byhand[std::string(odd) + ".CTL"];
	}
	byhand["SUB/RETARGET.JNL/CARD3.CTL"] = kCardFile;
	byhand["RETARGET.JNL/CARD1.CRD"] = byhand["CARD1.CTL"];
	byhand["SUB/RETARGET.JNL/CARD3.CRD"] = byhand["SUB/CARD3.CTL"];
	EXPECT_EQ(box.Entries(lib), byhand);
	if (TheEmulator().hasfor) {
		EXPECT_EQ(atoi(box.c().Read("OUT/LIB.RC").c_str()), 1) << "LOST and BAD failed";
		EXPECT_EQ(atoi(box.c().Read("OUT/SUB.RC").c_str()), 0);
	}
	EXPECT_EQ(byhand["CARD1.CTL"], Dos(Edit(kReplaced, {{5, "CARD1.ROM"}})));
	if (TheEmulator().setkeepspercent) {
		EXPECT_EQ(byhand["A%B.CTL"], Dos(Edit(kReplaced, {{5, "A%B.ROM"}})));
	}
	EXPECT_EQ(byhand["SUB/CARD3.CTL"], Dos(Edit(kReplaced, {{5, "CARD3.ROM"}})));
}

// The same command again, after a fix and after a stop before a card's
// mark: only the cards not yet done run, so prefix mode prefixes no card
// twice; other arguments start afresh.
TEST(DosBox, RetargetBatRunAgainDoesOnlyTheCardsNotDone)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	DosBox box;
	int lib = box.Add("LIB.BAT", "");
	InstallRetarget(box, lib, {{"CARD1.CRD", "card"}, {"CARD1.CTL", kCardFile},
	    {"CARD2.CRD", "card"}, {"CARD2.CTL", "one line"}});	// fixed after the first run
	box.c().Write("GOOD.CTL", kCardFile);
	auto run = [](const char *args) { return RetargetCalls({"CARD1.CRD", "CARD2.CRD"}, args); };
	// CARD1's mark gone, as a Ctrl-C between drvmov and the mark leaves it.
	box.c().Write("LIB.BAT", "@echo off\r\n" + run("D:") + "del RETARGET.JNL\\CARD1.CRD\r\n"
	    "copy C:\\GOOD.CTL CARD2.CTL\r\n" +
	    run("D:") + run("D:") + "call RETARGET.BAT /CARD CARD1.CRD E:\r\n"
	    "echo done > C:\\DONE.TXT\r\n");
	box.Run();
	EXPECT_EQ(box.c().Read("DONE.TXT"), "done\r\n") << "the batch file went on to its end";
	// Every path line prefixed, the ROM line the card's own.
	auto prefixed = [](Lines lines, const std::string &prefix, const std::string &rom) {
		for (size_t i = 0; i < 14; i++)
			lines[i] = i == 5 ? rom : prefix + lines[i];
		return lines;
	};
	const Lines once = prefixed(kCard, "D:", "CARD1.ROM");
	Files entries = box.Entries(lib);
	// The line end after line 18 is kept as part of it.
	EXPECT_EQ(entries["CARD1.CTL"], Dos(Edit(prefixed(once, "E:", "CARD1.ROM"),
	    {{18, kCard[18] + "\r\n"}}))) << "D: once, then E:";
	EXPECT_EQ(entries["CARD2.CTL"], Dos(prefixed(kCard, "D:", "CARD2.ROM")))
	    << "D: once, after the fix";
	EXPECT_EQ(entries["RETARGET.JNL/ARGS.BAT"], "set RETARGS=E:,\r\n");
	EXPECT_EQ(entries["RETARGET.JNL/CARD1.CTL"], Dos(once)) << "its bytes as the E: run began";
	EXPECT_EQ(entries["RETARGET.JNL/CARD1.CRD"], entries["CARD1.CTL"]);
	EXPECT_EQ(entries.count("RETARGET.JNL/REDO/CARD1.CTL"), 0u);
	EXPECT_EQ(entries.count("RETARGET.JNL/CARD2.CRD"), 0u) << "the D: run's mark, gone";
}

// The preview, a card at a time and (where the shell has for) over the
// directory: each card shows what a run by hand would change, or fails as
// it would fail, and nothing in the directory changes; without a scratch
// directory of a whole path in TEMP nothing is previewed.  Where a shell
// of its own (command /c) can catch a batch file's output, each run's is
// compared; else only the files.
TEST(DosBox, RetargetBatPreviewChangesNothing)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	// Line 19 with bytes past it, which the run drops; a line of 300.
	const std::string longer = Dos(Edit(kCard, {{18, kCard[18] + "\r\n" + std::string(300, 'x')}}));
	const Files library = {{"CARD1.CRD", "card"}, {"CARD1.CTL", kCardFile}, {"LOST.CRD", "card"},
	    {"BAD.CRD", "card"}, {"BAD.CTL", "one line"}, {"LONG.CRD", "card"}, {"LONG.CTL", longer}};
	const std::vector<std::string> cards = {"CARD1", "LOST", "BAD", "LONG"};
	DosBox box;
	int lib = box.Add("LIB.BAT", "");
	InstallRetarget(box, lib, library);
	std::vector<int> hand;
	for (auto &card : cards) {
		int n = box.Add("DRVMOV.COM", card + ".CRD A: C:");
		for (auto &[name, bytes] : library)
			box.c().Write(DosBox::Dir(n) + "/" + name, bytes);
		hand.push_back(n);
	}
	const bool catches = TheEmulator().catches;
	auto preview = [&](const std::string &args, const std::string &out) {
		return (catches ? "command /c " : "call ") + std::string("RETARGET.BAT ") + args +
		    (catches ? " > C:\\OUT\\" + out + ".TXT" : "") + "\r\n";
	};
	std::string bat = "@echo off\r\nmd C:\\TMP\r\nset TEMP=C:\\TMP\r\n";
	if (TheEmulator().hasfor)
		bat += "command /c " + ReadmeLine(1) + " > C:\\OUT\\ALL.TXT\r\n";
	for (auto &card : cards)
		bat += preview("/PEEK " + card + ".CRD A: C:", card);
	const std::vector<std::pair<std::string, std::string>> scratchless = {
	    {"NOTEMP", ""}, {"RELATIVE", "TMP"}, {"NOSUCH", "C:\\NO\\SUCH"}};
	for (auto &[out, temp] : scratchless)
		bat += "set TEMP=" + temp + "\r\n" + preview("/PEEK CARD1.CRD A: C:", out);
	if (TheEmulator().hasfor)
		bat += "command /c " + ReadmeLine(1) + " > C:\\OUT\\LOOPNONE.TXT\r\n";
	box.c().Write("LIB.BAT", bat);
	box.Run();
	EXPECT_EQ(box.Entries(lib), InUpperCase(library));
	for (auto &[name, bytes] : box.c().Entries())
		EXPECT_TRUE(name.rfind("TMP/", 0) != 0 || name == "TMP/" || name == "TMP/RETPV/") << name;
	if (!catches)
		return;
	std::string all;
	for (size_t i = 0; i < cards.size(); i++) {
		SCOPED_TRACE(cards[i]);
		RunResult byhand = box.Result(hand[i]);
		std::string ctl = cards[i] + ".CTL";
		std::string shown = byhand.status == 0
		    ? PreviewOf(library.at(ctl), box.Entries(hand[i])[ctl], ctl)
		    : byhand.out + "\r\n" + cards[i] + ".CRD would not be retargeted\r\n";
		EXPECT_EQ(box.c().Read("OUT/" + cards[i] + ".TXT"), shown);
		all += shown;
	}
	EXPECT_NE(box.c().Read("OUT/CARD1.TXT"), "");
	EXPECT_NE(box.c().Read("OUT/LONG.TXT").find("-" + std::string(300, 'x') + "\r\n"),
	    std::string::npos);
	if (TheEmulator().hasfor) {
		// In the order the directory lists the cards.
		std::string whole = box.c().Read("OUT/ALL.TXT");
		const std::string counts = "2 would be rewritten, 2 would fail\r\n";
		EXPECT_EQ(whole.size(), all.size() + counts.size()) << whole;
		EXPECT_EQ(whole.substr(whole.size() - std::min(whole.size(), counts.size())), counts);
		for (auto &card : cards)
			EXPECT_NE(whole.find(box.c().Read("OUT/" + card + ".TXT")), std::string::npos) << card;
	}
	const std::string scratchless_said =
	    "no scratch directory (TEMP, a whole path such as C:\\TEMP): nothing previewed\r\n";
	for (auto &[out, temp] : scratchless)
		EXPECT_EQ(box.c().Read("OUT/" + out + ".TXT"), scratchless_said) << temp;
	if (TheEmulator().hasfor) {
		EXPECT_EQ(box.c().Read("OUT/LOOPNONE.TXT"), scratchless_said) << "once, for the loop";
	}
}

// The undo, a card at a time and (where the shell has for) over the
// directory: each control file the run changed and that still holds what
// the run wrote gets its old bytes back; one changed since is named and
// left; a card the run did not do is not touched.  A put-back cut short
// (the file holds the start of its old bytes, the card marked undoing)
// stops every run and is finished by the next undo; one that left neither
// text (a power cut as the file was cut and grew again) is named, with
// what to copy, and the undo after that copy clears its mark.
TEST(DosBox, RetargetBatUndoGivesBackTheOldBytes)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	const Files library = {{"CARD1.CRD", "card"}, {"CARD1.CTL", kCardFile}, {"CARD2.CRD", "card"},
	    {"CARD2.CTL", kCardFile}, {"CARD3.CRD", "card"}, {"CARD3.CTL", kCardFile},
	    {"BAD.CRD", "card"}, {"BAD.CTL", "one line"}, {"CARD4.CRD", "card"},
	    {"CARD4.CTL", kCardFile}};
	const std::vector<std::string> cards = {"CARD1", "CARD2", "CARD3", "BAD", "CARD4"};
	const bool catches = TheEmulator().catches;
	DosBox box;
	int lib = box.Add("LIB.BAT", "");
	InstallRetarget(box, lib, library);
	box.c().Write("EDITED.CTL", "edited by hand");
	box.c().Write("PART.CTL", kCardFile.substr(0, 40));
	auto retarget = [&](const std::string &args, const std::string &out) {
		return (catches ? "command /c " : "call ") + std::string("RETARGET.BAT ") + args +
		    (catches ? " > C:\\OUT\\" + out + ".TXT" : "") + "\r\n";
	};
	std::vector<std::string> names;
	std::string undo;
	for (auto &card : cards) {
		names.push_back(card + ".CRD");
		undo += retarget("/PUTBACK " + card + ".CRD", "U" + card);
	}
	box.c().Write("LIB.BAT", "@echo off\r\n" + RetargetCalls(names, "A: C:") +
	    "copy C:\\EDITED.CTL CARD2.CTL\r\ncopy C:\\PART.CTL CARD3.CTL\r\n"
	    "md RETARGET.JNL\\UNDOING\r\ncopy RETARGET.JNL\\CARD3.CRD RETARGET.JNL\\UNDOING\r\n"
	    "copy C:\\EDITED.CTL CARD4.CTL\r\ncopy RETARGET.JNL\\CARD4.CRD RETARGET.JNL\\UNDOING\r\n" +
	    retarget("/CARD CARD1.CRD D:", "AGAIN") + undo + "copy RETARGET.JNL\\CARD4.CTL CARD4.CTL\r\n" +
	    // The undo again: only what is left to do.
	    (TheEmulator().hasfor ? "command /c " + ReadmeLine(2) + " > C:\\OUT\\ALL.TXT\r\n"
	        : RetargetCalls(names, "", "/PUTBACK")));
	box.Run();
	Files after = InUpperCase(library);
	after["CARD2.CTL"] = "edited by hand";
	after["RETARGET.JNL/"] = "";
	after["RETARGET.JNL/ARGS.BAT"] = "set RETARGS=A:,C:\r\n";
	for (auto &card : cards)
		after["RETARGET.JNL/" + card + ".CTL"] = library.at(card + ".CTL");
	after["RETARGET.JNL/CARD2.CRD"] = Dos(Edit(kReplaced, {{5, "CARD2.ROM"}}));
	after["RETARGET.JNL/UNDOING/"] = "";
	EXPECT_EQ(box.Entries(lib), after);
	if (!catches)
		return;
	EXPECT_EQ(box.c().Read("OUT/AGAIN.TXT"), "CARD1.CRD was not retargeted: an undo was cut "
	    "short, run RETARGET /UNDO again first\r\n");
	const std::string changed = "CARD2.CRD: changed since the run: left as it is\r\n";
	const std::map<std::string, std::string> said = {{"CARD1", "CARD1.CRD put back\r\n"},
	    {"CARD2", changed}, {"CARD3", "CARD3.CRD put back\r\n"}, {"BAD", ""},
	    {"CARD4", "CARD4.CRD: its put-back was cut short, and it holds neither its old bytes nor "
	        "the run's: copy RETARGET.JNL\\CARD4.CTL over it, then run RETARGET /UNDO again\r\n"}};
	for (auto &card : cards)
		EXPECT_EQ(box.c().Read("OUT/U" + card + ".TXT"), said.at(card)) << card;
	// In the order the directory lists the cards.
	const std::string all = box.c().Read("OUT/ALL.TXT"), aswere = "CARD4.CRD was as before the run\r\n",
	    counts = "0 put back, 1 as they were, 1 left as they are\r\n";
	EXPECT_TRUE(all == changed + aswere + counts || all == aswere + changed + counts) << all;
}

// A put-back that fails (a control file made read-only after the run, on
// DOS's own FAT file system, which keeps the attribute) leaves the card
// marked: no run starts, and the undo once the file can be written puts it
// back.
TEST(DosBox, RetargetBatUndoThatCannotWriteIsFinishedByTheNext)
{
	if (!TheEmulator().why.empty())
		GTEST_SKIP() << TheEmulator().why;
	Floppy a({{"CARDS/CARD1.CTL", kCardFile, ""}, {"CARDS/CARD1.CRD", "card", ""},
	    {"CARDS/CARD2.CTL", kCardFile, ""}, {"CARDS/CARD2.CRD", "card", ""}});
	DosBox box;
	int lib = box.Add("LIB.BAT", "", "CARDS", "A:");
	InstallRetarget(box, lib, {});
	auto retarget = [&](const std::string &args, const std::string &out) {
		return TheEmulator().catches ? "command /c RETARGET.BAT " + args + " > C:\\OUT\\" + out +
		    ".TXT\r\n" : "call RETARGET.BAT " + args + "\r\n";
	};
	auto stage = [&](const std::string &lines) {
		box.c().Write("LIB.BAT", "@echo off\r\n" + lines);
		box.Run({a.Mount('a')});
	};
	stage(RetargetCalls({"CARD1.CRD", "CARD2.CRD"}, "A: C:"));
	const std::string rewritten = a.Tool("mtype", "::CARDS/CARD1.CTL");
	ASSERT_EQ(rewritten, Dos(Edit(kReplaced, {{5, "CARD1.ROM"}})));
	a.Tool("mattrib", "+r ::CARDS/CARD1.CTL");
	stage(retarget("/PUTBACK CARD1.CRD", "U1") + retarget("/PUTBACK CARD2.CRD", "U2") +
	    retarget("/CARD CARD2.CRD A: C:", "AGAIN"));
	EXPECT_EQ(a.Tool("mtype", "::CARDS/CARD1.CTL"), rewritten);
	EXPECT_EQ(a.Tool("mtype", "::CARDS/CARD2.CTL"), kCardFile);
	EXPECT_EQ(a.Tool("mtype", "::CARDS/RETARGET.JNL/UNDOING/CARD1.CRD"), rewritten)
	    << "marked, not put back";
	if (TheEmulator().catches) {
		EXPECT_EQ(box.c().Read("OUT/U1.TXT"), "CARD1.CRD: could not be put back: run RETARGET /UNDO "
		    "again (its old bytes are in RETARGET.JNL)\r\n");
		EXPECT_EQ(box.c().Read("OUT/U2.TXT"), "CARD2.CRD put back\r\n");
		EXPECT_EQ(box.c().Read("OUT/AGAIN.TXT"), "CARD2.CRD was not retargeted: an undo was cut "
		    "short, run RETARGET /UNDO again first\r\n");
	}
	a.Tool("mattrib", "-r ::CARDS/CARD1.CTL");
	stage(retarget("/PUTBACK CARD1.CRD", "U1") + retarget("/CARD CARD2.CRD A: C:", "AGAIN"));
	EXPECT_EQ(a.Tool("mtype", "::CARDS/CARD1.CTL"), kCardFile);
	EXPECT_EQ(a.Tool("mtype", "::CARDS/CARD2.CTL"), Dos(Edit(kReplaced, {{5, "CARD2.ROM"}})))
	    << "a run again, once the undo is whole";
	EXPECT_EQ(a.Tool("mdir", "-b ::CARDS/RETARGET.JNL/UNDOING"), "");
	if (TheEmulator().catches) {
		EXPECT_EQ(box.c().Read("OUT/U1.TXT"), "CARD1.CRD put back\r\n");
	}
}
