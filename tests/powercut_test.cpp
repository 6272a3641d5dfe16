// What a power cut can leave.  A killed process leaves the kernel's cache
// whole, so only a model of the disk shows what the syncs are for: the
// system calls of a real run are recorded by strace, then replayed into a
// file system that keeps no more than POSIX and ext4 promise:
//
// - a file's data is on the disk once the file is synced; before that,
//   any of its writes since the last sync may be there or not, each block
//   of 4 KiB on its own, in any order (a block is written whole or not at
//   all, as ext4 writes it), and the length a write gives the file on its
//   own too (ext4 and xfs record a file's length apart from its bytes:
//   bytes past the length on the disk are not the file's, and a length
//   past the bytes on the disk reads as zeros);
// - a create, rename or unlink is on the disk once its directory is
//   synced; before that, any of them may be there or not; a rename, or an
//   exchange of two names, is there whole or not at all;
// - syncfs puts everything on the disk.
//
// At every point of the run the power may go; every state of the disk that
// the rules allow then is explored.  In each, the control file must hold
// its old text or the complete new one; once the run has said 0, the new.

#include "fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 4096;

// A file's bytes and its length, as the disk or the cache holds them.
struct Content {
	std::string bytes;
	size_t length = 0;

	std::string Text() const
	{
		std::string text = bytes.substr(0, length);
		text.resize(length, '\0');
		return text;
	}
};

// One change to a file not yet on the disk: a block's worth of a write, or
// a new length, which a write past the end or a truncation gives it.
struct FileChange {
	bool length;
	size_t offset;	// or the new length
	std::string data;
};

struct File {
	Content disk, now;
	std::vector<FileChange> pending;
};

// One change to a directory not yet on the disk.
struct DirChange {
	enum { LINK, UNLINK, RENAME, EXCHANGE } kind;
	std::string name, to;
	int inode;
};

struct Dir {
	std::map<std::string, int> disk, now;	// name to inode; -1 a symbolic link
	std::vector<DirChange> pending;
};

void Apply(std::map<std::string, int> *entries, const DirChange &c)
{
	switch (c.kind) {
	case DirChange::LINK:
		(*entries)[c.name] = c.inode;
		break;
	case DirChange::UNLINK:
		entries->erase(c.name);
		break;
	case DirChange::RENAME:
		if (entries->count(c.name)) {
			(*entries)[c.to] = (*entries)[c.name];
			entries->erase(c.name);
		}
		break;
	case DirChange::EXCHANGE:
		if (entries->count(c.name) && entries->count(c.to))
			std::swap((*entries)[c.name], (*entries)[c.to]);
		break;
	}
}

void Apply(Content *file, const FileChange &c)
{
	std::string &bytes = file->bytes;
	if (c.length) {
		// A truncation takes the bytes past it away for good.
		if (c.offset < file->length && bytes.size() > c.offset)
			bytes.resize(c.offset);
		file->length = c.offset;
		return;
	}
	if (bytes.size() < c.offset + c.data.size())
		bytes.resize(c.offset + c.data.size(), '\0');
	bytes.replace(c.offset, c.data.size(), c.data);
}

struct Open {
	bool dir;
	std::string path;	// a directory's
	int inode;	// a file's
	size_t offset = 0;
};

class Disk {
public:
	// The tree below root as it stands, all of it on the disk.
	explicit Disk(const std::string &root)
	{
		Scan(fs::canonical(root).string());
	}

	std::map<std::string, Dir> dirs;
	std::vector<File> files;
	std::map<int, Open> fds;

	std::optional<int> Lookup(const std::string &dir, const std::string &name) const
	{
		auto d = dirs.find(dir);
		if (d == dirs.end())
			return {};
		auto e = d->second.now.find(name);
		if (e == d->second.now.end())
			return {};
		return e->second;
	}

private:
	void Scan(const std::string &path)
	{
		Dir &d = dirs[path];
		for (auto &e : fs::directory_iterator(path)) {
			std::string name = e.path().filename().string();
			if (e.is_symlink()) {
				d.now[name] = -1;
			} else if (e.is_directory()) {
				d.now[name] = -2;
				Scan(e.path().string());
			} else {
				std::ifstream in(e.path(), std::ios::binary);
				std::ostringstream bytes;
				bytes << in.rdbuf();
				Content c{bytes.str(), bytes.str().size()};
				files.push_back({c, c, {}});
				d.now[name] = (int)files.size() - 1;
			}
		}
		d.disk = d.now;
	}
};

// The fields of one line of strace -y -xx: the call, its arguments at the
// top level, and its result.
struct Call {
	std::string name;
	std::vector<std::string> args;
	std::string result;
};

std::string Unhex(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 3 < s.size() + 1 && s[i + 1] == 'x') {
			out += (char)std::stoi(s.substr(i + 2, 2), nullptr, 16);
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

std::optional<Call> Parse(const std::string &line)
{
	// A line starts with the process's number, padded to a width.
	size_t start = line.find_first_not_of(' ', line.find(' '));
	size_t paren = line.find('(', start);
	if (start == std::string::npos || paren == std::string::npos)
		return {};
	Call call;
	call.name = line.substr(start, paren - start);
	int depth = 0;
	bool quoted = false;
	std::string arg;
	size_t i = paren + 1;
	for (; i < line.size(); i++) {
		char c = line[i];
		if (quoted) {
			arg += c;
			if (c == '"')
				quoted = false;
			continue;
		}
		if (c == '"') {
			quoted = true;
		} else if (c == '(' || c == '{' || c == '[' || c == '<') {
			depth++;
		} else if (c == '}' || c == ']' || c == '>') {
			depth--;
		} else if (c == ')') {
			if (depth == 0)
				break;
			depth--;
		} else if (c == ',' && depth == 0) {
			call.args.push_back(arg);
			arg.clear();
			if (i + 1 < line.size() && line[i + 1] == ' ')
				i++;
			continue;
		}
		arg += c;
	}
	if (!arg.empty())
		call.args.push_back(arg);
	size_t eq = line.find("= ", i);
	if (eq == std::string::npos)
		return {};
	call.result = line.substr(eq + 2);
	return call;
}

// The descriptor an argument such as 3<\x2f...> names, and the path in it.
int Fd(const std::string &arg)
{
	return arg.compare(0, 8, "AT_FDCWD") == 0 ? -100 : std::stoi(arg);
}

std::string PathIn(const std::string &arg)
{
	size_t open = arg.find('<'), close = arg.find('>', open);
	return open == std::string::npos ? "" : Unhex(arg.substr(open + 1, close - open - 1));
}

std::string Text(const std::string &arg)
{
	return Unhex(arg.substr(1, arg.size() - 2));
}

struct Verdict {
	int points = 0;		// where the power may go
	long states = 0;	// states of the disk explored
	std::vector<std::string> faults;
};

// Every subset of n changes, as bit masks.  The changes a run makes
// between two syncs are few; more would be a state space too big to walk,
// and fail the test instead of being left out.
constexpr size_t kMostPending = 16;

std::vector<unsigned> Subsets(size_t n)
{
	std::vector<unsigned> all;
	if (n > kMostPending) {
		ADD_FAILURE() << n << " changes pending at once: the model explores " << kMostPending;
		return all;
	}
	for (unsigned m = 0; m < (1u << n); m++)
		all.push_back(m);
	return all;
}

// Checks every state the disk may be in: the control file (dir, name)
// holds old (or, written in place, old padded with Ctrl-Z) or, when only
// the new text may be there, the new.
void CheckStates(const Disk &disk, const std::string &dir, const std::string &name,
    const std::string &oldtext, const std::string &newtext, bool inplace, bool onlynew,
    const std::string &at, Verdict *verdict)
{
	const Dir &d = disk.dirs.at(dir);
	for (unsigned dm : Subsets(d.pending.size())) {
		auto entries = d.disk;
		for (size_t i = 0; i < d.pending.size(); i++)
			if (dm & (1u << i))
				Apply(&entries, d.pending[i]);
		auto e = entries.find(name);
		int inode = e == entries.end() ? -3 : e->second;
		if (inode < 0) {
			verdict->states++;
			verdict->faults.push_back(at + ": the control file may be gone");
			continue;
		}
		const File &f = disk.files[(size_t)inode];
		for (unsigned m : Subsets(f.pending.size())) {
			Content content = f.disk;
			for (size_t i = 0; i < f.pending.size(); i++)
				if (m & (1u << i))
					Apply(&content, f.pending[i]);
			std::string text = content.Text();
			verdict->states++;
			bool old = text == oldtext || (inplace && PaddedOld(text));
			if (text == newtext || (old && !onlynew))
				continue;
			verdict->faults.push_back(at + ": the control file may hold " +
			    testing::PrintToString(text.substr(0, 40)) +
			    (old ? " (the old text, after status 0)" : ""));
		}
	}
}

// What each call the model knows does to the disk, given its result rv
// (not negative): true when it changed what the disk may hold.

// A directory opened, to be synced; or a file, made if O_CREAT finds none.
bool ReplayOpen(Disk &disk, const Call &call, int rv)
{
	std::string path = PathIn(call.result);
	if (disk.dirs.count(path)) {
		disk.fds[rv] = {true, path, -1};
		return true;
	}
	std::string parent = fs::path(path).parent_path().string();
	std::string leaf = fs::path(path).filename().string();
	auto inode = disk.Lookup(parent, leaf);
	if (!inode && call.args[2].find("O_CREAT") != std::string::npos && disk.dirs.count(parent)) {
		disk.files.push_back({});
		int id = (int)disk.files.size() - 1;
		Dir &d = disk.dirs[parent];
		DirChange c{DirChange::LINK, leaf, "", id};
		Apply(&d.now, c);
		d.pending.push_back(c);
		inode = id;
	}
	if (inode && *inode >= 0)
		disk.fds[rv] = {false, "", *inode};
	return true;
}

// write and pwrite64: one pending change per block the data touches, and
// one of the length if it grows.
bool ReplayWrite(Disk &disk, const Call &call, int rv)
{
	auto o = disk.fds.find(Fd(call.args[0]));
	if (o == disk.fds.end() || o->second.dir)
		return false;
	bool positioned = call.name == "pwrite64";
	std::string data = Text(call.args[1]).substr(0, (size_t)rv);
	size_t offset = positioned ? (size_t)std::stoul(call.args[3]) : o->second.offset;
	File &f = disk.files[(size_t)o->second.inode];
	for (size_t done = 0; done < data.size();) {
		size_t room = kBlock - (offset + done) % kBlock;
		size_t piece = std::min(room, data.size() - done);
		FileChange c{false, offset + done, data.substr(done, piece)};
		Apply(&f.now, c);
		f.pending.push_back(c);
		done += piece;
	}
	if (offset + data.size() > f.now.length) {
		FileChange c{true, offset + data.size(), ""};
		Apply(&f.now, c);
		f.pending.push_back(c);
	}
	if (!positioned)
		o->second.offset += data.size();
	return true;
}

bool ReplayTruncate(Disk &disk, const Call &call, int)
{
	auto o = disk.fds.find(Fd(call.args[0]));
	if (o == disk.fds.end() || o->second.dir)
		return false;
	File &f = disk.files[(size_t)o->second.inode];
	FileChange c{true, (size_t)std::stoul(call.args[1]), ""};
	Apply(&f.now, c);
	f.pending.push_back(c);
	return true;
}

// fsync and fdatasync: a file's data, or a directory's entries.
bool ReplaySync(Disk &disk, const Call &call, int)
{
	auto o = disk.fds.find(Fd(call.args[0]));
	if (o == disk.fds.end())
		return false;
	if (o->second.dir) {
		Dir &d = disk.dirs[o->second.path];
		d.disk = d.now;
		d.pending.clear();
	} else {
		File &f = disk.files[(size_t)o->second.inode];
		f.disk = f.now;
		f.pending.clear();
	}
	return true;
}

// syncfs and sync: everything.
bool ReplaySyncAll(Disk &disk, const Call &, int)
{
	for (auto &[path, d] : disk.dirs) {
		d.disk = d.now;
		d.pending.clear();
	}
	for (auto &f : disk.files) {
		f.disk = f.now;
		f.pending.clear();
	}
	return true;
}

// renameat, renameat2 (an exchange too) and unlinkat, within a directory.
bool ReplayName(Disk &disk, const Call &call, int)
{
	const std::vector<std::string> &a = call.args;
	std::string path = PathIn(a[0]);
	if (!disk.dirs.count(path))
		return false;
	Dir &d = disk.dirs[path];
	bool unlink = call.name == "unlinkat";
	bool exchange = call.name == "renameat2" && a.size() > 4 &&
	    a[4].find("RENAME_EXCHANGE") != std::string::npos;
	DirChange c = unlink ? DirChange{DirChange::UNLINK, Text(a[1]), "", 0} :
	    DirChange{exchange ? DirChange::EXCHANGE : DirChange::RENAME, Text(a[1]), Text(a[3]), 0};
	EXPECT_TRUE(unlink || PathIn(a[2]) == path) << "a rename between directories";
	Apply(&d.now, c);
	d.pending.push_back(c);
	return true;
}

bool ReplayClose(Disk &disk, const Call &call, int)
{
	disk.fds.erase(Fd(call.args[0]));
	return false;
}

const std::map<std::string, bool (*)(Disk &, const Call &, int)> kReplays = {
	{"openat", ReplayOpen},
	{"write", ReplayWrite},
	{"pwrite64", ReplayWrite},
	{"ftruncate", ReplayTruncate},
	{"fsync", ReplaySync},
	{"fdatasync", ReplaySync},
	{"syncfs", ReplaySyncAll},
	{"sync", ReplaySyncAll},
	{"renameat", ReplayName},
	{"renameat2", ReplayName},
	{"unlinkat", ReplayName},
	{"close", ReplayClose},
};

// The calls that change nothing the model keeps: they set the process up,
// read, look, wait or lock, or change only what a file is beside its bytes
// and names (owner, mode, attributes, inode flags).  Any other call is one
// the model does not know, and fails the test rather than being passed
// over: a new way of writing back must be modelled before it is trusted.
const std::set<std::string> kUnchanging = {
	"arch_prctl", "brk", "execve", "exit_group", "mmap", "munmap", "mprotect",
	"prlimit64", "rseq", "rt_sigaction", "rt_sigprocmask", "set_robust_list",
	"set_tid_address", "readlink", "getrandom", "geteuid", "getpid", "clock_gettime",
	"nanosleep", "clock_nanosleep", "fcntl", "read", "pread64", "lseek", "newfstatat",
	"fstat", "statx", "readlinkat", "getdents64", "flock", "ioctl", "flistxattr",
	"fgetxattr", "fsetxattr", "fremovexattr", "fchown", "fchmod", "faccessat2",
	"fstatfs", "poll",
};

// Runs program in scenario s under strace, and replays its calls into the
// model, checking every state after every call, and at the end what the
// status promises.  fault, where given, fails calls of the run.
Verdict PowerCuts(const std::string &program, const Scenario &s, const DiskFault *fault = nullptr)
{
	Verdict verdict;
	TempDir dir, logdir;
	PrepareFiles(dir, s);
	logdir.GiveAway();
	// The disk as it stands, read before the directory's mode may shut the
	// test out of it.
	Disk disk(dir.path());
	Restrict(dir, s);
	std::string log = logdir / "calls";
	std::string root = fs::canonical(dir.path()).string();
	std::string ctlpath = root + "/" + s.file;
	std::string ctldir = fs::path(ctlpath).parent_path().string();
	std::string ctlname = fs::path(ctlpath).filename().string();

	std::vector<std::string> strace = {"strace", "-f", "-qq", "-y", "-xx", "-s", "65536",
	    "-o", log};
	for (const std::string &inject : fault ? Injections(*fault) : std::vector<std::string>{})
		strace.insert(strace.end(), {"-e", "inject=" + inject});
	RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"},
	    {.cwd = s.cwd, .unprivileged = true, .wrapper = strace, .program = program});
	std::string newtext = fault ? kNew : dir.Read(s.file);
	if (fault && r.status != fault->status) {
		verdict.faults.push_back("status " + std::to_string(r.status) + " " + r.out);
		return verdict;
	}
	if (!fault && (r.status != 0 || newtext == kOld)) {
		verdict.faults.push_back("the run did not rewrite the file: status " +
		    std::to_string(r.status) + " " + r.out);
		return verdict;
	}

	std::ifstream in(log);
	int number = 0;
	for (std::string line; std::getline(in, line);) {
		auto call = Parse(line);
		if (!call)
			continue;
		number++;
		int rv = -1;
		try {
			rv = std::stoi(call->result);
		} catch (...) {
		}
		auto replay = kReplays.find(call->name);
		if (replay == kReplays.end()) {
			if (!kUnchanging.count(call->name))
				verdict.faults.push_back("a call the model does not know: " + line);
			continue;
		}
		if (rv < 0 || !replay->second(disk, *call, rv))
			continue;
		verdict.points++;
		CheckStates(disk, ctldir, ctlname, kOld, newtext, s.inplace, false,
		    "after call " + std::to_string(number) + " (" + call->name + ")", &verdict);
	}
	// The run has said 0: the new text, and only it, is on the disk; 2, the
	// old text; 255 one or the other (the copy, where the status keeps it,
	// is the block-level test's to look at).
	verdict.points++;
	if (r.status == 0 || r.status == 2) {
		const std::string &said = r.status == 0 ? newtext : kOld;
		CheckStates(disk, ctldir, ctlname, kOld, said, s.inplace, true, "after the run",
		    &verdict);
	} else if (!fault->copy) {
		CheckStates(disk, ctldir, ctlname, kOld, newtext, true, false, "after the run",
		    &verdict);
	}
	return verdict;
}

// Runs replayed into the model, with what each takes.
template <typename Param>
class Replayed : public testing::TestWithParam<Param> {
protected:
	void SetUp() override
	{
		if (kWine)
			GTEST_SKIP() << "POSIX only: the model replays Linux's system calls";
#ifdef __SANITIZE_ADDRESS__
		GTEST_SKIP() << "run on the plain build: the sanitizers cannot run under ptrace";
#endif
		if (Missing("strace"))
			GTEST_SKIP() << "needs strace";
	}
};

class PowerCut : public Replayed<Scenario> {};

TEST_P(PowerCut, LeavesTheOldTextOrTheNew)
{
	Verdict v = PowerCuts(DRVMOV_PROGRAM, GetParam());
	EXPECT_GT(v.points, 3);
	for (auto &fault : v.faults)
		ADD_FAILURE() << fault;
	Figure(std::string(GetParam().name) + ": " + std::to_string(v.points) + " cut points, " +
	    std::to_string(v.states) + " states of the disk");
}

INSTANTIATE_TEST_SUITE_P(WriteBack, PowerCut, testing::ValuesIn(kScenarios),
    [](const testing::TestParamInfo<Scenario> &info) { return info.param.name; });

// Runs with one failed call or two: every state the model's disk may be
// in, at every call and after the run, holds what the status promises.
class PowerCutFaults : public Replayed<DiskFault> {};

TEST_P(PowerCutFaults, LeaveWhatTheStatusSays)
{
	const DiskFault &d = GetParam();
	Verdict v = PowerCuts(DRVMOV_PROGRAM, ScenarioNamed(d.scenario), &d);
	for (auto &fault : v.faults)
		ADD_FAILURE() << fault;
	Figure(std::string(d.name) + ": " + std::to_string(v.points) + " cut points, " +
	    std::to_string(v.states) + " states of the disk");
}

INSTANTIATE_TEST_SUITE_P(WriteBack, PowerCutFaults, testing::ValuesIn(kDiskFaults),
    [](const testing::TestParamInfo<DiskFault> &info) { return info.param.name; });

// The builds with a sync taken away or put too late: the model must find
// each one out.
class Weakened : public testing::TestWithParam<Mutant> {
protected:
	void SetUp() override
	{
		if (kWine)
			GTEST_SKIP() << "POSIX only";
#ifdef __SANITIZE_ADDRESS__
		GTEST_SKIP() << "run on the plain build: the sanitizers cannot run under ptrace";
#endif
		if (Missing("strace"))
			GTEST_SKIP() << "needs strace";
	}
};

TEST_P(Weakened, IsCaught)
{
	int caught = 0;
	for (auto &s : kScenarios) {
		// Only what the disk's states show counts: a run that failed, or
		// a call the model does not know, is no catch.
		Verdict v = PowerCuts(GetParam().program, s);
		for (const std::string &fault : v.faults) {
			if (fault.rfind("a call the model does not know", 0) == 0 ||
			    fault.rfind("the run did not rewrite", 0) == 0)
				continue;
			caught++;
			printf("%s, %s: %s\n", GetParam().name, s.name, fault.c_str());
			break;
		}
	}
	EXPECT_GT(caught, 0) << GetParam().name << " passed every scenario";
}

#ifdef DRVMOV_MUTANTS
INSTANTIATE_TEST_SUITE_P(Builds, Weakened, testing::ValuesIn(kMutants),
    [](const testing::TestParamInfo<Mutant> &info) { return info.param.name; });
#endif

} // namespace
