// Every system call of a run made to fail in turn, and the run killed at
// every one, by strace's fault injection: whatever happens, the exit status
// tells what the control file holds, and nothing else is left behind.

#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kArgs = {"CARD.CRD", "A:", "C:"};

// The scenario's files, the control file holding old, with its directory
// given its mode.
void Prepare(const TempDir &dir, const Scenario &s, const std::string &old = kOld)
{
	PrepareFiles(dir, s);
	Restrict(dir, s);
	if (old != kOld)
		dir.Write(s.file, old);
}

RunResult RunIn(const TempDir &dir, const Scenario &s, std::vector<std::string> wrapper)
{
	return RunDrvmov(dir, kArgs, {.cwd = s.cwd, .unprivileged = true,
	    .wrapper = std::move(wrapper)});
}

// Each entry of the directory but the control file, which the checks
// read on their own, and its second name, which must hold the same.
Files Others(const TempDir &dir, const Scenario &s)
{
	// The run is over: a directory it could not read is listed all the same.
	if (s.mode)
		chmod((dir / s.cwd).c_str(), 0755);
	Files entries = dir.Entries();
	if (!s.hardlink.empty()) {
		EXPECT_EQ(entries[s.hardlink], entries[s.file]);
		entries.erase(s.hardlink);
	}
	entries.erase(s.file);
	return entries;
}

// The system calls of a clean run, each with the number of times it is made.
std::map<std::string, int> SystemCalls(const Scenario &s, std::string *newtext,
    const std::string &old = kOld)
{
	TempDir dir, logdir;
	Prepare(dir, s, old);
	logdir.GiveAway();
	std::string log = logdir / "calls";
	RunResult r = RunIn(dir, s, {"strace", "-qq", "-o", log});
	EXPECT_EQ(r.status, 0) << r.out;
	*newtext = dir.Read(s.file);
	EXPECT_NE(*newtext, old);

	std::map<std::string, int> calls = CountCalls(log);
	EXPECT_FALSE(calls.empty()) << "strace recorded no call";
	return calls;
}

// The errors each call that touches a file is made to return: what a
// full or failing disk, a permission or a signal can give.
const std::map<std::string, std::vector<std::string>> kErrors = {
	{"openat", {"EACCES", "EIO", "EINTR", "EAGAIN"}},
	{"read", {"EIO", "EINTR"}},
	{"pread64", {"EIO", "EINTR"}},
	{"write", {"ENOSPC", "EIO", "EINTR"}},
	{"pwrite64", {"ENOSPC", "EIO", "EINTR"}},
	{"fsync", {"ENOSPC", "EIO", "EINTR"}},
	{"syncfs", {"EIO", "EINTR"}},
	{"ftruncate", {"EIO", "EPERM", "EINTR"}},
	{"close", {"EIO"}},
	{"renameat", {"EXDEV", "EACCES", "EIO"}},
	{"renameat2", {"EXDEV", "EACCES", "EIO", "EINVAL"}},
	{"fchmod", {"EPERM"}},
	{"fchown", {"EPERM"}},
	{"newfstatat", {"EIO", "EACCES"}},
	{"getdents64", {"EIO"}},
	{"readlinkat", {"EACCES", "EIO"}},
	{"unlinkat", {"EIO"}},
	{"flock", {"ENOLCK", "EINTR", "EAGAIN"}},
	{"ioctl", {"ENOTTY", "EIO"}},
	{"getrandom", {"EAGAIN", "ENOSYS"}},
	{"flistxattr", {"EIO", "ERANGE", "EOPNOTSUPP"}},
	{"fgetxattr", {"EIO", "ERANGE"}},
	{"fsetxattr", {"EPERM", "ENOSPC"}},
	{"fremovexattr", {"EPERM"}},
	{"statx", {"EIO"}},
	{"faccessat2", {"EIO"}},
	{"fcntl", {"EIO"}},
	{"fstatfs", {"EIO"}},
};

// The calls a run makes that touch no file: the C library's start and end,
// the memory it asks for, the look at the standard descriptors, the clock
// and the pause of a wait.  Any other is named above, so that no call that
// decides how a file is written goes unfailed.
const std::vector<std::string> kFileless = {"execve", "brk", "arch_prctl", "set_tid_address",
	"set_robust_list", "rseq", "prlimit64", "mprotect", "readlink", "rt_sigaction",
	"exit_group", "clock_nanosleep", "nanosleep", "getpid", "geteuid", "getuid", "mmap",
	"munmap", "poll"};

std::string Message(int status, const Scenario &s)
{
	switch (status) {
	case 2:
		return "\nCouldn't create file " + s.shown + "\n";
	case 255:
		return "\nCouldn't write file " + s.shown + "\n";
	default:
		return "";
	}
}

// Takes from left the one new file a run may leave beside the control
// file, which holds the new text, or at least its start; or the old text
// whole: the control file itself, exchanged with the new one and not yet
// removed.
void EraseStray(Files *left, const Scenario &s, const std::string &newtext, bool whole)
{
	std::string stray = s.file + ".drvmov-";
	for (auto it = left->begin(); it != left->end(); ++it) {
		if (it->first.compare(0, stray.size(), stray) == 0 &&
		    it->first.size() == stray.size() + 6) {
			if (it->second == kOld) {
				// the control file, exchanged out
			} else if (whole) {
				EXPECT_EQ(it->second, newtext);
			} else {
				EXPECT_EQ(newtext.compare(0, it->second.size(), it->second), 0);
			}
			left->erase(it);
			return;
		}
	}
}

// Takes from left the new file a run left beside the control file, if any:
// its bytes.
std::optional<std::string> TakeStray(Files *left, const Scenario &s)
{
	std::string stray = s.file + ".drvmov-";
	for (auto it = left->begin(); it != left->end(); ++it)
		if (it->first.compare(0, stray.size(), stray) == 0 &&
		    it->first.size() == stray.size() + 6) {
			std::string bytes = it->second;
			left->erase(it);
			return bytes;
		}
	return std::nullopt;
}

// A text as DOS reads it: up to its first Ctrl-Z.
std::string Reads(const std::string &bytes)
{
	return bytes.substr(0, bytes.find('\x1a'));
}

const Scenario &ByName(const char *name);

// A table of runs under strace's fault injection.
template <typename Param>
class Injected : public testing::TestWithParam<Param> {
protected:
	void SetUp() override
	{
#ifdef __SANITIZE_ADDRESS__
		// The sanitizers' runtime makes file calls of its own, which
		// would be failed too, and cannot work under ptrace at all.
		GTEST_SKIP() << "run on the plain build";
#endif
		if (Missing("strace"))
			GTEST_SKIP() << "needs strace";
	}
};

class Faults : public Injected<Scenario> {};

TEST_P(Faults, EveryFailedCallLeavesTheOldTextAndSaysSo)
{
	const Scenario &s = GetParam();
	std::string newtext;
	auto calls = SystemCalls(s, &newtext);
	int injected = 0;
	for (auto &[call, times] : calls) {
		auto errors = kErrors.find(call);
		if (errors == kErrors.end()) {
			EXPECT_NE(std::find(kFileless.begin(), kFileless.end(), call), kFileless.end())
			    << call << ": a call the table does not know";
			continue;
		}
		for (int k = 1; k <= times; k++) {
			for (auto &error : errors->second) {
				SCOPED_TRACE(call + " fails with " + error + " the " +
				    std::to_string(k) + ". time");
				TempDir dir;
				Prepare(dir, s);
				Identity before = IdentityOf(dir / s.file);
				RunResult r = RunIn(dir, s, {"strace", "-qq", "-o", "/dev/null",
				    "-e", "trace=" + call, "-e",
				    "inject=" + call + ":error=" + error + ":when=" + std::to_string(k)});
				injected++;

				if (error == "EINTR" || (call == "flock" && error == "EAGAIN")) {
					// An interrupted call is made again; a lock that
					// another holds, once it is let go.
					EXPECT_EQ(r.status, 0) << r.out;
					EXPECT_EQ(r.out, "");
				} else if (r.status == 1) {
					// Only the reading can fail this way.
					EXPECT_TRUE(r.out == "Couldn't find CARD.CRD" ||
					    r.out == "Wrong control file format, CARD.CRD") << r.out;
				} else {
					EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 255)
					    << r.status;
					EXPECT_EQ(r.out, Message(r.status, s));
				}
				// The one failure after the file holds the new text: its
				// directory could not be synced, so a power cut could
				// still bring the old text back.
				bool sync = call == "fsync" || call == "syncfs";
				bool unsynced = r.status == 255 && sync && dir.Read(s.file) == newtext;
				// Nor is a failed sync ever a success.
				if (sync && error != "EINTR") {
					EXPECT_NE(r.status, 0) << "a failed sync taken for success";
				}
				EXPECT_EQ(dir.Read(s.file), r.status == 0 || unsynced ? newtext : kOld);
				// A run that failed left the file what it was: the same
				// inode, owner, mode, links and attributes.
				if (r.status != 0 && !unsynced) {
					EXPECT_EQ(IdentityOf(dir / s.file), before);
				}
				TempDir clean;
				Prepare(clean, s);
				Files left = Others(dir, s);
				// A new file that cannot be removed once the control
				// file holds its text is left, whole.
				if (call == "unlinkat" && r.status == 0)
					EraseStray(&left, s, newtext, true);
				EXPECT_EQ(left, Others(clean, s));
			}
		}
	}
	Figure(std::string(s.name) + ": " + std::to_string(injected) + " failures injected");
}

// A run of s, its control file holding old, killed at every call its clean
// run makes: the file holds its old text or the new one (or, written in
// place, a text that reads as one of them), and at most one new file is
// left beside it, holding part of the new text at most.  The number of runs
// the kill ended.
int KillAtEveryCall(const Scenario &s, const std::string &old)
{
	std::string newtext;
	auto calls = SystemCalls(s, &newtext, old);
	int points = 0;
	for (auto &[call, times] : calls) {
		// strace starts the program by this call; it cannot stop there.
		if (call == "execve")
			continue;
		for (int k = 1; k <= times; k++) {
			SCOPED_TRACE("killed at " + call + " the " + std::to_string(k) + ". time");
			TempDir dir;
			Prepare(dir, s, old);
			RunResult r = RunIn(dir, s, {"strace", "-qq", "-o", "/dev/null", "-e",
			    "trace=" + call, "-e",
			    "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(k)});
			std::string text = dir.Read(s.file);
			EXPECT_EQ(r.out, "");
			if (r.signal == 0) {
				// The name of the new file is drawn at random, and now
				// and then needs a second draw: a call the clean run
				// made may not come.
				EXPECT_EQ(r.status, 0);
				EXPECT_EQ(text, newtext);
				continue;
			}
			points++;
			EXPECT_EQ(r.signal, SIGKILL);
			EXPECT_TRUE(text == old || text == newtext ||
			    (s.inplace && (PaddedOld(text) || Reads(text) == newtext)))
			    << testing::PrintToString(text);

			TempDir clean;
			Prepare(clean, s, old);
			Files left = Others(dir, s);
			EraseStray(&left, s, newtext, false);
			EXPECT_EQ(left, Others(clean, s));
		}
	}
	return points;
}

TEST_P(Faults, AKillAtAnyCallLeavesTheOldTextOrTheNew)
{
	Figure(std::string(GetParam().name) + ": " +
	    std::to_string(KillAtEveryCall(GetParam(), kOld)) + " crash points");
}

INSTANTIATE_TEST_SUITE_P(WriteBack, Faults, testing::ValuesIn(kScenarios),
    [](const testing::TestParamInfo<Scenario> &info) { return info.param.name; });

// A second fault while the program handles the first: every two calls of a
// run made to fail, or one made to fail and a later one to kill the run,
// on each way of writing back.  A call the clean run makes n times is
// counted up to n + 2, so that the calls only a recovery makes (the
// restore's second write, the undo's second exchange) are reached too.
// Whatever happens, the file reads as its old text or its new one, and the
// status says which.  A second call that the run with the first failure
// alone never reaches is not run: that pair is the first failure alone,
// which the fault table above runs; nor is a kill that comes before the
// failure, which is that kill alone, as the crash points run it.
// Scenarios by name: kScenarios is another file's, made in an order of its
// own, and is not there yet when the tests are listed.
class ByScenario : public Injected<const char *> {};
class SecondFaults : public ByScenario {};

TEST_P(SecondFaults, EndWithTheOldTextOrTheNewAndSayWhich)
{
	const Scenario &s = ByName(GetParam());
	std::string newtext;
	struct Point {
		std::string call, error;
		int k;
	};
	std::vector<Point> points;
	for (auto &[call, times] : SystemCalls(s, &newtext)) {
		auto errors = kErrors.find(call);
		if (errors == kErrors.end())
			continue;
		// The first error that is not taken as a reason to try again.
		std::string error;
		for (auto &e : errors->second)
			if (error.empty() && e != "EINTR" && e != "EAGAIN")
				error = e;
		for (int k = 1; k <= times + 2; k++)
			points.push_back({call, error, k});
	}
	// The injections that fail a and b, or fail a and kill at b.
	auto inject = [](const Point &a, const Point &b, bool kill) {
		std::vector<std::string> wrapper = {"strace", "-qq", "-o", "/dev/null", "-e",
		    "trace=" + a.call + (a.call == b.call ? "" : "," + b.call)};
		std::string what = kill ? "signal=SIGKILL" : "error=" + b.error;
		if (a.call == b.call && !kill) {
			// One call failed twice: its first and its second time.
			wrapper.insert(wrapper.end(), {"-e", "inject=" + a.call + ":error=" + a.error +
			    ":when=" + std::to_string(a.k) + ".." + std::to_string(b.k) + "+" +
			    std::to_string(b.k - a.k)});
			return wrapper;
		}
		if (a.call == b.call)
			return std::vector<std::string>{};
		wrapper.insert(wrapper.end(), {"-e", "inject=" + a.call + ":error=" + a.error +
		    ":when=" + std::to_string(a.k), "-e", "inject=" + b.call + ":" + what +
		    ":when=" + std::to_string(b.k)});
		return wrapper;
	};
	TempDir clean;
	Prepare(clean, s);
	const Files others = Others(clean, s);
	// The calls of each run with one failure alone, by name: all of them,
	// and those before the failure.
	std::vector<std::map<std::string, int>> reached, before;
	for (const Point &a : points) {
		TempDir dir, logdir;
		Prepare(dir, s);
		logdir.GiveAway();
		std::string log = logdir / "calls";
		RunIn(dir, s, {"strace", "-qq", "-o", log, "-e", "inject=" + a.call + ":error=" +
		    a.error + ":when=" + std::to_string(a.k)});
		std::map<std::string, int> calls, earlier;
		bool failed = false;
		for (const TracedCall &c : ReadTrace(log)) {
			failed = failed || (c.name == a.call && calls[c.name] + 1 == a.k);
			if (!failed)
				earlier[c.name]++;
			calls[c.name]++;
		}
		reached.push_back(calls);
		before.push_back(earlier);
	}
	int runs = 0;
	for (size_t i = 0; i < points.size(); i++) {
		for (size_t j = 0; j < points.size(); j++) {
			for (bool kill : {false, true}) {
				const Point &a = points[i], &b = points[j];
				// Two failures are a pair either way round; a kill comes
				// after the failure.
				if (i == j || (!kill && j < i) || (a.call == b.call && (kill || b.k < a.k)))
					continue;
				if (b.k > reached[i][b.call] || (kill && b.k <= before[i][b.call]))
					continue;
				std::vector<std::string> wrapper = inject(a, b, kill);
				if (wrapper.empty())
					continue;
				SCOPED_TRACE(a.call + " fails (" + a.error + ") the " + std::to_string(a.k) +
				    ". time, then " + b.call + (kill ? " kills" : " fails") + " the " +
				    std::to_string(b.k) + ". time");
				TempDir dir;
				Prepare(dir, s);
				RunResult r = RunIn(dir, s, wrapper);
				runs++;
				std::string text = dir.Read(s.file);
				// Any write-back may turn to writing in place.
				bool reads_old = Reads(text) == Reads(kOld) || PaddedOld(text);
				bool reads_new = Reads(text) == Reads(newtext);
				Files left = Others(dir, s);
				std::optional<std::string> stray = TakeStray(&left, s);
				EXPECT_EQ(left, others);
				if (r.signal) {
					EXPECT_TRUE(reads_old || reads_new) << testing::PrintToString(text);
					// Part of the new text, or the old text exchanged out.
					if (stray && *stray != kOld) {
						EXPECT_EQ(newtext.compare(0, stray->size(), *stray), 0);
					}
					continue;
				}
				// Beside the file: the copy holding the new text whole,
				// which a 255 in place beside it keeps and one that reads
				// as neither must; else nothing, but where a removal or a
				// look at the copy's name failed.
				bool unseen = a.call == "unlinkat" || b.call == "unlinkat" ||
				    a.call == "newfstatat" || b.call == "newfstatat";
				bool beside = r.status == 255 && !s.hardlink.empty();
				if (beside && !reads_old && !reads_new) {
					EXPECT_EQ(stray, newtext) << "reads as neither, and no whole copy";
				}
				if (stray && !unseen) {
					EXPECT_TRUE(beside && *stray == newtext)
					    << "status " << r.status << " left " << testing::PrintToString(*stray);
				}
				// A message whose own write failed is cut short.
				if (a.call != "write" && b.call != "write") {
					EXPECT_EQ(r.out, r.status == 1 ? r.out : Message(r.status, s));
				}
				switch (r.status) {
				case 0:
					EXPECT_EQ(text, newtext);
					break;
				case 1:
				case 2:
					EXPECT_EQ(text, kOld);
					break;
				case 255:
					EXPECT_TRUE(reads_old || reads_new) << testing::PrintToString(text);
					break;
				default:
					ADD_FAILURE() << "status " << r.status;
				}
			}
		}
	}
	Figure(std::string(s.name) + ": " + std::to_string(points.size()) + " calls to fail, " +
	    std::to_string(runs) + " runs with two faults");
}

// The three ways of writing back: replaced, in place alone, in place with
// the copy beside.
INSTANTIATE_TEST_SUITE_P(WriteBack, SecondFaults,
    testing::Values("Replace", "InPlace", "SecondLink"),
    [](const testing::TestParamInfo<const char *> &info) { return info.param; });

// Each test has a 16 KiB tmpfs mounted on dir/disk for its length.  Where
// none can be mounted, WriteBack.AFailedWriteLeavesTheFileAsItWas and
// the command table's AReadOnlyFileIsNotCreated cover the same ground.
class Limits : public testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "mounting a tmpfs needs root";
		mkdir(disk_.c_str(), 0755);
		mounted_ = mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16k") == 0;
		if (!mounted_)
			GTEST_SKIP() << "no tmpfs can be mounted here";
	}
	void TearDown() override
	{
		if (mounted_)
			umount2(disk_.c_str(), MNT_DETACH);
	}
	bool MakeReadOnly()
	{
		return mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
	}

	TempDir dir;

private:
	std::string disk_ = dir / "disk";
	bool mounted_ = false;
};

TEST_F(Limits, AFullDiskLeavesTheFileAsItWas)
{
	dir.Write("disk/CARD.ctl", kOld);
	std::string filler;
	{
		int fd = open((dir / "disk/filler").c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_GE(fd, 0);
		char page[4096] = {};
		while (write(fd, page, sizeof page) > 0)
			;
		close(fd);
		filler = dir.Read("disk/filler");
	}
	RunResult r = RunDrvmov(dir, kArgs, {.cwd = "disk"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, "\nCouldn't write file CARD.ctl\n");
	EXPECT_EQ(dir.Entries(),
	    (Files{{"disk/", ""}, {"disk/CARD.ctl", kOld}, {"disk/filler", filler}}));
}

// A card library on a read-only medium is read, and the run says the file
// cannot be written.
TEST_F(Limits, AReadOnlyDiskIsNotWritten)
{
	dir.Write("disk/CARD.ctl", kOld);
	ASSERT_TRUE(MakeReadOnly());
	RunResult r = RunDrvmov(dir, kArgs, {.cwd = "disk"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "\nCouldn't create file CARD.ctl\n");
	EXPECT_EQ(dir.Entries(), (Files{{"disk/", ""}, {"disk/CARD.ctl", kOld}}));
}

} // namespace

namespace {

// A run under strace, tracing call (its descriptors shown with their
// paths), with standard input a file that may be written: a run that
// wrote its text to descriptor 0 would show there.
std::vector<std::string> Traced(const std::string &log, const std::string &call,
    const std::string &inject, const std::string &stdinfile)
{
	std::vector<std::string> wrapper = {"strace", "-qq", "-y", "-o", log, "-e", "trace=" + call};
	if (!inject.empty())
		wrapper.insert(wrapper.end(), {"-e", "inject=" + call + ":" + inject});
	wrapper.insert(wrapper.end(), {"sh", "-c", "exec \"$0\" \"$@\" <>'" + stdinfile + "'"});
	return wrapper;
}

// The occurrence, counted from 1 as strace's when= counts, of the first
// call of a clean run whose line holds marker: the new file's create is the
// openat with O_EXCL, say.  0 when there is none.
int Occurrence(const Scenario &s, const std::string &call, const std::string &marker,
    const std::string &old = kOld)
{
	TempDir dir, logdir;
	Prepare(dir, s, old);
	logdir.Write("stdin", "");
	logdir.GiveAway();
	std::string log = logdir / "calls";
	RunIn(dir, s, Traced(log, call, "", logdir / "stdin"));
	return Occurrence(ReadTrace(log), call, marker);
}

// Failures of the write-back's own steps, each with the one status it must
// give and what the file must be afterwards.  The fault table above takes
// any status whose message matches; these are exact.
struct Failure {
	const char *name;
	const char *scenario;	// its name: kScenarios is another file's, made
				// in an order of its own
	std::string call, marker;	// the first call whose line holds marker
	std::string inject;		// what strace makes of it, and when= after it
	int status;
	bool replaced;			// the file is a new one (status 0)
	bool big = false;		// the file too long for one read, so that
					// its old bytes are read again
};

// kOld with lines past the nineteenth, longer than one read takes.
std::string BigOld()
{
	return kOld.substr(0, kOld.size() - 1) + std::string(5000, 'x') + "\r\n\x1a";
}

void PrintTo(const Failure &f, std::ostream *os)
{
	*os << f.name;
}

const Scenario &ByName(const char *name)
{
	for (auto &s : kScenarios)
		if (std::string(s.name) == name)
			return s;
	throw std::runtime_error(name);
}

class WriteBackFailures : public Injected<Failure> {};

TEST_P(WriteBackFailures, GiveTheirOwnStatus)
{
	const Failure &f = GetParam();
	const Scenario &s = ByName(f.scenario);
	const std::string old = f.big ? BigOld() : kOld;
	int k = Occurrence(s, f.call, f.marker, old);
	ASSERT_GT(k, 0) << "no " << f.call << " with " << f.marker;
	TempDir dir, scratch;
	Prepare(dir, s, old);
	// Standard input a file that may be written: a run that wrote its text
	// to descriptor 0 would show.
	scratch.Write("stdin", "untouched");
	scratch.GiveAway();
	Identity before = IdentityOf(dir / s.file);
	bool always = f.inject.back() == '+';
	std::string inject = (always ? f.inject.substr(0, f.inject.size() - 1) : f.inject) +
	    ":when=" + std::to_string(k) + (always ? "+" : "");
	RunResult r = RunIn(dir, s, Traced(scratch / "calls", f.call, inject, scratch / "stdin"));
	EXPECT_EQ(r.status, f.status) << r.out;
	EXPECT_EQ(r.out, Message(f.status, s));
	EXPECT_EQ(scratch.Read("stdin"), "untouched");
	if (f.status == 0) {
		EXPECT_NE(dir.Read(s.file), old);
		EXPECT_EQ(IdentityOf(dir / s.file).inode != before.inode, f.replaced);
	} else {
		EXPECT_EQ(dir.Read(s.file), old);
		EXPECT_EQ(IdentityOf(dir / s.file), before);
	}
	TempDir clean;
	Prepare(clean, s, old);
	EXPECT_EQ(Others(dir, s), Others(clean, s));
}

const Failure kFailures[] = {
	{"NoRoomForTheNewFile", "Replace", "openat", "O_EXCL", "error=ENOSPC", 255},
	{"NoPermissionForTheNewFileWritesInPlace", "Replace", "openat", "O_EXCL",
	    "error=EACCES", 0, false},
	{"ANameThatCollidesOnceIsDrawnAgain", "Replace", "openat", "O_EXCL",
	    "error=EEXIST", 0, true},
	{"ANameThatCollidesEveryTimeFails", "Replace", "openat", "O_EXCL",
	    "error=EEXIST+", 255},
	{"AFailedWriteOfTheNewFile", "Replace", "write", "drvmov-", "error=ENOSPC", 255},
	{"AFailedSyncOfTheNewFile", "Replace", "fsync", "drvmov-", "error=EIO", 255},
	{"AFailedExchange", "Replace", "renameat2", "RENAME_EXCHANGE", "error=EIO", 255},
	{"NoExchangeOnTheFileSystem", "Replace", "renameat2", "RENAME_EXCHANGE",
	    "error=EINVAL", 0, true},
	// A name that is a mount point cannot be moved: written in place.
	{"APinnedNameIsWrittenInPlace", "Replace", "renameat2", "RENAME_EXCHANGE",
	    "error=EBUSY", 0, false},
	// What counts is the owner the new file shows: one that is the file's
	// already, refused or not, needs no writing in place.
	// The new file is its maker's, as the file is: no owner is given it.
	// A mode it cannot be given leaves it no equal: written in place.
	{"ARefusedModeWritesInPlace", "Replace", "fchmod", "drvmov-", "error=EPERM", 0, false},
	{"AnAttributeListThatCannotBeReadWritesInPlace", "Replace", "flistxattr",
	    "drvmov-", "error=EIO", 0, false},
	// The old bytes are those the first read took; of a file too long for
	// it, they are read again.
	{"AShortReadOfTheOldBytesLeavesTheFile", "InPlace", "pread64", "CARD.ctl",
	    "retval=0", 2, false, true},
	{"AFailedWriteInPlacePutsTheOldBack", "InPlace", "pwrite64", "CARD.ctl",
	    "error=ENOSPC", 255},
	// The new text's write said it wrote every byte and wrote none, as
	// fusefat's writes can: the read-back sees it, and the old text goes
	// back.
	{"AWriteInPlaceThatNeverLandedPutsTheOldBack", "InPlace", "pwrite64", "\"C:\\\\CARD",
	    "retval=" + std::to_string(kNew.size()), 255},
	{"ALockThatCannotBeHadIsNotWritten", "Replace", "flock", "LOCK_EX",
	    "error=ENOLCK", 2},
};

INSTANTIATE_TEST_SUITE_P(Steps, WriteBackFailures, testing::ValuesIn(kFailures),
    [](const testing::TestParamInfo<Failure> &info) { return info.param.name; });

// What the exchange may bring out besides the file that was read, and a
// second fault while the run handles it.  Another program moves its own
// file to the control file's name while the run makes its last look
// (strace holds the run there), or the look at what came out fails: that
// file goes back by a second exchange; where that fails, by a rename over
// the new file; where both fail, the run says the file was not written as
// asked (status 255), the control file holds the new text and the other
// file stands beside it.  A clean-up that takes what came out (strace
// holds the run after the exchange) leaves the new text, its directory
// synced: status 0.
struct ExchangeFault {
	const char *name;
	enum { kNone, kMovedIn, kTakenAway } meanwhile;
	std::vector<std::string> injects;	// "look" stands for the look after the exchange
	int status;
	std::string control, beside;	// "" for no file beside it
};

void PrintTo(const ExchangeFault &f, std::ostream *os)
{
	*os << f.name;
}

class ExchangeFaults : public Injected<ExchangeFault> {};

const std::string kTheirs = Dos(std::vector<std::string>(19, "THEIRS"));

TEST_P(ExchangeFaults, LeaveTheFileReadingAsTheStatusSays)
{
	const ExchangeFault &f = GetParam();
	const Scenario &s = ByName("Replace");
	auto lay = [](const TempDir &dir) {
		dir.Write("cards/CARD.ctl", kOld);
		dir.Write("cards/theirs", kTheirs);
		dir.GiveAway();
	};
	const std::string calls = "newfstatat,renameat2,renameat,fsync";
	// The last look before the exchange, in a clean run; the look after
	// it is the next.
	int look = 0;
	{
		TempDir probe, logdir;
		lay(probe);
		logdir.GiveAway();
		RunDrvmov(probe, kToC, {.cwd = "cards", .unprivileged = true,
		    .wrapper = {"strace", "-qq", "-o", logdir / "calls", "-e", "trace=" + calls}});
		for (const TracedCall &c : ReadTrace(logdir / "calls")) {
			if (c.name == "renameat2")
				break;
			look += c.name == "newfstatat";
		}
	}
	ASSERT_GT(look, 0);

	TempDir dir, scratch;
	lay(dir);
	scratch.GiveAway();
	const std::string log = scratch / "calls";
	Hold hold = {.trace = calls};
	if (f.meanwhile == ExchangeFault::kMovedIn)
		hold = {.call = "newfstatat", .when = look, .made = true, .trace = calls};
	if (f.meanwhile == ExchangeFault::kTakenAway)
		hold = {.call = "renameat2", .made = true, .trace = calls};
	for (std::string inject : f.injects) {
		size_t at = inject.find("look");
		if (at != std::string::npos)
			inject.replace(at, 4, std::to_string(look + 1));
		hold.injects.push_back(inject);
	}
	Started run = StartHeld(dir, kToC, {.cwd = "cards", .unprivileged = true}, log, hold);
	auto stray = [&]() -> std::string {
		for (auto &[name, bytes] : dir.Entries())
			if (name.find(".drvmov-") != std::string::npos)
				return name;
		return "";
	};
	if (f.meanwhile == ExchangeFault::kMovedIn) {
		ASSERT_EQ(rename((dir / "cards/theirs").c_str(), (dir / "cards/CARD.ctl").c_str()), 0);
	} else {
		ASSERT_EQ(unlink((dir / "cards/theirs").c_str()), 0);
	}
	if (f.meanwhile == ExchangeFault::kTakenAway) {
		ASSERT_FALSE(stray().empty());
		ASSERT_EQ(unlink((dir / stray()).c_str()), 0);
	}
	RunResult r = FinishDrvmov(run);
	EXPECT_EQ(r.status, f.status);
	EXPECT_EQ(r.out, Message(f.status, s));
	Files after = {{"cards/", ""}, {"cards/CARD.ctl", f.control}};
	std::string left = stray();
	if (!f.beside.empty()) {
		EXPECT_FALSE(left.empty());
		after[left] = f.beside;
	}
	EXPECT_EQ(dir.Entries(), after);
	if (f.status == 0) {
		// The directory is synced after the exchange.
		std::vector<TracedCall> calls = ReadTrace(log);
		auto exchange = std::find_if(calls.begin(), calls.end(),
		    [](const TracedCall &c) { return c.name == "renameat2"; });
		EXPECT_NE(std::find_if(exchange, calls.end(),
		    [](const TracedCall &c) { return c.name == "fsync"; }), calls.end())
		    << "no sync after the exchange";
	}
}

const ExchangeFault kExchangeFaults[] = {
	{"MovedInAndExchangedBack", ExchangeFault::kMovedIn, {}, 2, kTheirs, ""},
	{"MovedInAndRenamedBack", ExchangeFault::kMovedIn, {"renameat2:error=EIO:when=2"}, 2,
	    kTheirs, ""},
	{"MovedInAndLeftBeside", ExchangeFault::kMovedIn,
	    {"renameat2:error=EIO:when=2", "renameat:error=EIO:when=1"}, 255, kNew, kTheirs},
	{"UnseenAndExchangedBack", ExchangeFault::kNone, {"newfstatat:error=EACCES:when=look"}, 2,
	    kOld, ""},
	{"UnseenThenSeenOut", ExchangeFault::kNone,
	    {"newfstatat:error=EACCES:when=look", "renameat2:error=EIO:when=2"}, 0, kNew, ""},
	{"TakenAwayAfterTheExchange", ExchangeFault::kTakenAway, {}, 0, kNew, ""},
	// A file system, or another program swapping the names back, undoes
	// the exchange it reported done: the copy is removed, and the file
	// read keeps its name.
	{"ReportedDoneButNotDone", ExchangeFault::kNone, {"renameat2:retval=0:when=1"}, 255, kOld,
	    ""},
};

INSTANTIATE_TEST_SUITE_P(WriteBack, ExchangeFaults, testing::ValuesIn(kExchangeFaults),
    [](const testing::TestParamInfo<ExchangeFault> &info) { return info.param.name; });

// kOld with a longer ROM line: kNew is shorter than it.
std::string LongOld()
{
	std::string old = kOld;
	old.replace(old.find("OLD.ROM"), 7, "A_MUCH_LONGER_OLD_NAME.ROM");
	return old;
}

// A step in place fails, and so does putting the old bytes back: the file
// is read back, and the status says what it reads as.  Each step is the
// n-th call of its kind counted from the first on the control file in a
// clean run (strace -y shows its path), or from the next where there is
// none; "+" fails every call from there.
struct RestoreFault {
	const char *name;
	const char *scenario;
	bool shorter;	// the new text shorter than the old
	struct Step {
		std::string call;
		int after;	// calls after the first of its kind on the file
		std::string inject;
	};
	std::vector<Step> steps;
	bool readsnew;	// else the old text
	bool unsettled = false;	// reads as the old text, which may not be on the disk
};

void PrintTo(const RestoreFault &f, std::ostream *os)
{
	*os << f.name;
}

class RestoreFaults : public Injected<RestoreFault> {};
class InPlaceKills : public ByScenario {};

TEST_P(RestoreFaults, LeaveTheFileReadingAsTheStatusSays)
{
	const RestoreFault &f = GetParam();
	const Scenario &s = ByName(f.scenario);
	const std::string old = f.shorter ? LongOld() : kOld;
	const std::string ctl = "CARD.ctl>";
	TempDir dir, scratch;
	scratch.Write("stdin", "");
	scratch.GiveAway();
	std::vector<std::string> wrapper = {"strace", "-qq", "-y", "-o", scratch / "calls"};
	std::string trace = "trace=";
	for (const RestoreFault::Step &step : f.steps) {
		// The first such call on the control file, in a clean run.
		TempDir probe;
		Prepare(probe, s, old);
		RunIn(probe, s, Traced(scratch / "probe", step.call, "", scratch / "stdin"));
		std::vector<TracedCall> calls = ReadTrace(scratch / "probe");
		int first = Occurrence(calls, step.call, ctl);
		// A call the clean run never makes on it comes after all it makes.
		if (!first)
			first = (int)calls.size() + 1;
		bool always = step.inject.back() == '+';
		wrapper.insert(wrapper.end(), {"-e", "inject=" + step.call + ":" +
		    step.inject.substr(0, step.inject.size() - always) + ":when=" +
		    std::to_string(first + step.after) + (always ? "+" : "")});
		trace += step.call + ",";
	}
	trace.pop_back();
	wrapper.insert(wrapper.end(), {"-e", trace, "sh", "-c",
	    "exec \"$0\" \"$@\" <>'" + scratch / "stdin" + "'"});
	Prepare(dir, s, old);
	RunResult r = RunIn(dir, s, wrapper);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, Message(255, s));
	std::string text = dir.Read(s.file);
	EXPECT_EQ(Reads(text), Reads(f.readsnew ? kNew : old)) << testing::PrintToString(text);
	// The copy beside stays while the disk may not hold the old text in
	// the file; it holds the new text whole.
	Files left = Others(dir, s);
	TempDir clean;
	Prepare(clean, s, old);
	Files cleanleft = Others(clean, s);
	if ((f.readsnew || f.unsettled) && !s.hardlink.empty()) {
		EXPECT_EQ(left.size(), cleanleft.size() + 1) << "no copy beside it";
		EraseStray(&left, s, kNew, true);
	}
	EXPECT_EQ(left, cleanleft);
}

const RestoreFault kRestoreFaults[] = {
	{"ACutThenTheRestore", "InPlace", true,
	    {{"ftruncate", 0, "error=EIO"}, {"pwrite64", 1, "error=EIO"}}, true},
	{"ASyncThenTheRestore", "InPlace", true,
	    {{"fsync", 0, "error=EIO"}, {"pwrite64", 1, "error=EIO"}}, true},
	{"ASyncThenTheRestoreBesideACopy", "SecondLink", true,
	    {{"fsync", 0, "error=EIO"}, {"pwrite64", 1, "error=EIO"}}, true},
	{"ALongerTextsSyncThenTheRestore", "InPlace", false,
	    {{"fsync", 1, "error=EIO"}, {"pwrite64", 2, "error=EIO"}}, true},
	{"EveryWriteFails", "SecondLink", true, {{"pwrite64", 0, "error=ENOSPC+"}}, false},
	// The old text is put back but not synced: the copy stays.
	{"ACutThenTheRestoresSync", "SecondLink", true,
	    {{"ftruncate", 0, "error=EIO"}, {"fsync", 1, "error=EIO"}}, false, true},
	// The copy's name is not on the disk: the file is not written at all.
	{"TheCopysDirectorySync", "SecondLink", true, {{"fsync", -1, "error=EIO"}}, false},
	{"TheGrowthsSyncThenTheRestoresCut", "SecondLink", false,
	    {{"fsync", 0, "error=EIO"}, {"ftruncate", 0, "error=EIO"}}, false},
};

INSTANTIATE_TEST_SUITE_P(InPlace, RestoreFaults, testing::ValuesIn(kRestoreFaults),
    [](const testing::TestParamInfo<RestoreFault> &info) { return info.param.name; });

// A run writing in place a text shorter than the old one, killed at every
// call it makes: the file reads as its old text or its new one, never the
// new text followed by the end of the old.
TEST_P(InPlaceKills, LeaveTheOldTextOrTheNew)
{
	const Scenario &s = ByName(GetParam());
	Figure(std::string(s.name) + ", a shorter text: " +
	    std::to_string(KillAtEveryCall(s, LongOld())) + " kill points");
}

INSTANTIATE_TEST_SUITE_P(WriteBack, InPlaceKills, testing::Values("InPlace", "SecondLink"),
    [](const testing::TestParamInfo<const char *> &info) { return info.param; });

#ifdef DRVMOV_FAULT_MUTANTS
// The weakened builds the failed-sync rule of the table above must find out:
// each fails some fsync of a plain run and still says 0.
class FaultWeakened : public Injected<Mutant> {};

TEST_P(FaultWeakened, IsCaught)
{
	const Scenario &s = ByName("Replace");
	std::string newtext;
	int fsyncs = SystemCalls(s, &newtext)["fsync"], caught = 0;
	for (int k = 1; k <= fsyncs; k++) {
		TempDir dir;
		Prepare(dir, s);
		RunResult r = RunDrvmov(dir, kArgs, {.cwd = s.cwd, .unprivileged = true,
		    .wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
		        "inject=fsync:error=EIO:when=" + std::to_string(k)},
		    .program = GetParam().program});
		caught += r.status == 0;
	}
	EXPECT_GT(caught, 0) << GetParam().name << " said 255 for every failed sync";
}

INSTANTIATE_TEST_SUITE_P(Builds, FaultWeakened, testing::ValuesIn(kFaultMutants),
    [](const testing::TestParamInfo<Mutant> &info) { return info.param.name; });
#endif

} // namespace
