// drvmov.com under DOSBox: the shared table of command lines, every case
// of it that can exist on DOS, and DOS's own cases.  DOSBox takes most of a
// second to start, so one start runs them all: each run gets a directory of
// its own, one batch file makes every run and writes its output and its
// errorlevel, as a batch file reads it, to a file of its own, and the checks
// come afterwards.  The read-only attribute and a full disk are DOS's own
// FAT file system's, on a floppy image made with mtools.

#include "cases.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The shared table's cases that cannot be typed at a DOS prompt, or name
// files that a DOS file system cannot hold.
const std::map<std::string, const char *> kNotOnDos = {
	{"EmptyOldPrefixMatchesEveryLine", "an empty argument cannot be typed"},
	{"EmptyNewPrefixStrips", "an empty argument cannot be typed"},
	{"EmptyName", "an empty argument cannot be typed"},
	{"EmptyPrefix", "an empty argument cannot be typed"},
	{"LineEndInPrefix", "a line end cannot be typed"},
	{"LineEndInName", "a line end cannot be typed"},
	{"CtrlZInPrefix", "a Ctrl-Z ends the batch file"},
	{"CutAtTheFirstDot", "X.TAR.ctl is no 8.3 name"},
	{"LongestName", "a name of 59 characters is no 8.3 name"},
	{"DotDirectoryStays", ".ctl is no DOS name"},
	{"LeadingDotLeavesEmptyName", ".ctl is no DOS name"},
	{"DosPathAsOneName", "B:\\CARDS\\ is a drive and a directory: see DriveLetterPath"},
	{"FirstInByteOrder", "the file system holds one name in one case"},
	{"DirectoryTakenAsTyped", "directories are found in any case too"},
	{"NameOf4000", "a command tail holds 126 characters"},
	{"PrefixOf4000", "a command tail holds 126 characters"},
	{"OldPrefixOf4000MatchesNothing", "a command tail holds 126 characters"},
	{"NameAbove7F", "names outside ASCII depend on the host's code page"},
	{"NoCaseFoldingAbove7F", "names outside ASCII depend on the host's code page"},
	{"NameIsADevice", "/dev/null is POSIX's: see DeviceName"},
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
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	EXPECT_EQ(pclose(p), 0) << command;
	return out;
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

	void Run(const std::string &floppy, const std::string &d)
	{
		c_.Write("OUT/", "");
		std::ostringstream bat;
		bat << "@echo off\r\n";
		for (size_t i = 0; i < runs_.size(); i++) {
			const auto &r = runs_[i];
			std::string out = "C:\\OUT\\" + std::to_string(i);
			std::string label = "R" + std::to_string(i);
			bat << r.drive << "\r\ncd \\" << r.cwd << "\r\n"
			    << "C:\\" << r.program << " " << r.tail << " > " << out << ".TXT\r\n";
			// The highest level first: "if errorlevel n" holds for n
			// and every level above it.
			for (const char *level : {"255", "3", "2", "1"})
				bat << "if errorlevel " << level << " goto " << label << "X" << level << "\r\n";
			bat << "echo 0 > " << out << ".RC\r\ngoto " << label << "\r\n";
			for (const char *level : {"255", "3", "2", "1"})
				bat << ":" << label << "X" << level << "\r\n"
				    << "echo " << level << " > " << out << ".RC\r\n"
				    << "goto " << label << "\r\n";
			bat << ":" << label << "\r\nC:\r\n";
		}
		c_.Write("RUN.BAT", bat.str());
		std::ostringstream conf;
		conf << "[sdl]\noutput=surface\n[dosbox]\nmemsize=4\n[cpu]\ncycles=max\n"
		     << "[autoexec]\nmount c \"" << c_.path() << "\"\n";
		if (!d.empty())
			conf << "mount d \"" << d << "\"\n";
		if (!floppy.empty())
			conf << "imgmount a \"" << floppy << "\" -t floppy\n";
		conf << "c:\ncall RUN.BAT\nexit\n";
		config_.Write("dosbox.conf", conf.str());
		std::string command = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 "
		    "dosbox -conf '" + (config_ / "dosbox.conf") + "' -exit >'" +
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
	};
	std::vector<Pending> runs_;
	TempDir c_, config_;
};

// The cut build stops, with status 3, where a power cut between the delete
// and the rename would: the control file is gone, and the new text is
// whole in CARD.$$$.  In the failing build the disk fills up halfway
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
		{"CutBetweenDeleteAndRename", "CARD.CRD A: C:", {{"CARD.CTL", text}}, 3, "",
		    {{"CARD.$$$", kRewritten}}, kCutProgram},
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

// A floppy of DOS's own FAT file system, made by mtools: a control file
// with the read-only attribute in RO.
class Floppy {
public:
	Floppy()
	{
		files_.Write("CARD.CTL", kCardFile);
		Tool("mformat -C -f 1440", "::");
		Tool("mmd", "::RO");
		Tool("mcopy", "'" + (files_ / "CARD.CTL") + "' ::RO/CARD.CTL");
		Tool("mattrib", "+r ::RO/CARD.CTL");
	}

	std::string Tool(const std::string &tool, const std::string &args) const
	{
		return Shell(tool + " -i '" + image() + "' " + args);
	}
	std::string image() const { return files_ / "FLOPPY.IMG"; }

private:
	TempDir files_;
};

TEST(DosBox, TheSharedTableAndDosOwnCases)
{
	if (Missing("dosbox"))
		GTEST_SKIP() << "needs dosbox";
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
	TempDir d;
	d.Write("CARDS/X.CTL", kCardFile);
	int drive = box.Add("DRVMOV.COM", "D:\\CARDS\\X.CRD A: C:");
	Floppy floppy;
	int readonly = box.Add("DRVMOV.COM", "CARD.CRD A: C:", "RO", "A:");

	box.c().Write("DRVMOV.COM", ReadHostFile(DRVMOV_PROGRAM));
	box.c().Write(kCutProgram, ReadHostFile(DRVMOV_CUT_PROGRAM));
	box.c().Write(kFailProgram, ReadHostFile(DRVMOV_FAIL_PROGRAM));
	box.Run(floppy.image(), d.path());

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
	{
		SCOPED_TRACE("ReadOnlyAttribute");
		RunResult r = box.Result(readonly);
		EXPECT_EQ(r.out, "\r\nCouldn't create file CARD.ctl\r\n");
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(floppy.Tool("mtype", "::RO/CARD.CTL"), kCardFile);
		EXPECT_NE(floppy.Tool("mattrib", "::RO/CARD.CTL").find("  R  "), std::string::npos);
	}
}

} // namespace
