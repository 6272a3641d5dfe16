// Helpers shared by the tests: scratch directories, whole-file bytes, and
// running the built program as a user does.
#pragma once

#include "figures.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// A tree of files: each file by its path with its bytes (see Entries).
using Files = std::map<std::string, std::string>;

// A fresh directory under under, removed with all it holds.
class TempDir {
public:
	explicit TempDir(const std::string &under = "/tmp");
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

	// name may name a subdirectory, which is made; one ending in / is
	// a directory only, and one ending in @ a symbolic link, bytes its
	// text (as Entries shows them).
	void Write(const std::string &name, const std::string &bytes) const;
	std::string Read(const std::string &name) const;

	// Every entry below the directory: a file with its bytes, a
	// directory as "name/" with no bytes, a link as "name@" with its
	// target.
	Files Entries() const;

	// Hands the whole tree to the unprivileged user when running as root.
	void GiveAway() const;

private:
	std::string path_;
};

// An 8 MiB ext4 image, which has every inode flag, loop-mounted on
// dir/disk for the life of the object.  Why() says why it is not, where a
// tool or a loop device is missing; a test then skips, saying so.
class Ext4Disk {
public:
	explicit Ext4Disk(const TempDir &dir);
	~Ext4Disk();
	Ext4Disk(const Ext4Disk &) = delete;
	Ext4Disk &operator=(const Ext4Disk &) = delete;

	const std::string &Why() const { return why_; }

private:
	std::string disk_, why_;
};

// The card the write-back's tests rewrite, from A: to C:, as a DOS program
// left it: a Ctrl-Z after its last line end.
inline const std::string kOld =
    "A:\\CARD\\CARD.CRD\r\nA:\\FONTS\r\na:\\images\r\nA:\\SOUNDS\r\nA:\\TEXT\r\n"
    "OLD.ROM\r\nA:\\LOGO.PCX\r\nA:\\TITLE.PCX\r\nB:\\PALETTE.PAL\r\nA:\\MENU.TXT\r\n"
    "A:\\HELP.TXT\r\nA:\\BEEP.VOC\r\nA:\\INDEX.DAT\r\n\r\n"
    "kept one\r\nA:\\kept two\r\n1994-03-12\r\n640x480\r\nEND\r\n\x1a";

// kOld once retargeted from A: to C:, and the arguments that do it.
inline const std::string kNew =
    "C:\\CARD\\CARD.CRD\r\nC:\\FONTS\r\nC:\\images\r\nC:\\SOUNDS\r\nC:\\TEXT\r\n"
    "CARD.ROM\r\nC:\\LOGO.PCX\r\nC:\\TITLE.PCX\r\nB:\\PALETTE.PAL\r\nC:\\MENU.TXT\r\n"
    "C:\\HELP.TXT\r\nC:\\BEEP.VOC\r\nC:\\INDEX.DAT\r\n\r\n"
    "kept one\r\nA:\\kept two\r\n1994-03-12\r\n640x480\r\nEND\r\n\r\n";
inline const std::vector<std::string> kToC = {"CARD.CRD", "A:", "C:"};

// A way into the write-back: where the control file is, how it is named,
// and where the program runs.  The fault and power-cut tests take each.
struct Scenario {
	const char *name;
	std::string file;	// the control file, as stored, holding kOld
	std::string link;	// a symbolic link to file, named as the program names it
	std::string cwd;	// where the program runs, given mode if set
	mode_t mode = 0;
	std::string shown;	// the control file's name in messages
	std::string hardlink = "";	// a second name of file
	bool inplace = false;	// written where it stands
};

void PrintTo(const Scenario &s, std::ostream *os);

// True when text is kOld padded with Ctrl-Z, or with zeros: a longer text
// written in place leaves this between growing the file and writing over
// it (a DOS text ends at its first Ctrl-Z, so it reads as kOld), and the
// zeros while the file's new length is on the disk and the Ctrl-Z that
// fills it not yet.
bool PaddedOld(const std::string &text);

extern const std::vector<Scenario> kScenarios;

// The scenario's files, handed to the unprivileged user.
void PrepareFiles(const TempDir &dir, const Scenario &s);

// Gives the scenario's directory its mode.
void Restrict(const TempDir &dir, const Scenario &s);

// lines as a control file: CR LF after each, then ending after the last.
std::string Dos(const std::vector<std::string> &lines, const std::string &ending = "\r\n");

// A failed call, as strace's injection makes it (inject, less its when=),
// aimed at the call of a clean run whose line in strace -y's trace first
// holds marker, where {dir} stands for the control file's directory; calls
// fails that many from there.
struct Aim {
	std::string inject, marker;
	int calls = 1;
};

// A run with one failed call or two, and what it must end with: its
// status, and whether the new text stands whole beside the file on the
// disk.  The block-level and the replayed power cuts judge each state of
// the disk it may leave against them.
struct DiskFault {
	const char *name;
	const char *scenario;
	std::vector<Aim> faults;
	int status;
	bool copy;	// the new text whole beside the file, on the disk
};

void PrintTo(const DiskFault &d, std::ostream *os);

inline const DiskFault kDiskFaults[] = {
	{"TheDirectorysSyncAfterTheExchange", "Replace", {{"fsync:error=EIO", "<{dir}>"}}, 255,
	    false},
	{"TheCopysSync", "Replace", {{"fsync:error=EIO", ".drvmov-"}}, 255, false},
	{"TheCopysDirectorySyncBeforeInPlace", "SecondLink", {{"fsync:error=EIO", "<{dir}>"}}, 255,
	    false},
	// The file's first sync is the growth's; the next the new text's, or
	// in a run where that sync failed, the old bytes put back.
	{"TheGrowthsSync", "SecondLink", {{"fsync:error=EIO", "CARD.ctl>"}}, 255, false},
	{"TheGrowthsSyncThenTheRestoresSync", "SecondLink", {{"fsync:error=EIO", "CARD.ctl>", 2}},
	    255, true},
	{"TheFirstWriteInPlace", "SecondLink", {{"pwrite64:error=EIO", "CARD.ctl>"}}, 255, false},
};

// strace's injections for d, each found in a clean run of its scenario.
std::vector<std::string> Injections(const DiskFault &d);

// The scenario of kScenarios by that name.
const Scenario &ScenarioNamed(const std::string &name);

constexpr unsigned kNobody = 65534;

struct RunOptions {
	std::string cwd;		// below the directory; empty for the directory itself
	bool unprivileged = false;	// as a user whom permission bits stop
	long fsizelimit = -1;		// RLIMIT_FSIZE in bytes, SIGXFSZ as it comes
	std::vector<std::string> wrapper;	// a command the program runs under
	std::vector<unsigned> groups = {};	// the unprivileged user's groups
	bool closedstdout = false;	// stdout a pipe nobody reads
	std::string program = "";	// another build than the one under test
	unsigned user = kNobody;	// the unprivileged user, and its group
};

struct RunResult {
	int status;	// -1 when a signal ended the run
	std::string out;
	int signal = 0;
	std::string err;	// wine's stderr, kept to say why it failed
};

// What a file is beyond its bytes, which a run must leave as it was:
// owner, group, mode, links and every extended attribute (the ACL among
// them), with its bytes; and the inode, which tells which way the file was
// written.
struct Identity {
	ino_t inode;
	uid_t uid;
	gid_t gid;
	mode_t mode;
	nlink_t links;
	std::map<std::string, std::string> attributes;
	bool operator==(const Identity &) const = default;
};

void PrintTo(const Identity &id, std::ostream *os);

// The file's own, not a link's it may be.
Identity IdentityOf(const std::string &path);

// id less its inode: what stays whichever way the file is written.
inline Identity Kept(Identity id)
{
	id.inode = 0;
	return id;
}

// A run started and not yet waited for.
struct Started {
	int pid;
	int out;	// the read end of its stdout
	int err = -1;	// under wine, an unnamed file holding its stderr
};

RunResult RunDrvmov(const TempDir &dir, const std::vector<std::string> &args,
    const RunOptions &options = {});
Started StartDrvmov(const TempDir &dir, const std::vector<std::string> &args,
    const RunOptions &options = {});
RunResult FinishDrvmov(Started run);

// A build of the program with its write-back weakened (a sync taken away or
// put too late, or a longer text written in place without growing the file
// first), made from the source by tests/mutate.cmake, which the power-cut
// tests must find out.
struct Mutant {
	const char *name;
	const char *program;
};

void PrintTo(const Mutant &m, std::ostream *os);

#ifdef DRVMOV_MUTANTS
inline const Mutant kMutants[] = {DRVMOV_MUTANTS};
#endif
#ifdef DRVMOV_FAULT_MUTANTS
inline const Mutant kFaultMutants[] = {DRVMOV_FAULT_MUTANTS};
#endif

// Checks that a run's status and message tell what its control file,
// shown in messages as name, holds as text: 0 the new text, 1 and 2 the
// old one, 255 a text that reads (to its first Ctrl-Z) as either.
void ExpectTrueStatus(const RunResult &r, const std::string &text, const std::string &old,
    const std::string &now, const std::string &name);

// The fenced blocks of language lang (sh, bat) in the README's section about
// a whole library, in order, so that a test runs its recipes as they stand.
std::vector<std::string> LibraryBlocks(const std::string &lang);

// What a library command's preview shows of a control file that would go
// from the text was to now, under label: each line that differs (a text
// ends at its first Ctrl-Z, a line at CR LF), the old after a -, the new
// after a +; nothing where none does.
std::string PreviewOf(const std::string &was, const std::string &now, const std::string &label);

// The rows of a table that cannot run here (a driver, a hold, a device
// missing) are passed over one by one, each saying why, and the rows after
// them still run; the test skips only when no row could.
class RowSkips {
public:
	// True when the row may run: why is empty.  Else the row is noted.
	bool Runs(const std::string &row, const std::string &why);
	// At the test's end: skips when no row ran, else prints the rows
	// that did not.
	void End();

private:
	int ran_ = 0;
	std::string skipped_;
};

// A call of a trace that strace -o wrote: its name and its whole line.
struct TracedCall {
	std::string name, line;
};

// The calls of the trace in log, in order, their process ids and times
// passed over; the lines of exits and signals left out.
std::vector<TracedCall> ReadTrace(const std::string &log);

// The number of times each call was made in the trace in log.
std::map<std::string, int> CountCalls(const std::string &log);

// Which call named call in calls, counted from 1 as strace's when= counts,
// is the first whose line holds marker (its path, shown by strace -y, or a
// flag): 0 when none does.  Taken from a clean run's trace, it aims an
// injection at that call in the next.
int Occurrence(const std::vector<TracedCall> &calls, const std::string &call,
    const std::string &marker);

// Where strace holds a run for a while, so that a test can change something
// while it waits: at the when-th call named call, before the call is made or
// once it has been.  A hold with no call only traces the run.
struct Hold {
	std::string call;
	int when = 1;
	bool made = false;	// held on the call's way out
	int micros = 1000000;
	std::string trace = "";	// more calls for the trace, comma-separated
	std::vector<std::string> injects = {};	// more of strace's injections
	bool times = false;	// each line with its time, as -ttt gives it
};

// Starts the run under strace, its trace written to log, and returns once
// it is held (a failure of the test if it is not within ten seconds).  The
// test makes its change and ends the run with FinishDrvmov.
Started StartHeld(const TempDir &dir, const std::vector<std::string> &args, RunOptions options,
    const std::string &log, const Hold &hold);

// True when tool is not on the PATH: a test that needs it skips, naming it.
bool Missing(const char *tool);

// What sh -c command writes to its standard output; its exit status in
// *status if given.
std::string Output(const std::string &command, int *status = nullptr);

// A message as the program under test writes it: each line end as CR LF
// on Windows and DOS, as their text-mode output has it.
std::string Shown(const std::string &message);

// True when the program under test is drvmov.exe, run under wine.
#ifdef DRVMOV_RUNNER
constexpr bool kWine = true;
#else
constexpr bool kWine = false;
#endif

// True when it is drvmov.com, run under DOSBox.
#ifdef DRVMOV_DOSBOX
constexpr bool kDos = true;
#else
constexpr bool kDos = false;
#endif

// Tests of the native program only: wine runs another.
class Posix : public testing::Test {
protected:
	void SetUp() override
	{
		if (kWine)
			GTEST_SKIP() << "POSIX only";
	}
};

// Tests that act as other users, mount file systems or take leases.
class Root : public Posix {
protected:
	void SetUp() override
	{
		Posix::SetUp();
		if (!IsSkipped() && geteuid() != 0)
			GTEST_SKIP() << "needs root, to act as other users and mount";
	}
};

// Root's tests of a run under strace.
class Traced : public Root {
protected:
	void SetUp() override
	{
		Root::SetUp();
		if (IsSkipped())
			return;
#ifdef __SANITIZE_ADDRESS__
		GTEST_SKIP() << "run on the plain build: the sanitizers cannot run under ptrace";
#endif
		if (Missing("strace"))
			GTEST_SKIP() << "needs strace";
	}
};

// Base's tests on an Ext4Disk in dir: they skip where it cannot be had.
template <typename Base>
class OnExt4 : public Base {
protected:
	void SetUp() override
	{
		Base::SetUp();
		if (this->IsSkipped())
			return;
		ext4_.emplace(dir);
		if (!ext4_->Why().empty())
			GTEST_SKIP() << ext4_->Why();
	}

	TempDir dir;

private:
	std::optional<Ext4Disk> ext4_;	// after dir: unmounted before it goes
};
