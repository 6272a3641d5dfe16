// drvmov-all, the command for a whole library, run as the README's blocks
// give it: over a library made here, every control file must end exactly
// as typing the command by hand in its card's directory makes it, once
// however many cards lead to it, however the run is stopped and begun
// again; its preview must change nothing, its undo give back the old bytes,
// and root's run over a user's library must never reach another user's
// file.

#include "fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A card with its control file, the control file named as given.
struct Card {
	std::string card;	// the card file, or empty for none
	std::string ctl;	// its control file, or empty for none
};

// A library of the names users have: nested, names in every case, spaces,
// a leading -, a control file with no card file, a card with no control
// file.
const std::vector<Card> kLibrary = {
	{"CARD1.CRD", "CARD1.ctl"},
	{"a/b c/my card.crd", "a/b c/MY CARD.CTL"},
	{"a/-x.Crd", "a/-x.ctl"},
	{"a/deep/er/Card4.CRD", "a/deep/er/card4.ctl"},
	{"", "ORPHAN.ctl"},
	{"a/NOCTL.CRD", ""},
};

void MakeLibrary(const TempDir &dir, const std::string &root, bool withmissing)
{
	for (auto &c : kLibrary) {
		if (c.ctl.empty() && !withmissing)
			continue;
		if (!c.card.empty())
			dir.Write(root + "/" + c.card, "");
		if (!c.ctl.empty())
			dir.Write(root + "/" + c.ctl, kOld);
	}
}

// The entries below root, named from there.
Files Below(const TempDir &dir, const std::string &root)
{
	Files entries;
	for (auto &[name, bytes] : dir.Entries())
		if (name.size() > root.size() + 1 && name.compare(0, root.size() + 1, root + "/") == 0)
			entries[name.substr(root.size() + 1)] = bytes;
	return entries;
}

// The library as each card rewritten by hand, in its own directory, once
// a control file: args are drvmov's after the card.
Files ByHand(bool withmissing, const std::vector<std::string> &args = {"A:", "C:"})
{
	TempDir dir;
	MakeLibrary(dir, "lib", withmissing);
	for (auto &c : kLibrary) {
		if (c.card.empty() || (c.ctl.empty() && !withmissing))
			continue;
		fs::path card = fs::path("lib") / c.card;
		std::vector<std::string> line = {card.filename().string()};
		line.insert(line.end(), args.begin(), args.end());
		RunDrvmov(dir, line, {.cwd = card.parent_path().string()});
	}
	return Below(dir, "lib");
}

// The entries of files but the run's own directory's.
Files LeftByTheRun(Files files)
{
	for (auto it = files.begin(); it != files.end();)
		it = it->first.compare(0, 12, ".drvmov-all/") == 0 || it->first == ".drvmov-all/" ?
		    files.erase(it) : std::next(it);
	return files;
}

// The environment a user's shell gives the command: drvmov and drvmov-all
// on the PATH.
std::string Path()
{
	return "PATH='" + fs::path(DRVMOV_PROGRAM).parent_path().string() + ":" DRVMOV_LIBRARY_DIR
	    "':\"$PATH\" ";
}

// script run by sh in dir/cwd: what it printed, and its exit status last.
std::string RunScript(const TempDir &dir, const std::string &cwd, const std::string &script,
    const std::string &env = "")
{
	dir.Write("recipe.sh", script);
	std::string command = "cd '" + (dir / cwd) + "' && " + Path() + env + " sh '" +
	    (dir / "recipe.sh") + "' 2>&1; echo \"exit $?\"";
	std::string out = Output(command);
	fs::remove(dir / "recipe.sh");
	return out;
}

// The README's block with its arguments replaced.
std::string WithArgs(std::string block, const std::string &args)
{
	return block.replace(block.find("A: C:"), 5, args);
}

// out's lines in order, but for the counts and the status at its end: the
// cards are run at once, and each failure is said as its card ends.
std::string Sorted(const std::string &out)
{
	std::vector<std::string> lines;
	std::stringstream in(out);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line + "\n");
	std::sort(lines.begin(), lines.end() - std::min<size_t>(2, lines.size()));
	std::string sorted;
	for (auto &l : lines)
		sorted += l;
	return sorted;
}

class Library : public testing::Test {
protected:
	void SetUp() override
	{
		if (kWine)
			GTEST_SKIP() << "drvmov-all is Linux's";
		blocks_ = LibraryBlocks("sh");
		ASSERT_EQ(blocks_.size(), 3u) << "the run, the preview and the undo";
	}
	std::vector<std::string> blocks_;
};

// Every card at any depth is rewritten as by hand, in either mode and with
// arguments that need quoting; each failure is a line naming the card; the
// counts come last, and the status says whether any card failed.
TEST_F(Library, EveryCardIsRewrittenAsByHand)
{
	struct Case {
		const char *name;
		bool withmissing;
		std::string args;
		std::vector<std::string> byhand;
		std::string out;
	} cases[] = {
		{"every card whole", false, "A: C:", {"A:", "C:"}, "4 rewritten, 0 failed\nexit 0\n"},
		{"a card without a control file", true, "A: C:", {"A:", "C:"},
		    "status 1: ./a/NOCTL.CRD: Couldn't find NOCTL.CRD\n"
		    "4 rewritten, 1 failed, 1 with status 1\nexit 1\n"},
		{"prefix mode", false, "D:", {"D:"}, "4 rewritten, 0 failed\nexit 0\n"},
		{"paths quoted for sh", false, "'a:\\' 'D:\\NEW\\'", {"a:\\", "D:\\NEW\\"},
		    "4 rewritten, 0 failed\nexit 0\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		MakeLibrary(dir, "lib", c.withmissing);
		std::string out = RunScript(dir, "lib", WithArgs(blocks_[0], c.args));
		EXPECT_EQ(LeftByTheRun(Below(dir, "lib")), ByHand(c.withmissing, c.byhand));
		EXPECT_EQ(out, c.out);
	}
}

// A card file that is a symbolic link is a card like any other; a line end
// in a directory's name shows as ? in the report, and a path with a colon
// and blanks as it stands.
TEST_F(Library, NamesAreShownAsTheyStand)
{
	TempDir dir;
	dir.Write("lib/cards/CARD1.CRD", "");
	dir.Write("lib/cards/CARD1.ctl", kOld);
	dir.Write("lib/linked/LINKED.ctl", kOld);
	ASSERT_EQ(symlink("../cards/CARD1.CRD", (dir / "lib/linked/LINKED.CRD").c_str()), 0);
	dir.Write("lib/two\nlines/NL.CRD", "");
	dir.Write("lib/two\nlines/NL.ctl", kOld);
	dir.Write("lib/two\nlines/NOCTL.CRD", "");
	dir.Write("lib/a:  b/NOCTL.CRD", "");
	std::string out = Sorted(RunScript(dir, "lib", blocks_[0]));
	EXPECT_EQ(out, "status 1: ./a:  b/NOCTL.CRD: Couldn't find NOCTL.CRD\n"
	    "status 1: ./two?lines/NOCTL.CRD: Couldn't find NOCTL.CRD\n"
	    "3 rewritten, 2 failed, 2 with status 1\nexit 1\n");
	auto rewritten = [](const std::string &base) {
		std::string text = kNew;
		return text.replace(text.find("CARD.ROM"), 4, base);
	};
	EXPECT_EQ(LeftByTheRun(Below(dir, "lib")), (Files{{"a:  b/", ""}, {"a:  b/NOCTL.CRD", ""},
	    {"cards/", ""}, {"cards/CARD1.CRD", ""},
	    {"cards/CARD1.ctl", rewritten("CARD1")}, {"linked/", ""},
	    {"linked/LINKED.CRD@", "../cards/CARD1.CRD"}, {"linked/LINKED.ctl", rewritten("LINKED")},
	    {"two\nlines/", ""}, {"two\nlines/NL.CRD", ""}, {"two\nlines/NL.ctl", rewritten("NL")},
	    {"two\nlines/NOCTL.CRD", ""}}));
}

// On a terminal the run shows how many cards are done, on one line it
// writes over, each failure and the counts on lines of their own.
TEST_F(Library, OnATerminalTheProgressIsOneLine)
{
	if (Missing("script"))
		GTEST_SKIP() << "needs script (bsdutils), for a terminal";
	TempDir dir;
	for (const char *card : {"C1", "C2", "C3"}) {
		dir.Write(std::string("lib/") + card + ".CRD", "");
		dir.Write(std::string("lib/") + card + ".ctl", kOld);
	}
	dir.Write("lib/LOST.CRD", "");
	std::string out = RunScript(dir, "lib", "script -qec '" + blocks_[0].substr(0,
	    blocks_[0].size() - 1) + "' /dev/null\n");
	// What the terminal shows last, each line as it ends (a line end
	// comes to it as CR LF).
	std::string shown, line;
	for (size_t i = 0; i < out.size(); i++) {
		if (out.compare(i, 2, "\r\n") == 0) {
			continue;
		} else if (out[i] == '\r') {
			line.clear();
		} else if (out.compare(i, 3, "\033[K") == 0) {
			i += 2;
		} else if (out[i] == '\n') {
			shown += line + "\n";
			line.clear();
		} else {
			line += out[i];
		}
	}
	EXPECT_EQ(shown, "status 1: ./LOST.CRD: Couldn't find LOST.CRD\n"
	    "3 rewritten, 1 failed, 1 with status 1\nexit 1\n") << out;
	EXPECT_NE(out.find("\r1 of 4 cards\r"), std::string::npos) << out;
	EXPECT_NE(out.find("\r4 of 4 cards\r"), std::string::npos) << out;
}

// Card files that lead to one control file (by case, by a longer name, by
// a hard or a symbolic link) have it prefixed once; the same command run
// again changes nothing and says why, and another command starts afresh.
TEST_F(Library, AControlFileIsRewrittenOnceHoweverItIsReached)
{
	TempDir dir;
	for (const char *card : {"TWIN.CRD", "TWIN.crd", "PACK.CRD", "PACK.V2.CRD", "one/HARD.CRD",
		 "two/HARD.CRD", "one/SOFT.CRD", "two/SOFT.CRD"})
		dir.Write(std::string("lib/") + card, "");
	for (const char *ctl : {"TWIN.ctl", "PACK.ctl", "one/HARD.ctl", "one/SOFT.ctl"})
		dir.Write(std::string("lib/") + ctl, kOld);
	ASSERT_EQ(link((dir / "lib/one/HARD.ctl").c_str(), (dir / "lib/two/HARD.ctl").c_str()), 0);
	ASSERT_EQ(symlink("../one/SOFT.ctl", (dir / "lib/two/SOFT.ctl").c_str()), 0);
	auto once = [&](const std::string &base, const std::string &prefix) {
		TempDir hand;
		hand.Write(base + ".ctl", kOld);
		RunDrvmov(hand, {base + ".CRD", prefix});
		return hand.Read(base + ".ctl");
	};
	std::string d = WithArgs(blocks_[0], "D:");
	EXPECT_EQ(RunScript(dir, "lib", d), "4 rewritten, 0 failed, 4 leading to a control file "
	    "already rewritten\nexit 0\n");
	Files after = LeftByTheRun(Below(dir, "lib"));
	EXPECT_EQ(after["TWIN.ctl"], once("TWIN", "D:"));
	EXPECT_EQ(after["PACK.ctl"], once("PACK", "D:"));
	EXPECT_EQ(after["one/HARD.ctl"], once("HARD", "D:"));
	EXPECT_EQ(after["one/SOFT.ctl"], once("SOFT", "D:"));
	EXPECT_EQ(RunScript(dir, "lib", d), "0 rewritten, 0 failed, 8 done before\nexit 0\n");
	EXPECT_EQ(LeftByTheRun(Below(dir, "lib")), after);
	EXPECT_EQ(RunScript(dir, "lib", WithArgs(blocks_[0], "E:")), "4 rewritten, 0 failed, 4 "
	    "leading to a control file already rewritten\nexit 0\n");
	EXPECT_EQ(LeftByTheRun(Below(dir, "lib"))["TWIN.ctl"].substr(0, 8), "E:D:A:\\C");
}

// drvmov-all started in its own process group, as a shell starts a job,
// with PATH holding wrapper first: what it printed and its status.
RunResult Interrupted(const TempDir &dir, const std::string &cwd, const std::string &args,
    int signal, int after)
{
	int out[2];
	if (pipe(out) < 0)
		return {-1, ""};
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(out[0]);
		std::string command = "cd '" + (dir / cwd) + "' && PATH='" + (dir / "wrap") + "':" +
		    Path().substr(5) + "exec drvmov-all " + args;
		execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(out[1]);
	setpgid(pid, pid);
	// The wrapper counts the runs of drvmov begun; the signal goes to the
	// whole group, as a Ctrl-C at a terminal's does, once after have.
	for (int i = 0; i < 2000 && (int)dir.Read("wrap/count").size() < after; i++)
		usleep(5000);
	kill(-pid, signal);
	std::string said;
	char buf[4096];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
		said.append(buf, (size_t)n);
	close(out[0]);
	int status;
	waitpid(pid, &status, 0);
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// A run stopped at any card, by a Ctrl-C or a kill, and the same command
// run again: every control file ends as one run by hand leaves it, and the
// second run does only the cards the first did not.  A Ctrl-C lets each
// card in hand end, then prints the counts.  (A kill may leave the stray of
// a run of drvmov cut short: it is no control file, and not compared.)
TEST_F(Library, ARunStoppedAndBegunAgainEndsAsByHand)
{
	constexpr int kCards = 100;
	TempDir hand;
	for (int i = 0; i < kCards; i++) {
		hand.Write("lib/d" + std::to_string(i % 7) + "/C" + std::to_string(i) + ".CRD", "");
		hand.Write("lib/d" + std::to_string(i % 7) + "/C" + std::to_string(i) + ".ctl", kOld);
	}
	Files before = Below(hand, "lib");
	for (int i = 0; i < kCards; i++)
		RunDrvmov(hand, {"C" + std::to_string(i) + ".CRD", "D:"}, {.cwd = "lib/d" + std::to_string(i % 7)});
	Files byhand = Below(hand, "lib");
	for (int signal : {SIGINT, SIGKILL}) {
		for (int after : {1, kCards / 2, kCards - 1}) {
			SCOPED_TRACE((signal == SIGINT ? "a Ctrl-C after " : "a kill after ") +
			    std::to_string(after));
			TempDir dir;
			for (auto &[name, bytes] : before)
				dir.Write("lib/" + name, bytes);
			dir.Write("wrap/drvmov", "#!/bin/sh\necho >> '" + (dir / "wrap/count") +
			    "'\nexec '" + DRVMOV_PROGRAM + "' \"$@\"\n");
			dir.Write("wrap/count", "");
			ASSERT_EQ(chmod((dir / "wrap/drvmov").c_str(), 0755), 0);
			RunResult first = Interrupted(dir, "lib", "D:", signal, after);
			if (signal == SIGINT) {
				EXPECT_EQ(first.status, 130) << first.out;
				EXPECT_NE(first.out.find(" failed"), std::string::npos) << first.out;
				EXPECT_NE(first.out.find("\ndrvmov-all: interrupted: run the same "
				    "command again to do the rest\n"), std::string::npos) << first.out;
			}
			// (A kill that came before the first card ended leaves none
			// done before.)
			std::string again = RunScript(dir, "lib", WithArgs(blocks_[0], "D:"));
			EXPECT_NE(again.find(" rewritten, 0 failed"), std::string::npos) << again;
			EXPECT_EQ(again.substr(again.size() - std::min<size_t>(again.size(), 7)), "exit 0\n");
			Files now = LeftByTheRun(Below(dir, "lib"));
			for (auto it = now.begin(); it != now.end();)
				it = it->first.find(".drvmov-") != std::string::npos ? now.erase(it) : std::next(it);
			EXPECT_EQ(now, byhand);
		}
	}
}

// The preview shows each card's change as a diff and writes nothing in the
// library: not through a link that leads out of it, and not where its own
// scratch space cannot be had.
TEST_F(Library, ThePreviewChangesNothing)
{
	TempDir dir, outside;
	MakeLibrary(dir, "lib", true);
	outside.Write("OUT.ctl", kOld);
	dir.Write("lib/OUT.CRD", "");
	ASSERT_EQ(symlink((outside / "OUT.ctl").c_str(), (dir / "lib/OUT.ctl").c_str()), 0);
	Files before = Below(dir, "lib");
	std::string out = RunScript(dir, "lib", blocks_[1]);
	EXPECT_EQ(Below(dir, "lib"), before);
	EXPECT_EQ(outside.Read("OUT.ctl"), kOld);
	EXPECT_NE(out.find("--- ./CARD1.ctl\n+++ ./CARD1.ctl\n"), std::string::npos) << out;
	EXPECT_NE(out.find("-A:\\CARD\\CARD.CRD\r\n"), std::string::npos) << out;
	EXPECT_NE(out.find("+C:\\CARD\\CARD.CRD\r\n"), std::string::npos) << out;
	EXPECT_NE(out.find("status 1: ./a/NOCTL.CRD: Couldn't find NOCTL.CRD\n"), std::string::npos);
	EXPECT_NE(out.find("./OUT.ctl: leads out of the library: not previewed\n"), std::string::npos);
	EXPECT_EQ(out.substr(out.size() - 7), "exit 1\n") << "a card would fail";
	std::string none = RunScript(dir, "lib", blocks_[1], "TMPDIR=" + (dir / "no/such/dir"));
	EXPECT_EQ(none, "drvmov-all: no scratch directory: nothing previewed\nexit 2\n");
	EXPECT_EQ(Below(dir, "lib"), before);
}

// Every run keeps the old bytes first; the undo gives them back to each
// control file that still holds what the run wrote, where it stands, and
// names one changed since; a card that failed, a twin and a link are put
// back once, and a second undo changes nothing.
TEST_F(Library, TheUndoGivesBackTheOldBytes)
{
	TempDir dir;
	MakeLibrary(dir, "lib", true);
	dir.Write("lib/TWIN.crd", "");
	dir.Write("lib/TWIN.CRD", "");
	dir.Write("lib/TWIN.ctl", kOld);
	dir.Write("lib/RO.CRD", "");
	dir.Write("lib/RO.ctl", kOld);
	ASSERT_EQ(chmod((dir / "lib/RO.ctl").c_str(), 0444), 0);
	dir.Write("lib/LINK.CRD", "");
	ASSERT_EQ(symlink("TWIN.ctl", (dir / "lib/LINK.ctl").c_str()), 0);
	Files before = Below(dir, "lib");
	std::string run = Sorted(RunScript(dir, "lib", WithArgs(blocks_[0], "D:")));
	Identity was = IdentityOf(dir / "lib/a/b c/MY CARD.CTL");
	EXPECT_EQ(run, "status 1: ./a/NOCTL.CRD: Couldn't find NOCTL.CRD\n"
	    "status 2: ./RO.CRD: Couldn't create file RO.ctl\n"
	    "5 rewritten, 2 failed, 1 with status 1, 1 with status 2, 2 leading to a control "
	    "file already rewritten\nexit 1\n");
	dir.Write("lib/a/deep/er/card4.ctl", "changed by hand\r\n");
	EXPECT_EQ(RunScript(dir, "lib", blocks_[2]), "./a/deep/er/Card4.CRD: changed since the "
	    "run: left as it is\n4 put back, 0 as they were, 1 left as they are\nexit 1\n");
	Files now = LeftByTheRun(Below(dir, "lib"));
	Files want = before;
	want["a/deep/er/card4.ctl"] = "changed by hand\r\n";
	EXPECT_EQ(now, want);
	EXPECT_EQ(IdentityOf(dir / "lib/a/b c/MY CARD.CTL"), was) << "put back where it stands";
	EXPECT_EQ(RunScript(dir, "lib", blocks_[2]), "./a/deep/er/Card4.CRD: changed since the "
	    "run: left as it is\n0 put back, 0 as they were, 1 left as they are\nexit 1\n");
	EXPECT_EQ(LeftByTheRun(Below(dir, "lib")), want);
}

// A second fault while the undo puts a card back: its write fails on a
// full disk (strace fails the writes to that file alone) after the file
// was cut for it.  The undo says so, no run starts (it would take the card
// for done and leave it cut), and the next undo finishes it, where it would
// otherwise find the card changed since the run and leave it cut.  A card
// whose put-back left neither text (a power cut as the file grew again) is
// named with what to do; once its old text is put over it by hand, the
// undo finds it as it was, and runs start again.
TEST_F(Library, AnUndoCutShortIsFinishedByTheNext)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "run on the plain build: the sanitizers cannot run under ptrace";
#endif
	if (Missing("strace"))
		GTEST_SKIP() << "needs strace";
	TempDir dir;
	MakeLibrary(dir, "lib", false);
	Files before = Below(dir, "lib");
	std::string card = dir / "lib/a/b c/MY CARD.CTL";
	// cat copies by copy_file_range where it can.
	const std::string writes = "write,copy_file_range,sendfile,splice";
	std::string full = "strace -f -qq -o /dev/null -P '" + card + "' -e trace=" + writes +
	    " -e inject=" + writes + ":error=ENOSPC " + blocks_[2];
	const std::string refused = "drvmov-all: an undo was cut short: run drvmov-all --undo again "
	    "first; nothing changed\nexit 2\n";
	for (bool torn : {false, true}) {
		SCOPED_TRACE(torn ? "the file torn after the cut" : "the file cut");
		std::string run = RunScript(dir, "lib", blocks_[0]);
		ASSERT_NE(run.find(" rewritten, 0 failed"), std::string::npos) << run;
		EXPECT_EQ(RunScript(dir, "lib", full), "./a/b c/my card.crd: could not be put back: run "
		    "the undo again (its old text is in .drvmov-all/backup.tar)\n3 put back, 0 as they "
		    "were, 0 left as they are, 1 not put back\nexit 1\n");
		ASSERT_EQ(dir.Read("lib/a/b c/MY CARD.CTL"), "") << "the fault struck after the cut";
		const Files cut = Below(dir, "lib");
		EXPECT_EQ(RunScript(dir, "lib", blocks_[0]), refused);
		EXPECT_EQ(Below(dir, "lib"), cut);
		if (torn) {
			dir.Write("lib/a/b c/MY CARD.CTL", "torn");
			EXPECT_EQ(RunScript(dir, "lib", blocks_[2]), "./a/b c/my card.crd: its put-back was "
			    "cut short, and it holds neither its old text nor the run's: put its old text "
			    "from .drvmov-all/backup.tar over it, then run the undo again\n0 put back, 0 as "
			    "they were, 0 left as they are, 1 not put back\nexit 1\n");
			EXPECT_EQ(dir.Read("lib/a/b c/MY CARD.CTL"), "torn");
			EXPECT_EQ(RunScript(dir, "lib", blocks_[0]), refused);
			dir.Write("lib/a/b c/MY CARD.CTL", before.at("a/b c/MY CARD.CTL"));
			EXPECT_EQ(RunScript(dir, "lib", blocks_[2]), "0 put back, 1 as they were, 0 left as "
			    "they are\nexit 0\n");
		} else {
			EXPECT_EQ(RunScript(dir, "lib", blocks_[2]), "1 put back, 0 as they were, 0 left as "
			    "they are\nexit 0\n");
		}
		EXPECT_EQ(LeftByTheRun(Below(dir, "lib")), before);
	}
}

// Root's run over a user's library while that user swaps a directory for
// a link to another user's: the other user's card is never rewritten, and
// the card is reported as not run.  The swap is made once the first card
// of the library is done (the walk has listed the directory by then), and
// the directory is the last one.
TEST_F(Library, RootNeverFollowsADirectorySwappedForALink)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to run as root over a user's library";
	TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	// The directory's card last in a batch of the run's 64.
	for (int i = 0; i < 127; i++) {
		dir.Write("lib/a/C" + std::to_string(i) + ".CRD", "");
		dir.Write("lib/a/C" + std::to_string(i) + ".ctl", kOld);
	}
	dir.Write("lib/z/sub/X.CRD", "");
	dir.Write("lib/z/sub/X.ctl", kOld);
	dir.Write("victim/X.ctl", kOld);
	dir.Write("victim/X.CRD", "");
	dir.GiveAway();
	ASSERT_EQ(lchown((dir / "victim").c_str(), kNobody - 1, kNobody - 1), 0);
	ASSERT_EQ(lchown((dir / "victim/X.ctl").c_str(), kNobody - 1, kNobody - 1), 0);
	ASSERT_EQ(chmod((dir / "victim").c_str(), 0755), 0);
	// The library's owner, watching for the first card done.
	std::string swap = "until grep -q C: '" + (dir / "lib/a/C0.ctl") + "'; do :; done; mv '" +
	    (dir / "lib/z/sub") + "' '" + (dir / "lib/z/old") + "' && ln -s '" + (dir / "victim") +
	    "' '" + (dir / "lib/z/sub") + "'";
	std::string owner = "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" +
	    std::to_string(kNobody) + " --clear-groups sh -c \"" + swap + "\" &";
	std::string out = RunScript(dir, "lib", owner + "\n" + blocks_[0] + "wait\n");
	EXPECT_EQ(dir.Read("victim/X.ctl"), kOld);
	EXPECT_NE(out.find("not run: ./z/sub/X.CRD: its directory is not where it was found: "
	    "not entered\n"), std::string::npos) << out;
}

} // namespace
