// The README's recipes for a whole library, taken from the README itself so
// that they cannot drift from what it says: run over a library made here,
// every control file must end exactly as typing the command by hand in its
// card's directory makes it.

#include "fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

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

// The library as each card rewritten by hand, in its own directory.
Files ByHand(bool withmissing)
{
	TempDir dir;
	MakeLibrary(dir, "lib", withmissing);
	for (auto &c : kLibrary) {
		if (c.card.empty() || (c.ctl.empty() && !withmissing))
			continue;
		fs::path card = fs::path("lib") / c.card;
		RunDrvmov(dir, {card.filename().string(), "A:", "C:"},
		    {.cwd = card.parent_path().string()});
	}
	return Below(dir, "lib");
}

// script run by sh in dir/cwd with the program under test on the PATH:
// what it printed, and its exit status last.
std::string RunScript(const TempDir &dir, const std::string &cwd, const std::string &script,
    const std::string &tmpdir = "")
{
	dir.Write("recipe.sh", script);
	std::string bin = fs::path(DRVMOV_PROGRAM).parent_path().string();
	std::string command = "cd '" + (dir / cwd) + "' && PATH='" + bin + "':\"$PATH\" " +
	    (tmpdir.empty() ? "" : "TMPDIR='" + tmpdir + "' ") + "sh '" + (dir / "recipe.sh") +
	    "' 2>&1; echo \"exit $?\"";
	std::string out = Output(command);
	fs::remove(dir / "recipe.sh");
	return out;
}

class Library : public testing::Test {
protected:
	void SetUp() override
	{
		if (kWine)
			GTEST_SKIP() << "the sh recipes are Linux's";
		if (Missing("awk") || Missing("xargs") || Missing("find"))
			GTEST_SKIP() << "needs awk, find and xargs";
		blocks_ = LibraryBlocks("sh");
		ASSERT_EQ(blocks_.size(), 3u) << "the README's recipe and the preview's two halves";
	}
	std::vector<std::string> blocks_;
};

// Every card at any depth is rewritten as by hand; each failure is a line
// naming the card; the count comes last, and the status says whether any
// card failed.
TEST_F(Library, TheRecipeRewritesEveryCardAsByHand)
{
	for (bool withmissing : {false, true}) {
		SCOPED_TRACE(withmissing ? "a card without a control file" : "every card whole");
		TempDir dir;
		MakeLibrary(dir, "lib", withmissing);
		std::string out = RunScript(dir, "lib", blocks_[0]);
		EXPECT_EQ(Below(dir, "lib"), ByHand(withmissing));
		EXPECT_EQ(out, withmissing ?
		    "status 1: ./a/NOCTL.CRD: Couldn't find NOCTL.CRD\n"
		    "4 rewritten, 1 failed, 1 with status 1\nexit 1\n" :
		    "4 rewritten, 0 failed\nexit 0\n");
	}
}

// A card file that is a symbolic link is a card like any other, and a line
// end in a directory's name shows as ? in the report, which still counts
// each card once: the card there is rewritten, and one there with no
// control file is the only failure.
TEST_F(Library, LinkedCardsAndLineEndsInNamesAreCountedRight)
{
	TempDir dir;
	dir.Write("lib/cards/CARD1.CRD", "");
	dir.Write("lib/cards/CARD1.ctl", kOld);
	dir.Write("lib/linked/LINKED.ctl", kOld);
	ASSERT_EQ(symlink("../cards/CARD1.CRD", (dir / "lib/linked/LINKED.CRD").c_str()), 0);
	dir.Write("lib/two\nlines/NL.CRD", "");
	dir.Write("lib/two\nlines/NL.ctl", kOld);
	dir.Write("lib/two\nlines/NOCTL.CRD", "");
	std::string out = RunScript(dir, "lib", blocks_[0]);
	EXPECT_EQ(out, "status 1: ./two?lines/NOCTL.CRD: Couldn't find NOCTL.CRD\n"
	    "3 rewritten, 1 failed, 1 with status 1\nexit 1\n");
	auto rewritten = [](const std::string &base) {
		std::string text = kNew;
		return text.replace(text.find("CARD.ROM"), 4, base);
	};
	EXPECT_EQ(Below(dir, "lib"), (Files{{"cards/", ""}, {"cards/CARD1.CRD", ""},
	    {"cards/CARD1.ctl", rewritten("CARD1")}, {"linked/", ""},
	    {"linked/LINKED.CRD@", "../cards/CARD1.CRD"}, {"linked/LINKED.ctl", rewritten("LINKED")},
	    {"two\nlines/", ""}, {"two\nlines/NL.CRD", ""}, {"two\nlines/NL.ctl", rewritten("NL")},
	    {"two\nlines/NOCTL.CRD", ""}}));
}

// The preview makes the change on a copy, leaves the library as it was,
// and shows the difference.
TEST_F(Library, ThePreviewChangesOnlyTheCopy)
{
	TempDir dir;
	MakeLibrary(dir, "lib", false);
	dir.Write("tmp/", "");
	Files before = Below(dir, "lib");
	std::string out = RunScript(dir, "lib", blocks_[1] + blocks_[0] + blocks_[2], dir / "tmp");
	EXPECT_EQ(Below(dir, "lib"), before);
	Files copies = Below(dir, "tmp");
	ASSERT_FALSE(copies.empty());
	std::string copy = copies.begin()->first.substr(0, copies.begin()->first.find('/'));
	EXPECT_EQ(Below(dir, "tmp/" + copy), ByHand(false));
	EXPECT_NE(out.find("4 rewritten, 0 failed\n"), std::string::npos) << out;
	EXPECT_NE(out.find("-A:\\CARD\\CARD.CRD"), std::string::npos) << out;
	EXPECT_NE(out.find("+C:\\CARD\\CARD.CRD"), std::string::npos) << out;
}

} // namespace
