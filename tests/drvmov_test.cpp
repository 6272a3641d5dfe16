// The program run as a user runs it: in a fresh directory, comparing its
// stdout, its exit status and every file left behind, byte for byte.

#include "cases.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Cases whose bytes are POSIX's own, with what Windows does instead.
const std::map<std::string, const char *> kPosixOnly = {
	{"OnlyAsciiLettersFold", "arguments are UTF-16 characters, not bytes"},
	{"NameAbove7F", "arguments are UTF-16 characters, not bytes"},
	{"NoCaseFoldingAbove7F", "arguments are UTF-16 characters, not bytes"},
	{"DosPathAsOneName", "B:\\CARDS\\ is a drive and a directory"},
	{"PermissionBitsAreKept", "Windows has no permission bits to keep"},
	{"FirstInByteOrder", "the file system alone finds a name in any case"},
	{"DirectoryTakenAsTyped", "directories are found in any case too"},
};

mode_t ModeOf(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

class Command : public testing::TestWithParam<Case> {};

TEST_P(Command, RewritesTheControlFileExactly)
{
	const Case &c = GetParam();
	if (kWine && kPosixOnly.count(c.name))
		GTEST_SKIP() << "POSIX only: on Windows " << kPosixOnly.at(c.name);
	TempDir dir;
	for (auto &[name, bytes] : c.before)
		dir.Write(name, bytes);
	if (c.unprivileged)
		dir.GiveAway();
	for (auto &[name, mode] : c.modes)
		ASSERT_EQ(chmod((dir / name).c_str(), mode), 0) << name;
	// Under wine mode 0444 is the read-only attribute, which stops root's
	// run too.
	RunResult r = RunDrvmov(dir, c.args, {.cwd = c.cwd,
	    .unprivileged = c.unprivileged && !kWine});
	EXPECT_EQ(r.out, Shown(c.out));
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(dir.Entries(), c.after);
	for (auto &[name, mode] : c.modes)
		EXPECT_EQ(ModeOf(dir / name), mode) << name;
}

INSTANTIATE_TEST_SUITE_P(Runs, Command, testing::ValuesIn(CommandCases()),
	[](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Root's run on a user's file leaves it that user's.
TEST_F(Root, KeepsTheOwner)
{
	TempDir dir;
	dir.Write("CARD.ctl", kCardFile);
	ASSERT_EQ(chown((dir / "CARD.ctl").c_str(), 1234, 4321), 0);
	RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kRewritten}}));
	Identity id = IdentityOf(dir / "CARD.ctl");
	EXPECT_EQ(id.uid, 1234u);
	EXPECT_EQ(id.gid, 4321u);
}

// A file size limit makes every write past it fail, as a full disk would,
// with SIGXFSZ at its default: the run says so with 255, and the file is
// as it was, whichever way it is written and whoever runs it.
TEST(WriteBack, AFailedWriteLeavesTheFileAsItWas)
{
	struct {
		const char *name;
		bool asuser, inplace;
	} rows[] = {
		{"replaced, run by root", false, false},
		{"replaced, run by its user", true, false},
		{"in place in a read-only directory, run by its user", true, true},
	};
	for (auto &row : rows) {
		// Wine cannot run as a user whom permission bits stop.
		if (kWine && row.asuser)
			continue;
		SCOPED_TRACE(row.name);
		TempDir dir;
		dir.Write("cards/CARD.ctl", kCardFile);
		if (row.asuser)
			dir.GiveAway();
		if (row.inplace) {
			ASSERT_EQ(chmod((dir / "cards").c_str(), 0555), 0);
		}
		RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"},
		    {.cwd = "cards", .unprivileged = row.asuser, .fsizelimit = 100});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 255);
		EXPECT_EQ(r.out, Shown("\nCouldn't write file CARD.ctl\n"));
		EXPECT_EQ(dir.Entries(), (Files{{"cards/", ""}, {"cards/CARD.ctl", kCardFile}}));
	}
}

// A run of the same command again finds the text as asked: it writes
// nothing, so that the file keeps its inode and its times and a backup or
// a sync tool sees no change, whichever way the file would be written.
TEST(WriteBack, ATextAlreadyAsAskedIsNotWrittenAgain)
{
	for (bool secondname : {false, true}) {
		if (kWine && secondname)
			continue;
		SCOPED_TRACE(secondname ? "a file with a second name" : "a file of its own");
		TempDir dir;
		dir.Write("CARD.ctl", kCardFile);
		if (secondname) {
			ASSERT_EQ(link((dir / "CARD.ctl").c_str(), (dir / "OTHER.ctl").c_str()), 0);
		}
		// The first run gives line 18 its line end, which the second
		// keeps as a part of it: from then on the text stays.
		for (int run = 0; run < 2; run++) {
			ASSERT_EQ(RunDrvmov(dir, {"CARD.CRD", "A:", "C:"}).status, 0);
		}
		Files after = dir.Entries();
		Identity id = IdentityOf(dir / "CARD.ctl");
		struct stat before, now;
		ASSERT_EQ(stat((dir / "CARD.ctl").c_str(), &before), 0);
		usleep(20 * 1000);
		RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(dir.Entries(), after);
		EXPECT_EQ(IdentityOf(dir / "CARD.ctl"), id);
		ASSERT_EQ(stat((dir / "CARD.ctl").c_str(), &now), 0);
		EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
		EXPECT_EQ(now.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
	}
}

// A file that must be written in place (here: it has a second name) and is
// too big for that is refused before anything is written, room or none.
TEST(WriteBack, AFileTooBigToWriteInPlaceIsRefusedBeforeACopyIsMade)
{
	if (kWine)
		GTEST_SKIP() << "POSIX only: a file size limit stands for a full disk";
	std::string big = kCardFile + "\r\n" + std::string(9000, 'x') + "\r\n";
	for (long limit : {-1L, 100L}) {
		SCOPED_TRACE(limit < 0 ? "room on the disk" : "no room for a copy");
		TempDir dir;
		dir.Write("CARD.ctl", big);
		ASSERT_EQ(link((dir / "CARD.ctl").c_str(), (dir / "OTHER.ctl").c_str()), 0);
		RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"}, {.fsizelimit = limit});
		EXPECT_EQ(r.out, "\nCouldn't create file CARD.ctl\n");
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", big}, {"OTHER.ctl", big}}));
	}
}

TEST(WriteBack, ReadOnlyDirectoryIsWrittenInPlace)
{
	if (kWine)
		GTEST_SKIP() << "POSIX only: it needs a user whom permission bits stop, which wine cannot run as";
	TempDir dir;
	dir.Write("cards/CARD.ctl", kCardFile);
	dir.GiveAway();
	ASSERT_EQ(chmod((dir / "cards").c_str(), 0555), 0);
	RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"}, {.cwd = "cards", .unprivileged = true});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.Entries(), (Files{{"cards/", ""}, {"cards/CARD.ctl", kRewritten}}));
}

// Windows' own cases, run on drvmov.exe only.
class Windows : public testing::Test {
protected:
	void SetUp() override
	{
		if (!kWine)
			GTEST_SKIP() << "Windows only";
	}
};

// The hidden and system attributes stay with the file that is replaced,
// and it gets the archive attribute, as a changed file does: as wine's
// attrib sets and shows them (it keeps them in the host file's
// user.DOSATTRIB, and shows every file as archived).
TEST_F(Windows, TheHiddenAndSystemAttributesAreKept)
{
	TempDir dir;
	dir.Write("CARD.ctl", kCardFile);
	// One at a time: wine's attrib takes only the first of +s +h.
	for (const char *set : {"+s", "+h"})
		ASSERT_EQ(RunDrvmov(dir, {set, "CARD.ctl"}, {.program = "attrib"}).status, 0);
	std::string path = "Z:" + dir.path() + "/CARD.ctl";
	std::replace(path.begin(), path.end(), '/', '\\');
	RunResult shown = RunDrvmov(dir, {"CARD.ctl"}, {.program = "attrib"});
	if (shown.out != "AS  H        " + path + "\r\n")
		GTEST_SKIP() << "wine keeps no attributes on " << dir.path() << ": " << shown.out;
	RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kRewritten}}));
	EXPECT_EQ(RunDrvmov(dir, {"CARD.ctl"}, {.program = "attrib"}).out, shown.out);
}

// A file with a second name is written in place, so that both names keep
// one file: it ends with the bytes a file of one name is given, the longer
// text and the shorter one alike.
TEST_F(Windows, ASecondNameIsWrittenInPlace)
{
	for (std::vector<std::string> args : {std::vector<std::string>{"CARD.CRD", "A:", "C:\\LONGER"},
	         {"CARD.CRD", "A:", ""}}) {
		SCOPED_TRACE(args[2]);
		TempDir plain, linked;
		plain.Write("CARD.ctl", kCardFile);
		ASSERT_EQ(RunDrvmov(plain, args).status, 0);
		linked.Write("CARD.ctl", kCardFile);
		ASSERT_EQ(link((linked / "CARD.ctl").c_str(), (linked / "OTHER.ctl").c_str()), 0);
		Identity before = IdentityOf(linked / "CARD.ctl");
		RunResult r = RunDrvmov(linked, args);
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(r.out, "");
		const std::string text = plain.Read("CARD.ctl");
		EXPECT_NE(text, kCardFile);
		EXPECT_EQ(linked.Entries(), (Files{{"CARD.ctl", text}, {"OTHER.ctl", text}}));
		EXPECT_EQ(IdentityOf(linked / "CARD.ctl"), before);
	}
}

TEST_F(Windows, DriveLetterPath)
{
	TempDir dir;
	dir.Write("CARD.ctl", kCardFile);
	std::string base = "Z:" + dir.path() + "/CARD";	// wine's Z: is /
	std::replace(base.begin(), base.end(), '/', '\\');
	RunResult r = RunDrvmov(dir, {base + ".CRD", "A:", "C:"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", Dos(Edit(kReplaced, {{5, base + ".ROM"}}))}}));
}

TEST_F(Windows, NamesInAnyCase)
{
	TempDir dir;
	dir.Write("sub/card.CTL", kCardFile);
	RunResult r = RunDrvmov(dir, {"SUB\\CARD", "A:", "C:"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.Entries(), (Files{{"sub/", ""},
	    {"sub/card.CTL", Dos(Edit(kReplaced, {{5, "SUB\\CARD.ROM"}}))}}));
}

// wine runs with LANG=C.UTF-8: the arguments are UTF-8 here, UTF-16 to the
// program, and its ANSI code page is 1252.
TEST_F(Windows, NameInTheCodePage)
{
	TempDir dir;
	dir.Write("CARTE\xc3\xa9.ctl", kCardFile);
	RunResult r = RunDrvmov(dir, {"CARTE\xc3\xa9.CRD", "A:", "C:"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.Entries(),
	    (Files{{"CARTE\xc3\xa9.ctl", Dos(Edit(kReplaced, {{5, "CARTE\xe9.ROM"}}))}}));
}

// A message shows a name as the console does, in its output code page
// (wine's is 437, where e with acute is 82h; the ANSI code page has E9h).
TEST_F(Windows, AMessageShowsANameAsTheConsoleDoes)
{
	TempDir dir;
	RunResult r = RunDrvmov(dir, {"CARTE\xc3\xa9.CRD", "A:", "C:"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Couldn't find CARTE\x82.CRD");
}

// A name with no form in the ANSI code page names no card; the message
// shows it as the console can (wine's console has code page 437, which has
// an omega but no A with macron), and never as a look-alike.
TEST_F(Windows, NameOutsideTheCodePageIsNotFound)
{
	// A best-fit conversion would make CARD\u0100 into CARDA.
	TempDir dir;
	dir.Write("CARDA.ctl", kCardFile);
	for (auto [name, shown] : {std::pair{"CARD\xc4\x80", "CARD?"}, {"CARD\xce\xa9", "CARD\xea"}}) {
		SCOPED_TRACE(shown);
		RunResult r = RunDrvmov(dir, {name, "A:", "C:"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, std::string("Couldn't find ") + shown);
		EXPECT_EQ(dir.Entries(), (Files{{"CARDA.ctl", kCardFile}}));
	}
}

// The program's own path is no argument of the command: a folder whose name
// has no form in the ANSI code page, as a user's name may, changes nothing.
TEST_F(Windows, AFolderOutsideTheCodePageHoldsTheProgram)
{
	TempDir bin, dir;
	bin.Write("w\xce\xa9/", "");
	fs::copy_file(DRVMOV_PROGRAM, bin / "w\xce\xa9/drvmov.exe", fs::copy_options::overwrite_existing);
	dir.Write("CARD.ctl", kCardFile);
	RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"}, {.program = bin / "w\xce\xa9/drvmov.exe"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kRewritten}}));
}

// RETARGET.CMD, run as the README gives it, over a nested library with
// names in every case and blanks, folders whose names cmd would take for
// commands ("x&del Y.ctl&rem") or expand ("a!b"), and two cards of one
// control file: each control file ends as a run by hand in its card's
// folder leaves it, once; each failure is said after the program's message
// with the card's path, and the counts come last.  (Wine's cmd loses a %
// from a for variable's name, so no folder here has one.)
// A path of the host as wine names it: on Z:, with backslashes.
std::string WineName(std::string path)
{
	std::replace(path.begin(), path.end(), '/', '\\');
	return "Z:" + path;
}

// line run by wine's cmd in dir (or cwd below it), with bin, which holds
// drvmov.exe, on wine's PATH, as a user's prompt runs RETARGET.
RunResult RunCmd(const TempDir &dir, const TempDir &bin, const std::string &line,
    const std::string &cwd = "")
{
	return RunDrvmov(dir, {"/c", line}, {.cwd = cwd,
	    .wrapper = {"env", "WINEPATH=" + WineName(bin.path())}, .program = "cmd"});
}

// files less those below prefix, where RETARGET.CMD keeps its own.
Files Without(Files files, const std::string &prefix)
{
	for (auto it = files.begin(); it != files.end();)
		it = it->first.rfind(prefix, 0) == 0 ? files.erase(it) : std::next(it);
	return files;
}

TEST_F(Windows, RetargetCmdRetargetsALibraryAsByHand)
{
	std::vector<std::string> blocks = LibraryBlocks("bat");
	ASSERT_EQ(blocks.size(), 6u) << "RETARGET.CMD's run, preview and undo, and RETARGET.BAT's";
	// card, its control file (none for a card without one)
	const std::vector<std::pair<std::string, std::string>> library = {
	    {"CARD1.CRD", "CARD1.ctl"}, {"a/b c/my card.crd", "a/b c/MY CARD.CTL"},
	    {"a/deep/er/Card4.CRD", "a/deep/er/card4.ctl"}, {"a/Lost.Crd", ""},
	    {"a/deep/Bad.CRD", "a/deep/bad.ctl"}, {"x&del Y.ctl&rem/X.CRD", "x&del Y.ctl&rem/X.ctl"},
	    {"x&del Y.ctl&rem/LOST.CRD", ""}, {"Y.CRD", "Y.ctl"}, {"a!b/Q.CRD", "a!b/Q.ctl"},
	    {"p/PACK.CRD", "p/PACK.ctl"}, {"p/PACK.V2.CRD", ""},
	    // Made in this order, so that a folder listing them in that order
	    // has another card between the two of one base name.
	    {"q/PACK.V2.CRD", "q/PACK.ctl"}, {"q/OTHER.CRD", "q/OTHER.ctl"}, {"q/PACK.V3.CRD", ""}};
	TempDir bin, lib, hand;
	fs::copy_file(DRVMOV_PROGRAM, bin / "drvmov.exe");
	for (auto *d : {&lib, &hand})
		for (auto &[card, ctl] : library) {
			d->Write(card, "card");
			if (!ctl.empty())
				d->Write(ctl, card == "a/deep/Bad.CRD" ? "one line" : kCardFile);
		}
	std::map<std::string, int> said;	// the lines a run by hand leads to
	std::map<int, int> statuses;
	for (auto &[card, ctl] : library) {
		if (card == "p/PACK.V2.CRD" || card == "q/PACK.V3.CRD")
			continue;	// PACK.CRD's control file, and PACK.V2.CRD's
		size_t slash = card.rfind('/');
		std::string dir = slash == std::string::npos ? "" : card.substr(0, slash);
		std::string name = card.substr(slash == std::string::npos ? 0 : slash + 1);
		RunResult r = RunDrvmov(hand, {name, "A:", "C:"}, {.cwd = dir});
		if (r.status != 0) {
			said[r.out + "\r\n"]++;
			said[WineName(lib / card) + ": not retargeted, status " + std::to_string(r.status) + "\r\n"]++;
			statuses[r.status]++;
		}
	}
	std::string counts = "9 rewritten, 3 failed";
	for (auto &[status, n] : statuses)
		counts += ", " + std::to_string(n) + " with status " + std::to_string(status);
	said[counts + ", 2 leading to a control file already rewritten\r\n"]++;
	fs::copy_file(DRVMOV_LIBRARY_DIR "/RETARGET.CMD", lib / "RETARGET.CMD");
	std::string line = blocks[0].substr(0, blocks[0].find('\n'));
	RunResult r = RunCmd(lib, bin, line);
	EXPECT_EQ(r.status, 1);
	std::map<std::string, int> lines;
	for (size_t at = 0, end; at < r.out.size(); at = end + 2) {
		end = r.out.find("\r\n", at);
		ASSERT_NE(end, std::string::npos) << r.out;
		lines[r.out.substr(at, end + 2 - at)]++;
	}
	EXPECT_EQ(lines, said) << r.out;
	Files after = lib.Entries(), kept;
	after.erase("RETARGET.CMD");
	// What the run keeps: its arguments, and each control file's old bytes,
	// by its folder's path less the drive's colon and its card's base name.
	const std::string state = ".drvmov-all/", old = state + "old/Z" + lib.path() + "/";
	for (auto it = after.begin(); it != after.end();)
		if (it->first.rfind(state, 0) == 0) {
			kept[it->first] = it->second;
			it = after.erase(it);
		} else {
			it++;
		}
	EXPECT_EQ(after, hand.Entries());
	EXPECT_EQ(after["a/b c/MY CARD.CTL"], Dos(Edit(kReplaced, {{5, "my card.ROM"}})));
	EXPECT_EQ(kept[state + "args.txt"], "2 A: C:\r\n");
	for (auto &[card, ctl] : library) {
		if (ctl.empty())
			continue;
		std::string base = card.substr(0, card.find('.', card.rfind('/') + 1));
		EXPECT_EQ(kept[old + base + ".ctl"], card == "a/deep/Bad.CRD" ? "one line" : kCardFile)
		    << card;
	}
}

// The same command again, after a fix: only the cards not yet done run,
// and the counts say how many were done before; so prefix mode prefixes no
// card twice.  Other arguments start afresh.
TEST_F(Windows, RetargetCmdRunAgainDoesOnlyTheCardsNotDone)
{
	TempDir bin, lib;
	fs::copy_file(DRVMOV_PROGRAM, bin / "drvmov.exe");
	const std::vector<std::string> cards = {"CARD1", "a/CARD2", "a/b c/CARD3"};
	for (auto &card : cards) {
		lib.Write(card + ".CRD", "card");
		lib.Write(card + ".ctl", kCardFile);
	}
	fs::copy_file(DRVMOV_LIBRARY_DIR "/RETARGET.CMD", lib / "RETARGET.CMD");
	auto retarget = [&](const std::string &args) { return RunCmd(lib, bin, "RETARGET " + args); };
	// text prefixed once, by hand, as the card's control file.
	auto byhand = [](const std::string &card, const std::string &text, const std::string &prefix) {
		TempDir hand;
		std::string leaf = card.substr(card.rfind('/') + 1);
		hand.Write(leaf + ".ctl", text);
		RunDrvmov(hand, {leaf + ".CRD", prefix});
		return hand.Read(leaf + ".ctl");
	};
	// CARD2's file is read-only in the first run.
	ASSERT_EQ(chmod((lib / "a/CARD2.ctl").c_str(), 0444), 0);
	RunResult first = retarget("D:");
	EXPECT_EQ(first.status, 1);
	EXPECT_NE(first.out.find("2 rewritten, 1 failed, 1 with status 2\r\n"), std::string::npos)
	    << first.out;
	ASSERT_EQ(chmod((lib / "a/CARD2.ctl").c_str(), 0644), 0);
	RunResult again = retarget("D:");
	EXPECT_EQ(again.status, 0);
	EXPECT_EQ(again.out, "1 rewritten, 0 failed, 2 done before\r\n");
	for (auto &card : cards)
		EXPECT_EQ(lib.Read(card + ".ctl"), byhand(card, kCardFile, "D:")) << card;
	RunResult other = retarget("E:");
	EXPECT_EQ(other.out, "3 rewritten, 0 failed\r\n");
	for (auto &card : cards)
		EXPECT_EQ(lib.Read(card + ".ctl"), byhand(card, byhand(card, kCardFile, "D:"), "E:"))
		    << card;
	// A Ctrl-C after a card's drvmov and before its mark: the card is done
	// all the same, and not prefixed again.
	ASSERT_TRUE(fs::remove(lib / (".drvmov-all/done/Z" + lib.path() + "/a/b c/CARD3.CRD.done")));
	RunResult stopped = retarget("E:");
	EXPECT_EQ(stopped.out, "0 rewritten, 0 failed, 3 done before\r\n");
	for (auto &card : cards)
		EXPECT_EQ(lib.Read(card + ".ctl"), byhand(card, byhand(card, kCardFile, "D:"), "E:"))
		    << card;
}

// The preview: each card is run on a copy of its control file, and the
// lines that would change are shown, the old after a - and the new after a
// +; a card that would fail says so as a run does; nothing in the library
// changes, .drvmov-all is not made, and where no scratch folder can be had
// nothing is previewed.
TEST_F(Windows, RetargetCmdPreviewChangesNothing)
{
	TempDir bin, lib;
	fs::copy_file(DRVMOV_PROGRAM, bin / "drvmov.exe");
	lib.Write("CARD1.CRD", "card");
	lib.Write("CARD1.ctl", kCardFile);
	lib.Write("x&del Y.ctl&rem/X.CRD", "card");
	lib.Write("x&del Y.ctl&rem/X.ctl", kCardFile);
	lib.Write("a/LOST.CRD", "card");
	lib.Write("a/RO.CRD", "card");
	lib.Write("a/RO.ctl", kCardFile);
	ASSERT_EQ(chmod((lib / "a/RO.ctl").c_str(), 0444), 0);	// wine's read-only attribute
	lib.Write("p/PACK.CRD", "card");
	lib.Write("p/PACK.V2.CRD", "card");
	lib.Write("p/PACK.ctl", kCardFile);
	for (const char *file : {"RETARGET.CMD", "RETARGET.JS"})
		fs::copy_file(std::string(DRVMOV_LIBRARY_DIR) + "/" + file, lib / file);
	const Files before = lib.Entries();
	const std::string where = WineName(lib.path());
	std::vector<std::string> blocks = LibraryBlocks("bat");
	ASSERT_EQ(blocks.size(), 6u) << "RETARGET.CMD's run, preview and undo, and RETARGET.BAT's";
	const std::string preview = blocks[1].substr(0, blocks[1].find('\n'));
	RunResult r = RunCmd(lib, bin, preview);
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_EQ(lib.Entries(), before);
	// What each card's block must be: its text as a run by hand leaves it,
	// line against line.
	auto block = [&](const std::string &ctl, const std::string &rom) {
		return PreviewOf(kCardFile, Dos(Edit(kReplaced, {{5, rom}})), where + "\\" + ctl);
	};
	EXPECT_EQ(Dos(Edit(kReplaced, {{5, "CARD1.ROM"}})), [] {
		TempDir hand;
		hand.Write("CARD1.ctl", kCardFile);
		RunDrvmov(hand, {"CARD1.CRD", "A:", "C:"});
		return hand.Read("CARD1.ctl");
	}()) << "the text a run writes";
	for (auto [ctl, rom] : {std::pair{"CARD1.ctl", "CARD1.ROM"}, {"x&del Y.ctl&rem\\X.ctl", "X.ROM"},
	    {"p\\PACK.ctl", "PACK.ROM"}})
		EXPECT_NE(r.out.find(block(ctl, rom)), std::string::npos) << ctl << "\n" << r.out;
	EXPECT_EQ(r.out.find("PACK.V2"), std::string::npos) << r.out;
	for (const std::string &line : {"Couldn't find LOST.CRD\r\n" + where +
	    "\\a\\LOST.CRD: would not be retargeted, status 1\r\n",
	    "Couldn't create file RO.ctl\r\n\r\n" + where +
	    "\\a\\RO.CRD: would not be retargeted, status 2\r\n",
	    std::string("3 would be rewritten, 2 would fail, 1 with status 1, 1 with status 2, 1 "
	    "leading to a control file already rewritten\r\n")})
		EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

	lib.Write("file", "");
	RunResult none = RunCmd(lib, bin, "set TEMP=" + where + "\\file\\x&& " + preview);
	EXPECT_EQ(none.status, 2);
	EXPECT_EQ(none.out, "no scratch directory: nothing previewed\r\n");
	Files with = before;
	with["file"] = "";
	EXPECT_EQ(lib.Entries(), with);
}

// The undo gives each control file the run changed its old bytes back,
// where it stands, unless it was changed since; a put-back cut short (the
// card marked, its file the start of its old bytes, as a kill or a full
// disk leaves it) is finished by the next undo, and no run starts before.
TEST_F(Windows, RetargetCmdUndoGivesBackTheOldBytes)
{
	TempDir bin, lib;
	fs::copy_file(DRVMOV_PROGRAM, bin / "drvmov.exe");
	for (const char *card : {"CARD1", "x&del Y.ctl&rem/X", "a/ED", "a/RO", "p/PACK"}) {
		lib.Write(std::string(card) + ".CRD", "card");
		lib.Write(std::string(card) + ".ctl", kCardFile);
	}
	lib.Write("a/LOST.CRD", "card");
	lib.Write("p/PACK.V2.CRD", "card");
	ASSERT_EQ(chmod((lib / "a/RO.ctl").c_str(), 0444), 0);	// wine's read-only attribute
	for (const char *file : {"RETARGET.CMD", "RETARGET.JS"})
		fs::copy_file(std::string(DRVMOV_LIBRARY_DIR) + "/" + file, lib / file);
	std::vector<std::string> blocks = LibraryBlocks("bat");
	ASSERT_EQ(blocks.size(), 6u) << "RETARGET.CMD's run, preview and undo, and RETARGET.BAT's";
	const std::string undo = blocks[2].substr(0, blocks[2].find('\n'));
	const std::string where = WineName(lib.path());
	auto retarget = [&](const std::string &line) { return RunCmd(lib, bin, line); };
	// The library less the run's own folder.
	auto library = [&] { return Without(lib.Entries(), ".drvmov-all"); };
	const Files before = library();
	ASSERT_EQ(retarget("RETARGET D:").status, 1) << "a/LOST and a/RO fail";
	ASSERT_NE(lib.Read("CARD1.ctl"), kCardFile);
	const Identity card1 = IdentityOf(lib / "CARD1.ctl");
	lib.Write("a/ED.ctl", "edited\r\n");
	const std::string edited = where + "\\a\\ED.CRD: changed since the run: left as it is\r\n";
	RunResult r = retarget(undo);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, edited + "3 put back, 0 as they were, 1 left as they are\r\n");
	Files want = before;
	want["a/ED.ctl"] = "edited\r\n";
	EXPECT_EQ(library(), want);
	EXPECT_EQ(IdentityOf(lib / "CARD1.ctl").inode, card1.inode) << "put back where it stands";
	r = retarget(undo);
	EXPECT_EQ(r.out, edited + "0 put back, 0 as they were, 1 left as they are\r\n");
	EXPECT_EQ(library(), want);

	// A put-back cut short: CARD1's file holds the start of its old bytes,
	// and the card is marked.  a/ED's holds neither text (a power cut as the
	// file was cut and grew again): it is named with what to copy, and the
	// undo after that copy clears its mark.
	fs::remove_all(lib / ".drvmov-all");
	lib.Write("a/ED.ctl", kCardFile);
	ASSERT_EQ(retarget("RETARGET D:").status, 1);
	lib.Write(".drvmov-all/undoing/Z" + lib.path() + "/CARD1.CRD.undoing", "");
	lib.Write("CARD1.ctl", kCardFile.substr(0, 40));
	lib.Write(".drvmov-all/undoing/Z" + lib.path() + "/a/ED.CRD.undoing", "");
	lib.Write("a/ED.ctl", "torn");
	const Files cut = lib.Entries();
	r = retarget("RETARGET D:");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "an undo was cut short: run RETARGET /UNDO again first; nothing changed\r\n");
	EXPECT_EQ(lib.Entries(), cut);
	r = retarget(undo);
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_EQ(r.out, where + "\\a\\ED.CRD: its put-back was cut short, and it holds neither its old "
	    "bytes nor the run's: copy its old bytes from .drvmov-all\\old over it, then run RETARGET "
	    "/UNDO again\r\n3 put back, 0 as they were, 0 left as they are, 1 not put back\r\n");
	EXPECT_EQ(lib.Read("a/ED.ctl"), "torn");
	lib.Write("a/ED.ctl", kCardFile);
	r = retarget(undo);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, "0 put back, 1 as they were, 0 left as they are\r\n");
	EXPECT_EQ(library(), before);
	r = retarget("RETARGET D:");
	EXPECT_NE(r.out.find("rewritten"), std::string::npos) << "no mark is left to stop a run: " << r.out;
}

#ifdef DRVMOV_HOLDOPEN
// Another program holds the control file open without sharing its writing
// (only reading; reading and deleting; or nothing at all): the file is not
// written, status 2, and stays as it was.
// holdopen.exe holding dir's file (CARD.ctl) as share says, for seconds;
// the pid is -1 where it never said it holds it.
Started Hold(const TempDir &dir, const char *share, const char *seconds,
    const char *file = "CARD.ctl")
{
	Started holder = StartDrvmov(dir, {file, share, seconds}, {.program = DRVMOV_HOLDOPEN});
	std::string said;
	char c;
	while (said.find("held") == std::string::npos && read(holder.out, &c, 1) == 1)
		said += c;
	if (said.find("held") == std::string::npos) {
		FinishDrvmov(holder);
		holder.pid = -1;
	}
	return holder;
}

// Faults in RETARGET.CMD's undo.  Another program holds a control file
// open, so that it cannot be read: nothing is known of it, and it is left
// as it is, named.  The disk fills up while a control file is put back, so
// that its old bytes are cut short: the card is named and stays marked, no
// run starts, and the next undo, with room again, finishes it.  Each time
// the other cards are put back all the same.
TEST_F(Windows, RetargetCmdUndoThatCannotReadOrWriteAFileIsFinishedByTheNext)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting a tmpfs needs root";
	TempDir bin, top;
	fs::copy_file(DRVMOV_PROGRAM, bin / "drvmov.exe");
	const std::string disk = top / "lib";
	mkdir(disk.c_str(), 0755);
	if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k") != 0)
		GTEST_SKIP() << "no tmpfs can be mounted here";
	struct Unmount {
		std::string at;
		~Unmount() { umount2(at.c_str(), MNT_DETACH); }
	} unmount{disk};
	// CARD1's old text is long, past its nineteenth line, and its new
	// one short: putting it back needs room the disk will not have.
	const std::string longer = kCardFile + "\r\n" + std::string(20000, 'x') + "\r\n";
	top.Write("lib/CARD1.CRD", "card");
	top.Write("lib/CARD1.ctl", longer);
	top.Write("lib/CARD2.CRD", "card");
	top.Write("lib/CARD2.ctl", kCardFile);
	for (const char *file : {"RETARGET.CMD", "RETARGET.JS"})
		fs::copy_file(std::string(DRVMOV_LIBRARY_DIR) + "/" + file, top / ("lib/" + std::string(file)));
	const std::string where = WineName(disk);
	auto retarget = [&](const std::string &line) { return RunCmd(top, bin, line, "lib"); };
	auto library = [&] { return Without(top.Entries(), "lib/.drvmov-all"); };
	const Files before = library();
	auto run = [&] {
		ASSERT_EQ(retarget("RETARGET D:").status, 0);
		ASSERT_LT(top.Read("lib/CARD1.ctl").size(), longer.size());
	};
	const std::string mark = "lib/.drvmov-all/undoing/Z" + disk + "/CARD1.CRD.undoing";

	// Held open: not read, not written.
	run();
	const std::string rewritten = top.Read("lib/CARD1.ctl");
	Started holder = Hold(top, "rwd", "30", "lib/CARD1.ctl");
	ASSERT_GE(holder.pid, 0);
	RunResult r = retarget("RETARGET /UNDO");
	kill(holder.pid, SIGKILL);
	FinishDrvmov(holder);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, where + "\\CARD1.CRD: could not be checked: left as it is\r\n"
	    "1 put back, 0 as they were, 1 left as they are\r\n");
	EXPECT_EQ(top.Read("lib/CARD1.ctl"), rewritten);
	EXPECT_EQ(top.Read("lib/CARD2.ctl"), kCardFile);
	r = retarget("RETARGET /UNDO");
	EXPECT_EQ(r.out, "1 put back, 0 as they were, 0 left as they are\r\n");
	EXPECT_EQ(library(), before);

	// A full disk: the put-back cut short.
	fs::remove_all(top / "lib/.drvmov-all");
	run();
	{
		std::ofstream filler(disk + "/FILLER", std::ios::binary);
		std::string block(512, 'F');
		while (filler.write(block.data(), (std::streamsize)block.size()))
			filler.flush();
	}
	r = retarget("RETARGET /UNDO");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, where + "\\CARD1.CRD: could not be put back: run the undo again (its old "
	    "text is in .drvmov-all\\old)\r\n1 put back, 0 as they were, 0 left as they are, 1 not "
	    "put back\r\n");
	EXPECT_EQ(top.Read("lib/CARD2.ctl"), kCardFile);
	std::string cut = top.Read("lib/CARD1.ctl");
	EXPECT_LT(cut.size(), longer.size());
	EXPECT_EQ(longer.compare(0, cut.size(), cut), 0) << "the start of the old bytes";
	EXPECT_EQ(top.Entries().count(mark), 1u) << "the card is marked";
	r = retarget("RETARGET D:");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "an undo was cut short: run RETARGET /UNDO again first; nothing changed\r\n");
	EXPECT_EQ(top.Read("lib/CARD1.ctl"), cut);
	ASSERT_TRUE(fs::remove(disk + "/FILLER"));
	r = retarget("RETARGET /UNDO");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, "1 put back, 0 as they were, 0 left as they are\r\n");
	EXPECT_EQ(library(), before);
}

TEST_F(Windows, AFileHeldOpenByAnotherIsNotWritten)
{
	// "rw": one that shares even its writing, but not its deleting, lets
	// the file be written but not replaced, and is found out at once.
	// "rwdW": one that holds it for writing, sharing everything, would
	// write after the run into a file no name leads to: waited for, as
	// another run's hold is, and found out.
	for (const char *share : {"r", "rd", "rw", "-", "rwdW"}) {
		SCOPED_TRACE(std::string("sharing ") + share);
		TempDir dir;
		dir.Write("CARD.ctl", kCardFile);
		Started holder = Hold(dir, share, "10");
		ASSERT_GE(holder.pid, 0);
		RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"});
		kill(holder.pid, SIGKILL);
		FinishDrvmov(holder);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "\r\nCouldn't create file CARD.ctl\r\n");
		EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kCardFile}}));
	}
}

// A run of drvfault.exe, which fails the calls failat names (one number,
// or two) doing nothing, replacing or, with a second name, in place: it
// must end with the file reading as its old text or its new one, the
// status saying which, or (only where a second failure struck) with 255
// and the new text whole in the copy beside it; nothing else may be beside
// it but a copy of the new text that could not be removed.  True where it
// ended as a clean run does.
bool FaultRunEndsTrue(const std::string &failat, bool secondname)
{
	SCOPED_TRACE((secondname ? "in place, failing " : "replacing, failing ") + failat);
	TempDir dir;
	dir.Write("CARD.ctl", kCardFile);
	if (secondname) {
		EXPECT_EQ(link((dir / "CARD.ctl").c_str(), (dir / "OTHER.ctl").c_str()), 0);
	}
	RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"},
	    {.wrapper = {"env", "DRVMOV_FAILAT=" + failat}, .program = DRVMOV_FAULT});
	Files left = dir.Entries();
	std::string text = left["CARD.ctl"];
	left.erase("CARD.ctl");
	if (secondname) {
		EXPECT_EQ(left["OTHER.ctl"], text);
		left.erase("OTHER.ctl");
	}
	bool whole = false;
	for (auto &[name, bytes] : left) {
		EXPECT_EQ(name.compare(0, 16, "CARD.ctl.drvmov-"), 0) << name;
		EXPECT_EQ(kRewritten.compare(0, bytes.size(), bytes), 0) << name;
		whole = whole || bytes == kRewritten;
	}
	std::string reads = text.substr(0, text.find('\x1a'));
	if (failat.find(' ') != std::string::npos && r.status == 255 && reads != kCardFile &&
	    reads != kRewritten) {
		EXPECT_TRUE(whole) << "reads as neither, and no whole copy beside it";
	} else {
		ExpectTrueStatus(r, text, kCardFile, kRewritten, "CARD.ctl");
	}
	return r.status == 0 && left.empty();
}

// Every call failed in turn, up to past the last call of a clean run.
TEST_F(Windows, EveryFailedFileCallEndsOldOrNewWithATrueStatus)
{
	for (bool secondname : {false, true}) {
		// Past the clean run's last call nothing fails, and a run ends as a
		// clean run does; some failures end so too (a look that only
		// chooses a way), so the runs go on until ten in a row have.
		int clean = 0, n = 1;
		for (; clean < 10; n++) {
			clean = FaultRunEndsTrue(std::to_string(n), secondname) ? clean + 1 : 0;
			ASSERT_LT(n, 80) << "no end of the calls";
		}
		printf("%s: %d calls failed in turn\n", secondname ? "in place" : "replacing",
		    n - 1 - clean);
	}
}

// Every two calls failed, up to two past the last call of a clean run: the
// second strikes while the program handles the first (an undo, a restore,
// a clean-up) or after it.
class WindowsTwoFaults : public Windows, public testing::WithParamInterface<bool> {};

TEST_P(WindowsTwoFaults, EndOldOrNewWithATrueStatus)
{
	bool secondname = GetParam();
	int calls = 0;
	for (int clean = 0; clean < 2; calls++)
		clean = FaultRunEndsTrue(std::to_string(calls + 1), secondname) ? clean + 1 : 0;
	int runs = 0;
	for (int first = 1; first < calls; first++)
		for (int second = first + 1; second <= calls; second++, runs++)
			FaultRunEndsTrue(std::to_string(first) + " " + std::to_string(second), secondname);
	printf("%s: %d runs with two failed calls\n", secondname ? "in place" : "replacing", runs);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsTwoFaults, testing::Bool(),
    [](const testing::TestParamInfo<bool> &p) { return p.param ? "InPlace" : "Replacing"; });

// Another run holds the card and does not let go (stopped, its console
// paused): a run waits for it 5 seconds at most, then says the file cannot
// be written, long before the holder lets go.
TEST_F(Windows, AnotherRunsHoldIsWaitedForAWhile)
{
	TempDir dir;
	dir.Write("CARD.ctl", kCardFile);
	Started holder = Hold(dir, "lock", "60");
	ASSERT_GE(holder.pid, 0);
	RunResult r = RunDrvmov(dir, {"CARD.CRD", "A:", "C:"});
	bool holding = waitpid(holder.pid, nullptr, WNOHANG) == 0;
	kill(holder.pid, SIGKILL);
	FinishDrvmov(holder);
	EXPECT_TRUE(holding) << "the run waited until the holder let go";
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "\r\nCouldn't create file CARD.ctl\r\n");
	EXPECT_EQ(dir.Entries(), (Files{{"CARD.ctl", kCardFile}}));
}
#endif

} // namespace
