/*
 * Builds scratch file trees, runs the program under test in them as a chosen user, and turns
 * output, status and strace logs into things a test can compare. A run goes through StartDrvmov,
 * which forks and hands back a pid and descriptors, and FinishDrvmov, which drains and reaps it;
 * RunDrvmov joins the two, and StartHeld puts strace in front and returns while the child is still
 * held. PrepareFiles must come before Restrict, whose mode may bar new files from the directory.
 * Faults are aimed by first tracing a clean run and counting its calls, so the aimed run has to
 * make the same calls in the same order.
 */
#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir(const std::string &under)
{
	// mkdtemp writes the chosen name over the X's, so it needs a writable string of our own; under
	// must exist already.
	std::string templ = under + "/drvmov-XXXXXX";
	if (!mkdtemp(templ.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = templ;
}

// Each directory gets its owner bits back as it is visited, before the iterator steps into it, so
// one left at 0333 can still be listed and emptied. Links are passed over, since changing
// permissions through one would reach its target.
TempDir::~TempDir()
{
	std::error_code ec;
	// A test may leave a directory without write permission behind.
	for (auto &e : fs::recursive_directory_iterator(path_, ec))
		if (e.is_directory(ec) && !e.is_symlink(ec))
			fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
	fs::remove_all(path_, ec);
}

// The last character of name picks the kind of entry, so name must not be empty. Parents are made
// as needed: "lib/a@" with bytes "b" makes lib and in it a link a whose text is "b".
void TempDir::Write(const std::string &name, const std::string &bytes) const
{
	fs::path p = fs::path(path_) / name;
	if (name.back() == '/') {
		fs::create_directories(p);
		return;
	}
	fs::create_directories(p.parent_path());
	if (name.back() == '@') {
		fs::create_symlink(bytes, fs::path(path_) / name.substr(0, name.size() - 1));
		return;
	}
	std::ofstream f(p, std::ios::binary | std::ios::trunc);
	f.write(bytes.data(), (std::streamsize)bytes.size());
	if (!f)
		throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string TempDir::Read(const std::string &name) const
{
	std::ifstream f(fs::path(path_) / name, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

Files TempDir::Entries() const
{
	std::map<std::string, std::string> entries;
	for (auto &e : fs::recursive_directory_iterator(path_)) {
		std::string name = e.path().lexically_relative(path_).string();
		// Links are tested first because is_directory follows them: a link to a directory would
		// otherwise be listed as "name/" and its target lost.
		if (e.is_symlink())
			entries[name + "@"] = fs::read_symlink(e.path()).string();
		else if (e.is_directory())
			entries[name + "/"] = "";
		else
			entries[name] = Read(name);
	}
	return entries;
}

void TempDir::GiveAway() const
{
	// Only root can give files away; for another user the runs keep that user's own identity, so
	// the tree already has the right owner.
	if (geteuid() != 0)
		return;
	// lchown changes a link itself and not what it points to, which may lie outside the tree.
	if (lchown(path_.c_str(), kNobody, kNobody) < 0)
		throw std::runtime_error("chown failed");
	for (auto &e : fs::recursive_directory_iterator(path_))
		if (lchown(e.path().c_str(), kNobody, kNobody) < 0)
			throw std::runtime_error("chown failed");
}

// gtest finds PrintTo by the argument's type and uses it to show a parameter, so a failure gives
// the scenario's name instead of a dump of its bytes.
void PrintTo(const Scenario &s, std::ostream *os)
{
	*os << s.name;
}

// why_ stays empty only when each step including the mount succeeded; the destructor relies on
// that to know whether there is anything to unmount.
Ext4Disk::Ext4Disk(const TempDir &dir) : disk_(dir / "disk")
{
	if (Missing("mkfs.ext4") || Missing("chattr")) {
		why_ = "needs mkfs.ext4 and chattr (e2fsprogs)";
		return;
	}
	std::string image = dir / "image";
	if (system(("truncate -s 8M " + image + " && mkfs.ext4 -q " + image).c_str()) != 0) {
		why_ = "mkfs.ext4 failed";
		return;
	}
	mkdir(disk_.c_str(), 0755);
	if (system(("mount -o loop " + image + " " + disk_ + " 2>/dev/null").c_str()) != 0)
		why_ = "no loop device can be mounted here";
}

// The detaching unmount works even while something still has a file open there, so the mount point
// is out of the tree before dir is removed.
Ext4Disk::~Ext4Disk()
{
	if (why_.empty())
		umount2(disk_.c_str(), MNT_DETACH);
}

// Fields go by position, in the order of Scenario. InPlace has mode 0555, which lets an
// unprivileged run make no new file beside the card. The table holds strings and is built at
// start-up, so static initialisers in other sources must not read it.
const std::vector<Scenario> kScenarios = {
	{"Replace", "CARD.ctl", "", "", 0, "CARD.ctl"},
	{"FoldedName", "CARD.CTL", "", "", 0, "CARD.CTL"},
	{"SymbolicLink", "lib/CARD.ctl", "CARD.ctl", "", 0, "CARD.ctl"},
	{"InPlace", "cards/CARD.ctl", "", "cards", 0555, "CARD.ctl", "", true},
	// Written in place, its new text kept beside it meanwhile.
	{"SecondLink", "CARD.ctl", "", "", 0, "CARD.ctl", "lib/CARD.ctl", true},
	// Searched and written, never read: synced by syncfs.
	{"UnreadableDirectory", "cards/CARD.ctl", "", "cards", 0333, "CARD.ctl"},
};

void PrintTo(const Mutant &m, std::ostream *os)
{
	*os << m.name;
}

// kOld itself is not padded and gives false; kOld with two more Ctrl-Z gives true. The set's
// length of 2 is spelled out because the literal would otherwise end at its zero byte.
bool PaddedOld(const std::string &text)
{
	return text.size() > kOld.size() && text.compare(0, kOld.size(), kOld) == 0 &&
	    text.find_first_not_of(std::string("\x1a\0", 2), kOld.size()) == std::string::npos;
}

void PrepareFiles(const TempDir &dir, const Scenario &s)
{
	dir.Write(s.file, kOld);
	// The link's text is s.file as it stands, resolved from the link's own directory, so the link
	// has to sit at the top of dir.
	if (!s.link.empty()) {
		ASSERT_EQ(symlink(s.file.c_str(), (dir / s.link).c_str()), 0);
	}
	if (!s.hardlink.empty()) {
		dir.Write("lib/", "");
		ASSERT_EQ(link((dir / s.file).c_str(), (dir / s.hardlink).c_str()), 0);
	}
	// Last, so that the links and lib/ change owner too.
	dir.GiveAway();
}

// A mode of 0 means the directory is left alone. chmod here runs as the test's own user, before
// any run drops its rights.
void Restrict(const TempDir &dir, const Scenario &s)
{
	if (s.mode) {
		ASSERT_EQ(chmod((dir / s.cwd).c_str(), s.mode), 0);
	}
}

// {"a", "b"} with an empty ending gives "a\r\nb", a last line without its line end. With no lines
// the text is empty and ending is unused.
std::string Dos(const std::vector<std::string> &lines, const std::string &ending)
{
	std::string text;
	for (size_t i = 0; i < lines.size(); i++)
		text += lines[i] + (i + 1 < lines.size() ? "\r\n" : ending);
	return text;
}

// The build tree may be out of the unprivileged user's reach; a copy of
// the program in a directory of its own, made once, is not.
static std::string ProgramFor(const std::string &built, bool dropping)
{
	if (!dropping)
		return built;
	// Being static, the directory lasts until the test process exits, and later calls find the
	// copy there by its file name alone.
	static TempDir bin;
	std::string program = bin / fs::path(built).filename().string();
	if (!fs::exists(program)) {
		fs::copy_file(built, program);
		// mkdtemp makes directories 0700; this replaces that with 0755, so that the other user can
		// reach the copy.
		fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read |
		    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
	}
	return program;
}

Started StartDrvmov(const TempDir &dir, const std::vector<std::string> &args,
    const RunOptions &options)
{
	// Without root there is no one to become: the run keeps the current user, whom permission bits
	// stop anyway.
	bool dropping = options.unprivileged && geteuid() == 0;
	std::string program =
	    ProgramFor(options.program.empty() ? DRVMOV_PROGRAM : options.program, dropping);
	// The words are ordered wrapper, runner, program, arguments, so a wrapper such as strace
	// starts the rest. The pointers borrow from options, runner, program and args, which must stay
	// unchanged until the fork.
	std::vector<char *> argv;
	for (auto &w : options.wrapper)
		argv.push_back(const_cast<char *>(w.c_str()));
#ifdef DRVMOV_RUNNER
	std::string runner = DRVMOV_RUNNER;
	argv.push_back(runner.data());
#endif
	argv.push_back(program.data());
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<gid_t> groups(options.groups.begin(), options.groups.end());

	// The first wine process of a run starts the wineserver, which would
	// inherit the file size limit, fail to write the prefix's registry and
	// take the run down before drvmov.exe starts.  A server started here
	// first, kept for a few seconds, serves the run instead.
	if (kWine && options.fsizelimit >= 0)
		(void)!system("wineserver -p3 </dev/null >/dev/null 2>&1");

	int out[2];
	if (pipe(out) < 0)
		throw std::runtime_error("pipe failed");
	// A file, not a second pipe: FinishDrvmov reads stdout to its end first, and a full stderr
	// pipe would meanwhile block the child. If it cannot be opened, err is -1 and stderr stays the
	// test's own.
	int err = kWine ? open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		if (err >= 0)
			dup2(err, STDERR_FILENO);
		close(out[0]);
		close(out[1]);
		// The program's SIGPIPE and SIGXFSZ are its own business.
		signal(SIGPIPE, SIG_DFL);
		signal(SIGXFSZ, kWine ? SIG_IGN : SIG_DFL);
		// Step by step, so that a directory deeper than PATH_MAX is
		// reached too.
		if (chdir(dir.path().c_str()) < 0 ||
		    (!options.cwd.empty() && chdir(options.cwd.c_str()) < 0))
			_exit(120);
		// The order matters: once the user id is dropped, the process may no longer set its groups
		// or group id. The directory was entered before this, with the rights of the test's user.
		if (dropping &&
		    (setgroups(groups.size(), groups.data()) < 0 ||
		        setresgid(options.user, options.user, options.user) < 0 ||
		        setresuid(options.user, options.user, options.user) < 0))
			_exit(121);
		// 0 is a real limit, and a negative value means none. Soft and hard limits are both set,
		// so the unprivileged program cannot raise its own again.
		if (options.fsizelimit >= 0) {
			struct rlimit rl = {(rlim_t)options.fsizelimit, (rlim_t)options.fsizelimit};
			if (setrlimit(RLIMIT_FSIZE, &rl) < 0)
				_exit(122);
		}
		execvp(argv[0], argv.data());
		// The statuses 120 to 123 tell which step before the program failed. _exit skips the
		// static destructors, which in this child would delete the copied program's directory.
		_exit(123);
	}
	// While the parent kept a write end, the read loop in FinishDrvmov would never see the end of
	// the output.
	close(out[1]);
	// With no read end left, the program's writes to stdout raise SIGPIPE, or fail with EPIPE
	// where that is ignored. FinishDrvmov skips reading at -1.
	if (options.closedstdout) {
		close(out[0]);
		out[0] = -1;
	}
	return {pid, out[0], err};
}

void PrintTo(const Identity &id, std::ostream *os)
{
	*os << "inode " << id.inode << " " << id.uid << ":" << id.gid << " " << std::oct << id.mode
	    << std::dec << " links " << id.links << " attributes";
	for (auto &[name, value] : id.attributes)
		*os << " " << name << "=" << testing::PrintToString(value);
}

Identity IdentityOf(const std::string &path)
{
	struct stat st{};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	Identity id{st.st_ino, st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink, {}};
	char names[4096];
	ssize_t n = llistxattr(path.c_str(), names, sizeof names);
	// The names come as one buffer of zero-terminated strings, so each step is a name's length
	// plus one. Where listing fails, n is -1 and attributes stays empty; a value that cannot be
	// read is kept as an empty one.
	for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1) {
		char value[4096];
		ssize_t len = lgetxattr(path.c_str(), names + i, value, sizeof value);
		id.attributes[names + i] = std::string(value, len < 0 ? 0 : (size_t)len);
	}
	return id;
}

// Output is drained before waitpid: a program that fills the pipe blocks until someone reads, and
// waiting first would then hang both. Call it once for each Started, as it closes the descriptors
// and reaps the child.
RunResult FinishDrvmov(Started run)
{
	RunResult result{-1, ""};
	if (run.out >= 0) {
		char buf[4096];
		ssize_t n;
		while ((n = read(run.out, buf, sizeof buf)) > 0)
			result.out.append(buf, (size_t)n);
		close(run.out);
	}
	int status;
	waitpid(run.pid, &status, 0);
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.signal = WTERMSIG(status);
	if (run.err >= 0) {
		char buf[4096];
		ssize_t n;
		// The child wrote through the same open file, so the shared offset stands at the end of
		// its text; pread starts from 0 regardless.
		for (off_t at = 0; (n = pread(run.err, buf, sizeof buf, at)) > 0; at += n)
			result.err.append(buf, (size_t)n);
		close(run.err);
	}
	return result;
}

RunResult RunDrvmov(const TempDir &dir, const std::vector<std::string> &args,
    const RunOptions &options)
{
	RunResult r = FinishDrvmov(StartDrvmov(dir, args, options));
	// Every status but 0 comes with a message: none means that wine itself
	// failed to start the program, as a run with a file size limit can when
	// it meets a wineserver that is just shutting down, or a run on a busy
	// machine now and then.  Such a run is made again, and what wine said
	// is shown.
	if (kWine && r.status > 0 && r.out.empty() && !options.closedstdout) {
		printf("wine ended with %d and no output, and is run again; it said: %s\n", r.status,
		    r.err.c_str());
		// Tried again once only, in the same directory, and the second result stands whatever it
		// is.
		r = FinishDrvmov(StartDrvmov(dir, args, options));
	}
	return r;
}

std::vector<std::string> LibraryBlocks(const std::string &lang)
{
	std::ifstream in(DRVMOV_README);
	std::vector<std::string> blocks;
	bool section = false, inblock = false, wanted = false;
	for (std::string line; std::getline(in, line);) {
		// A "###" heading does not match, so subsections stay within the section; the next "## "
		// heading ends it.
		if (line.compare(0, 3, "## ") == 0) {
			section = line.find("whole library") != std::string::npos;
		} else if (section && !inblock && line.compare(0, 3, "```") == 0) {
			inblock = true;
			// The fence must be the language and nothing more. Blocks in other languages are still
			// tracked, so that their closing fence is not taken for an opening one.
			wanted = line == "```" + lang;
			if (wanted)
				blocks.emplace_back();
		} else if (section && inblock && line == "```") {
			inblock = false;
		} else if (inblock && wanted) {
			blocks.back() += line + "\n";
		}
	}
	return blocks;
}

bool Missing(const char *tool)
{
	std::string command = std::string("command -v '") + tool + "' >/dev/null 2>&1";
	return system(command.c_str()) != 0;
}

// *status gets the wait status as pclose returns it, so an exit with 1 arrives as 256 and needs
// WEXITSTATUS; -1 means the shell was not started.
std::string Output(const std::string &command, int *status)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (!p) {
		if (status)
			*status = -1;
		return out;
	}
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int rv = pclose(p);
	if (status)
		*status = rv;
	return out;
}

#ifdef DRVMOV_RUNNER
// Without the runner every run of the program would fail: the suite skips.
namespace {
class Runner : public testing::Environment {
	void SetUp() override
	{
		if (Missing(DRVMOV_RUNNER))
			GTEST_SKIP() << "needs " DRVMOV_RUNNER;
	}
};
// Registered during static initialisation, so it is in place before the tests run; gtest owns and
// deletes the object.
testing::Environment *const kRunner = testing::AddGlobalTestEnvironment(new Runner);
} // namespace
#endif

std::string Shown(const std::string &message)
{
	if (!kWine && !kDos)
		return message;
	// "\nA\n" becomes "\r\nA\r\n". Messages should come with bare line feeds, as a CR already
	// there would be doubled.
	std::string shown;
	for (char c : message)
		shown += c == '\n' ? "\r\n" : std::string(1, c);
	return shown;
}

void ExpectTrueStatus(const RunResult &r, const std::string &text, const std::string &old,
    const std::string &now, const std::string &name)
{
	// Without a Ctrl-Z, find gives npos and the whole text is kept.
	std::string reads = text.substr(0, text.find('\x1a'));
	switch (r.status) {
	case 0:
		EXPECT_EQ(text, now);
		EXPECT_EQ(r.out, "");
		break;
	case 1:
		EXPECT_EQ(text, old);
		EXPECT_EQ(r.out, "Couldn't find CARD.CRD");
		break;
	case 2:
		EXPECT_EQ(text, old);
		EXPECT_EQ(r.out, Shown("\nCouldn't create file " + name + "\n"));
		break;
	case 255:
		// Only this case allows either text, and padding after the old one's first Ctrl-Z passes.
		// now is compared whole, so it must hold no Ctrl-Z itself.
		EXPECT_TRUE(reads == old.substr(0, old.find('\x1a')) || reads == now) << text;
		EXPECT_EQ(r.out, Shown("\nCouldn't write file " + name + "\n"));
		break;
	default:
		// Also reached by -1, a run ended by a signal, and by StartDrvmov's own 120 to 123.
		ADD_FAILURE() << "status " << r.status;
	}
}

bool RowSkips::Runs(const std::string &row, const std::string &why)
{
	if (why.empty()) {
		ran_++;
		return true;
	}
	// A row asked about repeatedly is noted once, with the first reason given.
	if (skipped_.find(row + ": ") == std::string::npos)
		skipped_ += (skipped_.empty() ? "" : "; ") + row + ": " + why;
	return false;
}

void RowSkips::End()
{
	if (skipped_.empty())
		return;
	// GTEST_SKIP returns from End and not from the test, so End belongs last in the test's body.
	if (ran_ == 0)
		GTEST_SKIP() << skipped_;
	printf("rows not run here: %s\n", skipped_.c_str());
}

void PrintTo(const DiskFault &d, std::ostream *os)
{
	*os << d.name;
}

std::vector<std::string> Injections(const DiskFault &d)
{
	const Scenario &s = ScenarioNamed(d.scenario);
	std::vector<std::string> injections;
	for (const Aim &aim : d.faults) {
		std::string call = aim.inject.substr(0, aim.inject.find(':'));
		// Each aim gets a fresh tree, since the clean run rewrites the control file.
		TempDir probe, logdir;
		PrepareFiles(probe, s);
		Restrict(probe, s);
		// strace starts after the user is dropped, so the unprivileged user must be able to create
		// the log.
		logdir.GiveAway();
		RunDrvmov(probe, kToC, {.cwd = s.cwd, .unprivileged = true, .wrapper = {"strace",
		    "-qq", "-y", "-o", logdir / "calls", "-e", "trace=" + call}});
		// "<{dir}>" becomes the probe's own directory in the angle brackets strace -y puts round a
		// path. Only the count found with it is carried over, so the aimed run may use another
		// directory.
		std::string marker = aim.marker;
		size_t at = marker.find("{dir}");
		if (at != std::string::npos)
			marker.replace(at, 5, fs::path(probe / s.file).parent_path().string());
		int k = Occurrence(ReadTrace(logdir / "calls"), call, marker);
		if (k == 0)
			ADD_FAILURE() << "a clean run makes no " << call << " with " << marker;
		// With k = 2 and two calls, "fsync:error=EIO" becomes "fsync:error=EIO:when=2..3"; with
		// one call it ends in ":when=2".
		injections.push_back(aim.inject + ":when=" + std::to_string(k) +
		    (aim.calls > 1 ? ".." + std::to_string(k + aim.calls - 1) : ""));
	}
	return injections;
}

const Scenario &ScenarioNamed(const std::string &name)
{
	for (const Scenario &s : kScenarios)
		if (name == s.name)
			return s;
	// The first scenario is returned only so that the caller has a valid reference; the test has
	// failed by then.
	ADD_FAILURE() << "no scenario " << name;
	return kScenarios.front();
}

// "1234 fsync(3) = 0" gives the name "fsync" and keeps the whole line. A log that does not exist
// yet gives no calls, and a last line still without its line end counts; StartHeld needs both
// while it polls.
std::vector<TracedCall> ReadTrace(const std::string &log)
{
	std::vector<TracedCall> calls;
	std::ifstream in(log);
	for (std::string line; std::getline(in, line);) {
		// A process id (-f) or a time (-ttt) may stand before the name.
		size_t start = line.find_first_not_of("0123456789. ");
		size_t paren = line.find('(', start);
		if (start == std::string::npos || paren == std::string::npos ||
		    line.compare(start, 3, "+++") == 0 || line.compare(start, 3, "---") == 0)
			continue;
		calls.push_back({line.substr(start, paren - start), line});
	}
	return calls;
}

std::map<std::string, int> CountCalls(const std::string &log)
{
	std::map<std::string, int> counts;
	for (const TracedCall &c : ReadTrace(log))
		counts[c.name]++;
	return counts;
}

// Calls of that name count whether or not they hold marker: for fsync(3</a>), write(...),
// fsync(4</b>), the marker "</b>" gives 2.
int Occurrence(const std::vector<TracedCall> &calls, const std::string &call,
    const std::string &marker)
{
	int k = 0;
	for (const TracedCall &c : calls) {
		if (c.name != call)
			continue;
		k++;
		if (c.line.find(marker) != std::string::npos)
			return k;
	}
	return 0;
}

Started StartHeld(const TempDir &dir, const std::vector<std::string> &args, RunOptions options,
    const std::string &log, const Hold &hold)
{
	std::string trace = hold.call;
	if (!hold.trace.empty())
		trace += (trace.empty() ? "" : ",") + hold.trace;
	// Replaces any wrapper the caller set; options is a copy, so the caller's own is untouched.
	options.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=" + trace};
	if (hold.times)
		options.wrapper.push_back("-ttt");
	// The second fsync held on its way in for the default time gives
	// "inject=fsync:delay_enter=1000000:when=2".
	if (!hold.call.empty())
		options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + hold.call + ":" +
		    (hold.made ? "delay_exit=" : "delay_enter=") + std::to_string(hold.micros) +
		    ":when=" + std::to_string(hold.when)});
	for (const std::string &inject : hold.injects)
		options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + inject});
	Started run = StartDrvmov(dir, args, options);
	if (hold.call.empty())
		return run;
	// strace writes a call's line as the call begins, and marks it DELAYED
	// as a hold on its way out begins.
	for (int i = 0; i < 2000; i++) {
		std::vector<TracedCall> calls = ReadTrace(log);
		int k = 0;
		for (const TracedCall &c : calls)
			k += c.name == hold.call;
		// For a hold on the way out, the mark must be on the last line: once another call follows,
		// the hold is over. hold.when is at least 1, so calls is not empty when back() is reached.
		if (k >= hold.when && (!hold.made || calls.back().line.find("(DELAYED)") !=
		    std::string::npos))
			return run;
		usleep(5000);
	}
	ADD_FAILURE() << "the run was never held at " << hold.call;
	// The run is handed back even so, for the caller to reap with FinishDrvmov.
	return run;
}

// Lines are compared by their position, with no search for moved ones: "a", "b" against "a", "c"
// shows -b and +c, but a line put in at the top makes the ones after it differ as well.
std::string PreviewOf(const std::string &was, const std::string &now, const std::string &label)
{
	auto lines = [](std::string text) {
		text = text.substr(0, text.find('\x1a'));
		std::vector<std::string> lines;
		for (size_t at = 0; at < text.size();) {
			size_t end = text.find("\r\n", at);
			lines.push_back(text.substr(at, end == std::string::npos ? end : end - at));
			// A CR LF at the very end adds no empty line, while two do: kNew has one empty line
			// more than kOld, shown as a lone +.
			at = end == std::string::npos ? text.size() : end + 2;
		}
		return lines;
	};
	std::vector<std::string> a = lines(was), b = lines(now);
	std::string shown;
	for (size_t i = 0; i < a.size() || i < b.size(); i++) {
		if (i < a.size() && i < b.size() && a[i] == b[i])
			continue;
		if (i < a.size())
			shown += "-" + a[i] + "\r\n";
		if (i < b.size())
			shown += "+" + b[i] + "\r\n";
	}
	return shown.empty() ? "" : "--- " + label + "\r\n+++ " + label + "\r\n" + shown;
}
