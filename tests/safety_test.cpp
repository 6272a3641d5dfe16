// The write-back's promises where other runs, other users and the file
// system's own rules press on them: runs on one card take turns, the file
// that was read is the file that is replaced, the file keeps its owner,
// group, mode, ACL, attributes and links, and no signal ends a run halfway.

#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {


// cards/CARD.ctl holding text, all of it the unprivileged user's, and the
// directory read-only when the file is to be written in place.
void Cards(const TempDir &dir, const std::string &text, bool inplace)
{
	dir.Write("cards/CARD.ctl", text);
	dir.GiveAway();
	if (inplace) {
		ASSERT_EQ(chmod((dir / "cards").c_str(), 0555), 0);
	}
}

// A message nobody reads changes no status.
TEST_F(Posix, AClosedPipeOnStdoutEndsNoRun)
{
	struct {
		const char *name;
		std::vector<std::string> args;
		int status;
	} runs[] = {
		{"usage", {"CARD"}, 1},
		{"missing", {"OTHER", "A:", "C:"}, 1},
		{"read-only", kToC, 2},
	};
	for (auto &run : runs) {
		SCOPED_TRACE(run.name);
		TempDir dir;
		dir.Write("CARD.ctl", kOld);
		chmod((dir / "CARD.ctl").c_str(), 0444);
		RunResult r = RunDrvmov(dir, run.args, {.closedstdout = true});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, run.status);
		EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kOld}}));
	}
}

// A pipe named like the control file is never opened: a writer waiting on
// it stays waiting, and its data stays its own.
TEST_F(Posix, APipeIsNeverOpened)
{
	TempDir dir;
	ASSERT_EQ(mkfifo((dir / "CARD.ctl").c_str(), 0644), 0);
	pid_t writer = fork();
	if (writer == 0) {
		int fd = open((dir / "CARD.ctl").c_str(), O_WRONLY);
		_exit(fd < 0 ? 1 : 0);
	}
	RunResult r = RunDrvmov(dir, kToC);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Couldn't find CARD.CRD");
	usleep(100 * 1000);
	int status;
	EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer was let through";
	kill(writer, SIGKILL);
	waitpid(writer, &status, 0);
}

// Read-only is read-only for root too, as DOS's attribute is.
TEST_F(Root, AFileWithNoWriteBitIsNotWrittenByRoot)
{
	TempDir dir;
	dir.Write("CARD.ctl", kOld);
	ASSERT_EQ(chmod((dir / "CARD.ctl").c_str(), 0444), 0);
	RunResult r = RunDrvmov(dir, kToC);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "\nCouldn't create file CARD.ctl\n");
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kOld}}));
}

void Shell(const std::string &command)
{
	ASSERT_EQ(system(command.c_str()), 0) << command;
}

// An ACL and extended attributes come back as they were, mode and mask
// included, whether the run is the owner's or root's.  Where one cannot be
// given to the new file (strace fails the fsetxattr), the file is written
// in place and keeps them all.
TEST_F(Root, AnAclAndAttributesAreKept)
{
	if (Missing("setfacl"))
		GTEST_SKIP() << "needs setfacl (acl)";
	auto lay = [](const TempDir &dir) {
		dir.Write("CARD.ctl", kOld);
		dir.GiveAway();
		std::string file = dir / "CARD.ctl";
		Shell("setfacl -m u:1234:rw-,g::---,o::--- " + file);
		ASSERT_EQ(setxattr(file.c_str(), "user.origin", "disk 3", 6, 0), 0);
	};
	for (int run : {0, 1, 2}) {
		bool owner = run == 1, refused = run == 2;
		SCOPED_TRACE(refused ? "an attribute refused" : owner ? "run by the owner" : "run by root");
#ifdef __SANITIZE_ADDRESS__
		if (refused)
			GTEST_SKIP() << "the rest on the plain build: the sanitizers cannot run under ptrace";
#endif
		TempDir dir;
		lay(dir);
		std::string file = dir / "CARD.ctl";
		Identity id = IdentityOf(file);
		ASSERT_EQ(id.attributes.count("system.posix_acl_access"), 1u);
		std::vector<std::string> wrapper;
		if (refused) {
			// The user attribute's, in a clean run.
			TempDir probe, logdir;
			lay(probe);
			RunDrvmov(probe, kToC, {.wrapper = {"strace", "-qq", "-o", logdir / "calls",
			    "-e", "trace=fsetxattr"}});
			int k = Occurrence(ReadTrace(logdir / "calls"), "fsetxattr", "\"user.origin\"");
			ASSERT_GT(k, 0);
			wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsetxattr",
			    "-e", "inject=fsetxattr:error=EPERM:when=" + std::to_string(k)};
		}
		RunResult r = RunDrvmov(dir, kToC, {.unprivileged = owner, .wrapper = wrapper});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kNew}}));
		EXPECT_EQ(Kept(IdentityOf(file)), Kept(id));
		EXPECT_EQ(IdentityOf(file).inode == id.inode, refused);
	}
}

// The kernel takes a file's capabilities and its set-user-ID and
// set-group-ID bits off on a write and on a change of owner: the new file
// is given them after both, on root's run and on the owner's.
TEST_F(Root, CapabilitiesAndSetIdBitsAreKept)
{
	// VFS_CAP_REVISION_2 with the effective bit, and CAP_NET_RAW permitted.
	const unsigned char capability[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
	for (bool owner : {false, true}) {
		SCOPED_TRACE(owner ? "mode 6664, run by the owner" : "a capability, run by root");
		TempDir dir;
		dir.Write("CARD.ctl", kOld);
		dir.GiveAway();
		std::string file = dir / "CARD.ctl";
		if (owner) {
			ASSERT_EQ(chmod(file.c_str(), 06664), 0);
		} else {
			ASSERT_EQ(chmod(file.c_str(), 0755), 0);
			ASSERT_EQ(setxattr(file.c_str(), "security.capability", capability,
			    sizeof capability, 0), 0);
		}
		Identity id = IdentityOf(file);
		RunResult r = RunDrvmov(dir, kToC, {.unprivileged = owner});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kNew}}));
		EXPECT_EQ(Kept(IdentityOf(file)), Kept(id));
		EXPECT_EQ(id.attributes.count("security.capability"), owner ? 0u : 1u);
		EXPECT_NE(IdentityOf(file).inode, id.inode) << "written in place, not replaced";
	}
}

// A directory's default ACL would give a new file an ACL the control file,
// which has an attribute of its own, never had.
// Where the ACL the new file took cannot be removed (strace fails the
// fremovexattr), the file is written in place instead: the same inode, and
// still no ACL of the directory's.
TEST_F(Root, ADefaultAclOfTheDirectoryIsNotTaken)
{
	if (Missing("setfacl"))
		GTEST_SKIP() << "needs setfacl (acl)";
	for (bool removable : {true, false}) {
		SCOPED_TRACE(removable ? "removed from the new file" : "not removable");
#ifdef __SANITIZE_ADDRESS__
		if (!removable)
			GTEST_SKIP() << "the rest on the plain build: the sanitizers cannot run under ptrace";
#endif
		TempDir dir;
		dir.Write("cards/CARD.ctl", kOld);
		Shell("setfacl -d -m u:1234:rwx " + (dir / "cards"));
		std::string file = dir / "cards/CARD.ctl";
		ASSERT_EQ(chmod(file.c_str(), 0640), 0);
		// An attribute of its own, for the new file's to be told from.
		ASSERT_EQ(setxattr(file.c_str(), "user.origin", "disk 3", 6, 0), 0);
		Identity id = IdentityOf(file);
		std::vector<std::string> wrapper;
		if (!removable)
			wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fremovexattr",
			    "-e", "inject=fremovexattr:error=EPERM"};
		RunResult r = RunDrvmov(dir, kToC, {.cwd = "cards", .wrapper = wrapper});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(dir.Entries(), (Files{{"cards/", ""}, {"cards/CARD.ctl", kNew}}));
		EXPECT_EQ(Kept(IdentityOf(file)), (Identity{0, 0, 0, 0640, 1, id.attributes}));
		EXPECT_EQ(IdentityOf(file).inode != id.inode, removable);
	}
}

// A member of the file's group may write it but not give a new file its
// owner: the file is written in place, and keeps owner, group and mode.
TEST_F(Root, TheOwnerAndGroupAreKeptWhereTheyCannotBeGiven)
{
	TempDir dir;
	dir.Write("cards/CARD.ctl", kOld);
	std::string cards = dir / "cards", file = dir / "cards/CARD.ctl";
	ASSERT_EQ(chown(cards.c_str(), 0, 50), 0);
	ASSERT_EQ(chmod(cards.c_str(), 0770), 0);
	ASSERT_EQ(chown(file.c_str(), 1000, 50), 0);
	ASSERT_EQ(chmod(file.c_str(), 0660), 0);
	RunResult r = RunDrvmov(dir, kToC,
	    {.cwd = "cards", .unprivileged = true, .groups = {50}});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(dir.Entries(), (Files{{"cards/", ""}, {"cards/CARD.ctl", kNew}}));
	EXPECT_EQ(Kept(IdentityOf(file)), (Identity{0, 1000, 50, 0660, 1, {}}));
}

// A file with a second name is written in place, so both names keep
// leading to it.
TEST_F(Posix, ASecondNameSeesTheNewText)
{
	TempDir dir;
	dir.Write("CARD.ctl", kOld);
	dir.Write("lib/", "");
	ASSERT_EQ(link((dir / "CARD.ctl").c_str(), (dir / "lib/CARD.ctl").c_str()), 0);
	RunResult r = RunDrvmov(dir, kToC);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kNew}, {"lib/", ""}, {"lib/CARD.ctl", kNew}}));
	EXPECT_EQ(IdentityOf(dir / "CARD.ctl").links, 2u);
}

// Runs the program held at its first faccessat2 (whether it may write the
// file, asked after the read), calls change while it is held, and lets it
// go on.  Its trace tells the test when the run is there, and shows
// afterwards what the test relies on: the file was read before that call
// and nothing written, and the run went on only after the change.
template <typename Change>
RunResult ChangedWhileHeld(const TempDir &dir, RunOptions options, Change change)
{
	TempDir scratch;
	scratch.GiveAway();
	const std::string log = scratch / "calls";
	Started run = StartHeld(dir, kToC, options, log, {.call = "faccessat2", .micros = 1500000,
	    .trace = "read,openat,write,pwrite64,ftruncate,rename,renameat2", .times = true});
	change();
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	double changed = (double)now.tv_sec + (double)now.tv_nsec / 1e9;
	RunResult r = FinishDrvmov(run);

	std::vector<TracedCall> calls = ReadTrace(log);
	size_t at = 0;
	while (at < calls.size() && calls[at].name != "faccessat2")
		at++;
	bool read = false;
	for (size_t i = 0; i < at; i++) {
		read = read || calls[i].name == "read";
		EXPECT_TRUE(calls[i].name == "read" || (calls[i].name == "openat" &&
		    calls[i].line.find("O_EXCL") == std::string::npos)) << calls[i].line;
	}
	EXPECT_TRUE(read) << "the file was not read before the faccessat2";
	EXPECT_LT(at + 1, calls.size()) << "no call after the faccessat2";
	if (at + 1 < calls.size()) {
		EXPECT_GT(std::stod(calls[at + 1].line), changed) << "the run went on before the change";
	}
	return r;
}

// The control file changed by another program while a run is between its
// read and its write-back, swapped for a link to a file outside the card's
// directory or removed: in either write-back the run writes nothing, makes
// no file in its place, and says the file cannot be written.
TEST_F(Traced, AFileChangedUnderneathIsNotWritten)
{
	struct Change {
		const char *name;
		void (*make)(const TempDir &dir);
		Files after;
	};
	const Change changes[] = {
		{"swapped for a link", [](const TempDir &dir) {
			 ASSERT_EQ(unlink((dir / "cards/CARD.ctl").c_str()), 0);
			 ASSERT_EQ(symlink("../outside/OTHER.ctl", (dir / "cards/CARD.ctl").c_str()), 0);
		 }, {{"cards/", ""}, {"cards/CARD.ctl@", "../outside/OTHER.ctl"}, {"outside/", ""},
		     {"outside/OTHER.ctl", kOld}}},
		{"removed", [](const TempDir &dir) {
			 ASSERT_EQ(unlink((dir / "cards/CARD.ctl").c_str()), 0);
		 }, {{"cards/", ""}, {"outside/", ""}, {"outside/OTHER.ctl", kOld}}},
	};
	for (const Change &change : changes) {
		for (bool inplace : {false, true}) {
			SCOPED_TRACE(std::string(change.name) + (inplace ? ", in place" : ", by rename"));
			TempDir dir;
			dir.Write("outside/OTHER.ctl", kOld);
			Cards(dir, kOld, inplace);
			RunResult r = ChangedWhileHeld(dir, {.cwd = "cards", .unprivileged = true},
			    [&] { change.make(dir); });
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out, "\nCouldn't create file CARD.ctl\n");
			EXPECT_EQ(dir.Entries(), change.after);
		}
	}
}

// The control file is a link, and the file it names is replaced by another
// program while a run is between its read and its write-back: the link
// still leads to a file, but not to the one that was read, so neither is
// written.
TEST_F(Traced, ALinksTargetSwappedUnderneathIsNotWritten)
{
	TempDir dir;
	const std::string theirs = Dos(std::vector<std::string>(19, "THEIRS"));
	dir.Write("lib/CARD.ctl", kOld);
	dir.Write("lib/OTHER.ctl", theirs);
	ASSERT_EQ(symlink("lib/CARD.ctl", (dir / "CARD.ctl").c_str()), 0);
	dir.GiveAway();
	RunResult r = ChangedWhileHeld(dir, {.unprivileged = true}, [&] {
		ASSERT_EQ(rename((dir / "lib/OTHER.ctl").c_str(), (dir / "lib/CARD.ctl").c_str()), 0);
	});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "\nCouldn't create file CARD.ctl\n");
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl@", "lib/CARD.ctl"}, {"lib/", ""},
	    {"lib/CARD.ctl", theirs}}));
}

// The new file is made for its maker alone, 0600, and its text written,
// before it is made the control file's equal: a run killed then leaves
// nothing another user may read or write.
TEST_F(Traced, TheNewFileIsTheMakersAloneAtFirst)
{
	TempDir dir;
	Cards(dir, kOld, false);
	RunResult r = RunDrvmov(dir, kToC, {.cwd = "cards", .unprivileged = true,
	    .wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fchmod",
		"-e", "inject=fchmod:signal=SIGKILL:when=1"}});
	ASSERT_EQ(r.signal, SIGKILL);
	int strays = 0;
	for (auto &[name, bytes] : dir.Entries()) {
		if (name.find(".drvmov-") == std::string::npos)
			continue;
		strays++;
		EXPECT_EQ(IdentityOf(dir / name).mode, 0600u) << name;
		EXPECT_EQ(bytes, kNew);
	}
	EXPECT_EQ(strays, 1);
	EXPECT_EQ(dir.Read("cards/CARD.ctl"), kOld);
}

// An ordinary run replaces the file by a new one; one that must be written
// in place (a read-only directory) keeps its inode, up to 8 KiB of file,
// whose old bytes it keeps to put back.  A bigger one is not written.
TEST_F(Posix, TheFileIsReplacedOrWrittenInPlaceUpTo8KiB)
{
	auto padded = [](size_t size) {
		std::string text = kOld.substr(0, kOld.size() - 1);	// no Ctrl-Z
		text += std::string(size - text.size() - 2, 'x') + "\r\n";
		return text;
	};
	struct Case {
		const char *name;
		std::string text;
		bool inplace;
		int status;
	} cases[] = {
		{"replaced", kOld, false, 0},
		{"8 KiB in place", padded(8192), true, 0},
		{"one byte over 8 KiB", padded(8193), true, 2},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		Cards(dir, c.text, c.inplace);
		Identity before = IdentityOf(dir / "cards/CARD.ctl");
		RunResult r = RunDrvmov(dir, kToC, {.cwd = "cards", .unprivileged = true});
		EXPECT_EQ(r.status, c.status) << r.out;
		EXPECT_EQ(dir.Read("cards/CARD.ctl"), c.status == 0 ? kNew : c.text);
		Identity after = IdentityOf(dir / "cards/CARD.ctl");
		EXPECT_EQ(Kept(after), Kept(before));
		EXPECT_EQ(after.inode == before.inode, c.inplace);
	}
}

// The new file is named like the file it stands in for, with .drvmov- and
// six characters: a link's target of 241 bytes leaves room for that name
// in 255, one of 242 does not, and is written in place; so is one of 255,
// the longest name there is.
TEST_F(Posix, ANameWithNoRoomForTheNewFilesIsWrittenInPlace)
{
	for (size_t len : {241u, 242u, 255u}) {
		SCOPED_TRACE(len);
		TempDir dir;
		std::string target(len - 4, 'T');
		target += ".ctl";
		dir.Write(target, kOld);
		ASSERT_EQ(symlink(target.c_str(), (dir / "CARD.ctl").c_str()), 0);
		Identity before = IdentityOf(dir / target);
		RunResult r = RunDrvmov(dir, kToC);
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl@", target}, {target, kNew}}));
		Identity after = IdentityOf(dir / target);
		EXPECT_EQ(Kept(after), Kept(before));
		EXPECT_EQ(after.inode == before.inode, len > 241);
	}
}

// A link to a control file directly in /: the directory of the target is
// / itself, not the empty name before its slash.
TEST_F(Root, ALinkToAFileInTheRootIsFollowed)
{
	std::string file = "/drvmov-test-" + std::to_string(getpid()) + ".ctl";
	{
		std::ofstream out(file, std::ios::binary);
		out << kOld;
	}
	TempDir dir;
	ASSERT_EQ(symlink(file.c_str(), (dir / "CARD.ctl").c_str()), 0);
	RunResult r = RunDrvmov(dir, kToC);
	std::ifstream in(file, std::ios::binary);
	std::string text((std::istreambuf_iterator<char>(in)), {});
	unlink(file.c_str());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(text, kNew);
}

// A link to a control file in a directory deeper than PATH_MAX bytes of
// path: the program works from descriptors, never from a whole path.
TEST_F(Posix, ALinkDeeperThanPathMaxIsFollowed)
{
	TempDir dir;
	// Twenty names of 203 bytes: short enough for one chdir, too long
	// for a whole path from /.
	constexpr size_t kPart = 203;
	std::string deep;
	for (int i = 0; i < 20; i++)
		deep += std::string(kPart, (char)('d' + i % 3)) + "/";
	ASSERT_GT(dir.path().size() + deep.size(), (size_t)PATH_MAX);
	dir.Write(deep.substr(0, (kPart + 1) * 10), "");
	// The rest below it, by relative paths that each fit.
	int at = open((dir / deep.substr(0, (kPart + 1) * 10 - 1)).c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(at, 0);
	for (int i = 10; i < 20; i++) {
		std::string part = deep.substr((size_t)i * (kPart + 1), kPart);
		ASSERT_EQ(mkdirat(at, part.c_str(), 0755), 0);
		int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
		close(at);
		at = next;
	}
	ASSERT_EQ(mkdirat(at, "lib", 0755), 0);
	int fd = openat(at, "lib/CARD.ctl", O_WRONLY | O_CREAT, 0644);
	ASSERT_EQ(write(fd, kOld.data(), kOld.size()), (ssize_t)kOld.size());
	close(fd);
	ASSERT_EQ(symlinkat("lib/CARD.ctl", at, "CARD.ctl"), 0);

	RunResult r = RunDrvmov(dir, kToC, {.cwd = deep});
	EXPECT_EQ(r.status, 0) << r.out;
	std::string text(4096, '\0');
	fd = openat(at, "lib/CARD.ctl", O_RDONLY);
	text.resize((size_t)read(fd, text.data(), text.size()));
	close(fd);
	EXPECT_EQ(text, kNew);
	struct stat st;
	EXPECT_EQ(fstatat(at, "CARD.ctl", &st, AT_SYMLINK_NOFOLLOW), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	close(at);
	// The tree is too deep for the directory's own clean-up.
	Shell("rm -rf " + dir.path() + "/*");
}

// An append-only or immutable directory keeps every new entry for good:
// no new file is made there, and the file is written in place.  On a
// loop-mounted ext4 image, which has both flags wherever the tests run.
class FlaggedDirectory : public OnExt4<Root> {};

// A directory its user may write and search but not list (mode 0300) is
// open only as a path, whose flags statx still reads.
TEST_F(FlaggedDirectory, IsWrittenInPlaceLeavingNothing)
{
	struct Case {
		const char *flag;
		mode_t mode;
		bool unprivileged;
	} cases[] = {{"+a", 0755, false}, {"+i", 0755, false}, {"+a", 0300, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.flag) + (c.unprivileged ? ", mode 0300, not root" : ""));
		std::string cards = dir / "disk/cards";
		dir.Write("disk/cards/CARD.ctl", kOld);
		if (c.unprivileged)
			Shell("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " " + cards);
		ASSERT_EQ(chmod(cards.c_str(), c.mode), 0);
		Shell(std::string("chattr ") + c.flag + " " + cards);
		RunResult r = RunDrvmov(dir, kToC, {.cwd = "disk/cards", .unprivileged = c.unprivileged});
		Shell(std::string("chattr -") + (c.flag + 1) + " " + cards);
		EXPECT_EQ(r.status, 0) << r.out;
		Files left = dir.Entries();
		for (auto it = left.begin(); it != left.end();)
			it = it->first.compare(0, 11, "disk/cards/") == 0 ? ++it : left.erase(it);
		EXPECT_EQ(left, (Files{{"disk/cards/", ""}, {"disk/cards/CARD.ctl", kNew}}));
		Shell("rm -rf " + cards);
	}
}

} // namespace
