// The write-back where the process's start, the kernel's rules and other
// programs' holds on the file press on it: closed standard descriptors,
// links the kernel would not follow, leases and locks held by others, too
// few descriptors, inode flags, a file moved in at the last moment, and
// the recovery the README gives after a kill in place.

#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kCreate = "\nCouldn't create file CARD.ctl\n";

void Shell(const std::string &command)
{
	ASSERT_EQ(system(command.c_str()), 0) << command;
}

struct stat StatOf(const std::string &path)
{
	struct stat st{};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st;
}

// A run started with standard input and output (and error) closed: the
// directory and the control file would take descriptors 0 and 1, and a
// message meant for the user would land in the file.  Whatever the run
// ends in, the file holds its old text or the new one, never a message.
TEST_F(Posix, ClosedStandardDescriptorsNeverReceiveTheFile)
{
	std::string unended = kOld.substr(0, kOld.size() - 3);	// no line end after END
	const std::string prefix49(49, 'P');
	struct Case {
		const char *name;
		std::vector<std::string> args;
		long fsizelimit;
		int status;
		std::string after;
	} cases[] = {
		{"rewritten", kToC, -1, 0, kNew},
		{"a line too long", {"CARD.CRD", prefix49}, -1, 1, unended},
		{"a failed write", kToC, 100, 255, unended},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		dir.Write("CARD.ctl", c.status == 0 ? kOld : unended);
		RunResult r = RunDrvmov(dir, c.args, {.fsizelimit = c.fsizelimit,
		    .wrapper = {"sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"}});
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", c.after}}));
	}
}

// A bare chroot may have no /dev/null to put on a closed standard input:
// the run goes on all the same, and says on its standard output what it
// says anywhere.  /dev is an empty file system of the run's own here.
TEST_F(Root, NoDevNullStillLeavesTheRunItsSay)
{
	if (Missing("unshare") || Missing("mountpoint"))
		GTEST_SKIP() << "needs unshare and mountpoint (util-linux)";
	// /dev made private in the run's own namespace, and only it: in a
	// chroot, / is no mount and cannot be.
	if (system("mountpoint -q /dev") != 0)
		GTEST_SKIP() << "needs /dev to be a mount, to mount another over it";
	for (bool found : {true, false}) {
		SCOPED_TRACE(found ? "rewritten" : "not found");
		TempDir dir;
		if (found)
			dir.Write("CARD.ctl", kOld);
		RunResult r = RunDrvmov(dir, kToC, {.wrapper = {"unshare", "-m",
		    "--propagation", "unchanged", "sh", "-c",
		    "mount --make-private /dev && mount -t tmpfs none /dev && "
		    "exec \"$0\" \"$@\" <&- 2>&-"}});
		EXPECT_EQ(r.status, found ? 0 : 1);
		EXPECT_EQ(r.out, found ? "" : "Couldn't find CARD.CRD");
		EXPECT_EQ(dir.Entries(), found ? (Files{{"CARD.ctl", kNew}}) : Files{});
	}
}

// The kernel follows no link of another user in a sticky world-writable
// directory (fs.protected_symlinks), and none at all on a nosymfollow
// mount: neither does the program.  Root's run of a card whose control
// file is such a link, to a file only root may read, finds nothing.
TEST_F(Root, ALinkTheKernelWouldNotFollowIsNotFollowed)
{
	// Debian's own setting; where it is off, it is put on and left so, since
	// tests that run at once must not see it change under them.
	std::string setting = "/proc/sys/fs/protected_symlinks";
	std::string now;
	std::ifstream(setting) >> now;
	if (now != "1" && system(("echo 1 > " + setting + " 2>/dev/null").c_str()) != 0)
		GTEST_SKIP() << "fs.protected_symlinks is off and cannot be put on here";

	TempDir dir;
	dir.Write("private/CARD.ctl", kOld);
	ASSERT_EQ(chmod((dir / "private/CARD.ctl").c_str(), 0600), 0);
	dir.Write("public/", "");
	ASSERT_EQ(chmod((dir / "public").c_str(), 01777), 0);
	std::string link = dir / "public/CARD.ctl";
	ASSERT_EQ(symlink("../private/CARD.ctl", link.c_str()), 0);
	for (uid_t owner : {kNobody, 0u}) {
		SCOPED_TRACE(owner ? "another user's link" : "root's own link");
		ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
		dir.Write("private/CARD.ctl", kOld);
		RunResult r = RunDrvmov(dir, kToC, {.cwd = "public"});
		EXPECT_EQ(r.status, owner ? 1 : 0);
		EXPECT_EQ(r.out, owner ? "Couldn't find CARD.CRD" : "");
		EXPECT_EQ(dir.Read("private/CARD.ctl"), owner ? kOld : kNew);
		EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
	}

	std::string mnt = dir / "nosym";
	dir.Write("nosym/", "");
	if (mount("drvmov", mnt.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=64k") != 0)
		GTEST_SKIP() << "no nosymfollow tmpfs can be mounted here";
	dir.Write("nosym/lib/CARD.ctl", kOld);
	ASSERT_EQ(symlink("lib/CARD.ctl", (mnt + "/CARD.ctl").c_str()), 0);
	RunResult r = RunDrvmov(dir, kToC, {.cwd = "nosym"});
	std::string text = dir.Read("nosym/lib/CARD.ctl");
	umount2(mnt.c_str(), MNT_DETACH);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Couldn't find CARD.CRD");
	EXPECT_EQ(text, kOld);
}

// Users of the link tests: two owners of card libraries, and a group they
// share one in.
constexpr unsigned kOne = 2001, kTwo = 2002, kShared = 3000, kRoot = 0;

// An entry of a tree laid out for the link tests: a directory ("name/"), a
// link ("name@", text its target) or a file of text, with its owner, its
// mode where it is not as made, and its group where it is not the owner's.
struct Entry {
	std::string name, text;
	unsigned owner;
	mode_t mode = 0;
	unsigned group = ~0u;
};

// Lays the tree out below dir, which every user may search.
void Lay(const TempDir &dir, const std::vector<Entry> &tree)
{
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	for (const Entry &e : tree) {
		std::string path = dir / e.name;
		if (e.name.back() == '@') {
			path.pop_back();
			ASSERT_EQ(symlink(e.text.c_str(), path.c_str()), 0) << path;
		} else {
			dir.Write(e.name, e.text);
		}
		unsigned group = e.group == ~0u ? e.owner : e.group;
		ASSERT_EQ(lchown(path.c_str(), e.owner, group), 0) << path;
		if (e.mode) {
			ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << path;
		}
	}
}

// A file of short lines that is no control file at all: a link that leads
// a run to it would see it cut to twenty lines in CR LF.
std::string ShortLines()
{
	std::string text;
	for (int i = 0; i < 40; i++)
		text += "user" + std::to_string(i) + ":x:" + std::to_string(i) + "\n";
	return text;
}

// A link is followed only when it is the runner's, root's, or owned by the
// owner of the file it leads to, every link on the way: one planted by
// another user (in a directory of theirs that is not sticky, or in a
// library a group shares) never leads a run, root's above all, to a file
// that user could not change.  It is "Couldn't find", and nothing changes.
TEST_F(Root, ALinkIsFollowedOnlyWhereItsOwnerCouldChangeTheFile)
{
	struct Case {
		const char *name;
		std::vector<Entry> tree;
		std::string cwd;
		unsigned runner;
		std::string file;	// what the way ends at
		bool followed;
		std::vector<unsigned> groups = {};
		std::vector<std::string> wrapper = {};
	};
	const std::string secret = ShortLines();
	const Case cases[] = {
		{"another user's link to a file of root's, for root",
		    {{"private/", "", kRoot, 0700}, {"private/passwd", secret, kRoot, 0644},
		        {"cards/", "", kOne}, {"cards/CARD.CRD", "", kOne},
		        {"cards/CARD.ctl@", "../private/passwd", kOne}},
		    "cards", kRoot, "private/passwd", false},
		{"a group member's link to another member's private file",
		    {{"home/", "", kTwo, 0700}, {"home/mine.ctl", kOld, kTwo, 0600},
		        {"lib/", "", kRoot, 02775, kShared}, {"lib/CARD.CRD", "", kOne},
		        {"lib/CARD.ctl@", "../home/mine.ctl", kOne}},
		    "lib", kTwo, "home/mine.ctl", false, {kShared}},
		{"the runner's own link to another user's file",
		    {{"one/", "", kOne}, {"one/CARD.ctl", kOld, kOne, 0666}, {"two/", "", kTwo},
		        {"two/CARD.ctl@", "../one/CARD.ctl", kTwo}},
		    "two", kTwo, "one/CARD.ctl", true},
		{"a link of the file's owner, for root",
		    {{"one/", "", kOne}, {"one/lib/", "", kOne}, {"one/lib/CARD.ctl", kOld, kOne},
		        {"one/CARD.ctl@", "lib/CARD.ctl", kOne}},
		    "one", kRoot, "one/lib/CARD.ctl", true},
		{"root's link, for a user",
		    {{"one/", "", kOne}, {"one/lib/", "", kOne}, {"one/lib/CARD.ctl", kOld, kOne},
		        {"one/CARD.ctl@", "lib/CARD.ctl", kRoot}},
		    "one", kOne, "one/lib/CARD.ctl", true},
		{"a chain whose second link is another user's",
		    {{"two/", "", kTwo}, {"two/private/", "", kTwo, 0700},
		        {"two/private/CARD.ctl", kOld, kTwo, 0600}, {"one/", "", kOne},
		        {"one/CARD.ctl@", "../two/private/CARD.ctl", kOne},
		        {"two/CARD.ctl@", "../one/CARD.ctl", kTwo}},
		    "two", kTwo, "two/private/CARD.ctl", false},
		{"a chain of two other users' links, for root",
		    {{"two/", "", kTwo}, {"two/private/", "", kTwo, 0700},
		        {"two/private/CARD.ctl", kOld, kTwo, 0600},
		        {"two/CARD.ctl@", "private/CARD.ctl", kTwo}, {"one/", "", kOne},
		        {"one/CARD.ctl@", "../two/CARD.ctl", kOne}},
		    "one", kRoot, "two/private/CARD.ctl", false},
		{"a chain of the runner's link and root's",
		    {{"one/", "", kOne}, {"one/CARD.ctl", kOld, kOne, 0666}, {"etc/", "", kRoot},
		        {"etc/CARD.ctl@", "../one/CARD.ctl", kRoot}, {"two/", "", kTwo},
		        {"two/CARD.ctl@", "/../etc/../etc/CARD.ctl", kTwo}},
		    "two", kTwo, "one/CARD.ctl", true},
		{"another user's link among the directories on the way",
		    {{"two/", "", kTwo}, {"two/private/", "", kTwo, 0700},
		        {"two/private/CARD.ctl", kOld, kTwo, 0600}, {"one/", "", kOne},
		        {"one/way@", "../two/private", kOne},
		        {"two/CARD.ctl@", "../one/way/CARD.ctl", kTwo}},
		    "two", kTwo, "two/private/CARD.ctl", false},
		// There both owners show as the overflow user, nobody.
		{"another user's link to a third's file, in a user namespace that maps only root",
		    {{"one/", "", kRoot, 0755}, {"one/CARD.ctl", kOld, kTwo, 0666},
		        {"cards/", "", kRoot, 0755}, {"cards/CARD.ctl@", "../one/CARD.ctl", kOne}},
		    "cards", kRoot, "one/CARD.ctl", false, {}, {"unshare", "--user", "--map-root-user"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (!c.wrapper.empty() && system("unshare --user --map-root-user true 2>/dev/null") != 0) {
			printf("skipped: %s: no user namespace can be made here\n", c.name);
			continue;
		}
		TempDir dir;
		std::vector<Entry> tree = c.tree;
		// The chain through / names the test's own directory.
		for (Entry &e : tree)
			if (e.text.rfind("/../", 0) == 0)
				e.text = dir.path() + e.text.substr(3);
		Lay(dir, tree);
		Files after = dir.Entries();
		if (c.followed)
			after[c.file] = kNew;
		RunResult r = RunDrvmov(dir, kToC, {.cwd = c.cwd, .unprivileged = c.runner != kRoot,
		    .wrapper = c.wrapper, .groups = c.groups, .user = c.runner});
		EXPECT_EQ(r.status, c.followed ? 0 : 1);
		EXPECT_EQ(r.out, c.followed ? "" : "Couldn't find CARD.CRD");
		EXPECT_EQ(dir.Entries(), after);
	}
}

// Root's link to a user's card is swapped for that user's link to a file of
// root's while root's run is between looking the link up and opening what
// it leads to: before the link's text is read, or just after.  The text
// comes from the link whose owner was looked at, and the way the kernel
// then takes must end at the same file: the run finds nothing, and writes
// neither file.
TEST_F(Traced, ALinkSwappedBetweenTheLookUpAndTheOpenIsNeverHalfFollowed)
{
	for (bool made : {false, true}) {
		SCOPED_TRACE(made ? "once the link's text is read" : "before it is");
		TempDir dir, scratch;
		Lay(dir, {{"private/", "", kRoot, 0700}, {"private/secret", kOld, kRoot, 0600},
		    {"cards/", "", kOne}, {"cards/lib/", "", kOne}, {"cards/lib/CARD.ctl", kOld, kOne},
		    {"cards/CARD.ctl@", "lib/CARD.ctl", kRoot},
		    {"cards/PLANTED.ctl@", "../private/secret", kOne}});
		const std::string log = scratch / "calls";
		Started run = StartHeld(dir, kToC, {.cwd = "cards"}, log,
		    {.call = "readlinkat", .made = made});
		ASSERT_EQ(rename((dir / "cards/PLANTED.ctl").c_str(), (dir / "cards/CARD.ctl").c_str()), 0);
		Files after = dir.Entries();
		RunResult r = FinishDrvmov(run);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "Couldn't find CARD.CRD");
		EXPECT_EQ(dir.Entries(), after);
		EXPECT_EQ(dir.Read("private/secret"), kOld);
	}
}

// Another process's hold on the control file, as a child of the test: a
// lease (as Samba's kernel oplocks take), flock's lock, or a byte-range
// lock, POSIX's or an open file description's (as Samba's locks and wine's
// LockFile are).  It lets go when the run asks (the lease's break signal)
// or a moment later (a lock), or never.
enum class Hold { kWriteLease, kReadLease, kFlock, kPosixLock, kOfdLock };

bool TakeHold(int fd, Hold hold)
{
	struct flock range = {};
	range.l_whence = SEEK_SET;
	switch (hold) {
	case Hold::kWriteLease:
		return fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
	case Hold::kReadLease:
		return fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
	case Hold::kFlock:
		return flock(fd, LOCK_EX) == 0;
	case Hold::kPosixLock:
		// A few bytes of the middle only: any part of the file counts.
		range.l_type = F_WRLCK;
		range.l_start = 100;
		range.l_len = 10;
		return fcntl(fd, F_SETLK, &range) == 0;
	case Hold::kOfdLock:
		range.l_type = F_RDLCK;
		return fcntl(fd, F_OFD_SETLK, &range) == 0;
	}
	return false;
}

pid_t StartHolding(const std::string &file, Hold hold, bool letsgo)
{
	int ready[2];
	EXPECT_EQ(pipe(ready), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		sigset_t io;
		sigemptyset(&io);
		sigaddset(&io, SIGIO);
		sigprocmask(SIG_BLOCK, &io, nullptr);
		bool reads = hold == Hold::kReadLease || hold == Hold::kOfdLock;
		int fd = open(file.c_str(), reads ? O_RDONLY : O_RDWR);
		bool held = TakeHold(fd, hold);
		char c = held ? 'y' : 'n';
		(void)!write(ready[1], &c, 1);
		if (!held)
			_exit(1);
		if (!letsgo)
			pause();
		if (hold == Hold::kWriteLease || hold == Hold::kReadLease)
			sigwaitinfo(&io, nullptr);
		else
			usleep(300 * 1000);
		_exit(0);
	}
	close(ready[1]);
	char c = 'n';
	EXPECT_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	if (c != 'y') {
		waitpid(pid, nullptr, 0);
		return -1;
	}
	return pid;
}

// A hold that is let go is waited for, and the run goes on; one that is
// kept past the wait gives status 2, the file untouched.  A hold is never
// "not found".  The file is opened for writing only to be written in
// place, so a read lease stops only such a run (a file with a second
// name); a write lease stops any.
TEST_F(Root, AHoldOfAnotherProgramIsWaitedForAWhile)
{
	struct Case {
		const char *name;
		Hold hold;
		bool inplace;
	};
	const Case cases[] = {
		{"a write lease", Hold::kWriteLease, false},
		{"a read lease, in place", Hold::kReadLease, true},
		{"flock's lock", Hold::kFlock, false},
		{"a POSIX lock on some bytes", Hold::kPosixLock, false},
		{"a read lock of an open file description", Hold::kOfdLock, false},
	};
	// Every row's hold is taken and its run started at once: the runs wait
	// side by side, not each after the one before.
	struct Row {
		const Case &c;
		bool letsgo;
		std::unique_ptr<TempDir> dir;
		pid_t holder;
		Started run;
	};
	std::vector<Row> rows;
	RowSkips skips;
	for (const Case &c : cases) {
		for (bool letsgo : {true, false}) {
			auto dir = std::make_unique<TempDir>();
			dir->Write("CARD.ctl", kOld);
			if (c.inplace) {
				ASSERT_EQ(link((*dir / "CARD.ctl").c_str(), (*dir / "OTHER.ctl").c_str()), 0);
			}
			dir->GiveAway();
			pid_t holder = StartHolding(*dir / "CARD.ctl", c.hold, letsgo);
			if (!skips.Runs(c.name, holder < 0 ? "none can be taken on " + dir->path() : ""))
				continue;
			Started run = StartDrvmov(*dir, kToC, {.unprivileged = true});
			rows.push_back({c, letsgo, std::move(dir), holder, run});
		}
	}
	for (Row &row : rows) {
		SCOPED_TRACE(std::string(row.c.name) + (row.letsgo ? " let go" : " kept"));
		RunResult r = FinishDrvmov(row.run);
		kill(row.holder, SIGKILL);
		waitpid(row.holder, nullptr, 0);
		EXPECT_EQ(r.status, row.letsgo ? 0 : 2);
		EXPECT_EQ(r.out, row.letsgo ? "" : kCreate);
		Files left = {{"CARD.ctl", row.letsgo ? kNew : kOld}};
		if (row.c.inplace)
			left["OTHER.ctl"] = left["CARD.ctl"];
		EXPECT_EQ(row.dir->Entries(), left);
	}
	skips.End();
}

// With descriptors for the files it needs and no more, a run on a control
// file behind a link fails the look-up and says so, the file untouched.
TEST_F(Root, TooFewDescriptorsEndTheLookUpAndSaySo)
{
	TempDir dir;
	dir.Write("lib/CARD.ctl", kOld);
	ASSERT_EQ(symlink("lib/CARD.ctl", (dir / "CARD.ctl").c_str()), 0);
	RunResult r = RunDrvmov(dir, kToC, {.wrapper = {"sh", "-c", "ulimit -n 6; exec \"$0\" \"$@\""}});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Couldn't find CARD.CRD");
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl@", "lib/CARD.ctl"}, {"lib/", ""},
	    {"lib/CARD.ctl", kOld}}));
}

// Another program moves its own file to the control file's name after the
// run's last look and before its rename: the exchange that puts the new
// file in place brings that file out, so it goes back, and nothing is
// written.  strace holds the run at the exchange; its trace shows that the
// move came between the last look and the exchange.
TEST_F(Traced, AFileMovedInAtTheLastMomentIsNotOverwritten)
{
	const std::string theirs = Dos(std::vector<std::string>(19, "THEIRS"));
	TempDir dir, logdir;
	dir.Write("cards/CARD.ctl", kOld);
	dir.Write("cards/other.ctl", theirs);
	dir.GiveAway();
	logdir.GiveAway();
	std::string log = logdir / "calls";
	Started run = StartHeld(dir, kToC, {.cwd = "cards", .unprivileged = true}, log,
	    {.call = "renameat2", .trace = "newfstatat", .times = true});
	struct timespec moved;
	clock_gettime(CLOCK_REALTIME, &moved);
	ASSERT_EQ(rename((dir / "cards/other.ctl").c_str(), (dir / "cards/CARD.ctl").c_str()), 0);
	RunResult r = FinishDrvmov(run);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, kCreate);
	EXPECT_EQ(dir.Entries(), (Files{{"cards/", ""}, {"cards/CARD.ctl", theirs}}));

	double movedat = (double)moved.tv_sec + (double)moved.tv_nsec / 1e9;
	double lastlook = 0, exchange = 0;
	for (const TracedCall &c : ReadTrace(log)) {
		double at = std::stod(c.line);
		if (c.name == "renameat2" && exchange == 0)
			exchange = at;
		else if (c.name == "newfstatat" && exchange == 0)
			lastlook = at;
	}
	EXPECT_LT(lastlook, movedat);
	EXPECT_LT(movedat, exchange + 1.0);
}

// A run killed while it writes in place a text shorter than the old one,
// between the write and the cut: the file holds the new text padded with
// Ctrl-Z to the old length, which reads as the new text, and the copy
// beside it the new text exactly.  The README's recovery copies that text
// into the file, which stays the file it was: its inode, its owner, its
// mode and its second name.
TEST_F(Traced, TheRecoveryAfterAKillInPlaceKeepsTheFile)
{
	std::string old = kOld;
	old.replace(old.find("OLD.ROM"), 7, "A_MUCH_LONGER_OLD_NAME.ROM");
	TempDir dir;
	dir.Write("CARD.ctl", old);
	dir.Write("lib/", "");
	ASSERT_EQ(link((dir / "CARD.ctl").c_str(), (dir / "lib/CARD.ctl").c_str()), 0);
	dir.GiveAway();
	ASSERT_EQ(chmod((dir / "CARD.ctl").c_str(), 0640), 0);
	Identity before = IdentityOf(dir / "CARD.ctl");
	RunResult r = RunDrvmov(dir, kToC, {.unprivileged = true,
	    .wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate",
		"-e", "inject=ftruncate:signal=SIGKILL:when=1"}});
	ASSERT_EQ(r.signal, SIGKILL);
	std::string side;
	for (auto &[name, bytes] : dir.Entries())
		if (name.compare(0, 16, "CARD.ctl.drvmov-") == 0)
			side = name;
	ASSERT_FALSE(side.empty());
	ASSERT_EQ(dir.Read(side), kNew);
	ASSERT_EQ(dir.Read("CARD.ctl"), kNew + std::string(old.size() - kNew.size(), '\x1a'));

	// As the README writes it, with the names of this card.
	Shell("cd " + dir.path() + " && cat " + side + " > CARD.ctl && rm " + side);
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kNew}, {"lib/", ""}, {"lib/CARD.ctl", kNew}}));
	EXPECT_EQ(IdentityOf(dir / "CARD.ctl"), before);
}

// Inode flags, on a loop-mounted ext4 image, which has them all.
class Ext4 : public OnExt4<Root> {};

int FlagsOf(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	int flags = -1;
	EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
	close(fd);
	return flags;
}

// Flags the owner may set come back on the new file.  Where the new file
// cannot take them (here strace fails the one FS_IOC_SETFLAGS, as a flag
// only root may set would), the file is written in place and keeps them.
TEST_F(Ext4, InodeFlagsAreKept)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "run on the plain build: the sanitizers cannot run under ptrace";
#endif
	TempDir logdir;
	logdir.GiveAway();
	std::string log = logdir / "calls";
	int setflags = 0;	// which ioctl gives the new file its flags
	for (bool settable : {true, false}) {
		SCOPED_TRACE(settable ? "flags given to the new file" : "flags that cannot be given");
		std::string file = dir / "disk/cards/CARD.ctl";
		dir.Write("disk/cards/CARD.ctl", kOld);
		Shell("chown -R 65534:65534 " + (dir / "disk/cards") + " && chattr +d +A +s " + file);
		int flags = FlagsOf(file);
		Identity before = IdentityOf(file);
		std::vector<std::string> wrapper = {"strace", "-qq", "-o", log, "-e", "trace=ioctl"};
		if (!settable)
			wrapper.insert(wrapper.end(), {"-e",
			    "inject=ioctl:error=EPERM:when=" + std::to_string(setflags)});
		RunResult r = RunDrvmov(dir, kToC,
		    {.cwd = "disk/cards", .unprivileged = true, .wrapper = wrapper});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(dir.Read("disk/cards/CARD.ctl"), kNew);
		EXPECT_EQ(FlagsOf(file), flags);
		Identity after = IdentityOf(file);
		EXPECT_EQ(Kept(after), Kept(before));
		EXPECT_EQ(after.inode != before.inode, settable);
		if (settable) {
			setflags = Occurrence(ReadTrace(log), "ioctl", "FS_IOC_SETFLAGS");
			ASSERT_GT(setflags, 0) << "no FS_IOC_SETFLAGS";
		} else {
			// The new file was offered the flags, and refused them.
			std::vector<TracedCall> calls = ReadTrace(log);
			ASSERT_GE(calls.size(), (size_t)setflags);
			const std::string &refused = calls[(size_t)setflags - 1].line;
			EXPECT_NE(refused.find("FS_IOC_SETFLAGS, [FS_SECRM_FL|FS_NODUMP_FL|FS_NOATIME_FL"),
			    std::string::npos) << refused;
			EXPECT_NE(refused.find("EPERM (Operation not permitted) (INJECTED)"),
			    std::string::npos) << refused;
		}
		Shell("rm -rf " + (dir / "disk/cards") + " " + log);
	}
}

} // namespace

// While a run replaces the file, another program's byte-range lock waits
// for it: the run holds a read lock of its open file description from its
// read to its end.  A program that takes a write lock meanwhile is refused
// at once, and one that takes a lock to read after the run's first look
// stops the run at its last, so that neither has its own write dropped by
// the replace.  strace holds the run at the copy's sync.
TEST_F(Traced, AnotherProgramsLockTakenDuringTheRunIsNeverRunOver)
{
	for (short type : {F_WRLCK, F_RDLCK}) {
		SCOPED_TRACE(type == F_WRLCK ? "a write lock" : "a read lock");
		TempDir dir, logdir;
		dir.Write("CARD.ctl", kOld);
		dir.GiveAway();
		logdir.GiveAway();
		const std::string log = logdir / "calls";
		Started run = StartHeld(dir, kToC, {.unprivileged = true}, log,
		    {.call = "fsync", .made = true});
		int fd = open((dir / "CARD.ctl").c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		struct flock range = {};
		range.l_type = type;
		range.l_whence = SEEK_SET;
		int locked = fcntl(fd, F_SETLK, &range);
		RunResult r = FinishDrvmov(run);
		close(fd);
		if (type == F_WRLCK) {
			EXPECT_EQ(locked, -1) << "a write lock was had while the run held the file";
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kNew}}));
		} else {
			EXPECT_EQ(locked, 0);
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out, kCreate);
			EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kOld}}));
		}
	}
}

// A link whose text is as long as the kernel follows, 4,095 bytes, leads
// to its file.
TEST_F(Root, ALinkAsLongAsTheKernelFollowsIsFollowed)
{
	TempDir dir;
	dir.Write("lib/CARD.ctl", kOld);
	std::string text = dir.path() + "/";
	const std::string rest = "lib/CARD.ctl";
	while (text.size() + rest.size() < 4095)
		text += text.size() + rest.size() + 2 <= 4095 ? "./" : "/";
	text += rest;
	ASSERT_EQ(text.size(), 4095u);
	ASSERT_EQ(symlink(text.c_str(), (dir / "CARD.ctl").c_str()), 0);
	RunResult r = RunDrvmov(dir, kToC);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(dir.Read("lib/CARD.ctl"), kNew);
}
