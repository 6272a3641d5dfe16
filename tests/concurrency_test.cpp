// Runs started together on one card or one library, as a user's loops with
// xargs -P start them: whatever order the system lets them take turns in,
// every control file ends as the same runs made one at a time would leave
// it, and each run says it succeeded.

#include "fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

enum class Where {
	Here,		// the files in the test's directory, the runs as root
	ByRename,	// in cards/, all the unprivileged user's: a new file
			// is renamed over the old
	InPlace,	// the same with cards/ read-only: written in place
};

struct Race {
	const char *name;
	Files files;	// the library, in cards/ unless Where::Here
	std::vector<Args> runs;
	int rounds;
	Where where;
	Files serial = {};	// what one run at a time leaves, where it is
				// known without running the program
	bool posixonly = true;
};

void PrintTo(const Race &r, std::ostream *os)
{
	*os << r.name;
}

// Nineteen lines of A:, which n runs putting X in front of the path
// lines turn into n X's before each, the ROM line and the kept ones apart.
const std::string kDrives = [] {
	std::string text;
	for (int n = 0; n < 19; n++)
		text += "A:\r\n";
	return text;
}();

std::string Prefixed(int runs)
{
	std::string text;
	for (int n = 0; n < 14; n++)
		text += (n == 5 ? "CARD.ROM" : std::string((size_t)runs, 'X') + "A:") + "\r\n";
	for (int n = 14; n < 19; n++)
		text += "A:\r\n";
	return text + "\r\n";
}

std::vector<Args> Copies(int n, const Args &args)
{
	return std::vector<Args>((size_t)n, args);
}

// A library of 100 cards with texts of their own, each run on its own card.
Race Library()
{
	Race race = {"ParallelRunsOverOneLibraryLeaveEachItsOwnText", {}, {}, 3, Where::Here};
	for (int i = 0; i < 100; i++) {
		std::string card = "CARD" + std::to_string(i), text = kOld;
		race.files[card + ".ctl"] = text.replace(text.find("OLD.ROM"), 7,
		    "OLD" + std::to_string(i) + ".ROM");
		race.files[card + ".CRD"] = "";
		race.runs.push_back({card + ".CRD", "A:", "C:"});
	}
	return race;
}

const int kTurns = kWine ? 8 : 30;	// wine starts a program in a second

// Every case's runs either commute or are two, so that their order and its
// reverse are all the orders one at a time there are.
const std::vector<Race> kRaces = {
	// On Windows too, where the lock is a mutex.
	{"RunsOnOneCardTakeTurns", {{"CARD.ctl", kDrives}}, Copies(kTurns, {"CARD", "X"}), 1,
	    Where::Here, {{"CARD.ctl", Prefixed(kTurns)}}, false},
	{"RunsByRenameTakeTurns", {{"CARD.ctl", kDrives}}, Copies(60, {"CARD", "X"}), 1,
	    Where::ByRename, {{"cards/", ""}, {"cards/CARD.ctl", Prefixed(60)}}},
	{"RunsInPlaceTakeTurns", {{"CARD.ctl", kDrives}}, Copies(60, {"CARD", "X"}), 1,
	    Where::InPlace, {{"cards/", ""}, {"cards/CARD.ctl", Prefixed(60)}}},
	{"TwoRunsOnOneFileLeaveOneRunsWholeText", {{"CARD.ctl", kOld}},
	    {{"CARD.CRD", "A:", "C:"}, {"CARD.CRD", "a:", "D:"}}, 300, Where::Here},
	// Texts of two lengths, written over each other.
	{"InPlaceRunsNeverInterleave", {{"CARD.ctl", kOld}},
	    {{"CARD", "A:", "C:\\A\\MUCH\\LONGER\\PATH"}, {"CARD", "a:", "D:"}}, 100,
	    Where::InPlace},
	Library(),
};

class Concurrency : public testing::TestWithParam<Race> {
protected:
	void SetUp() override
	{
		if (GetParam().posixonly && kWine)
			GTEST_SKIP() << "POSIX only";
	}

	void Prepare(const TempDir &dir) const
	{
		const Race &race = GetParam();
		std::string below = race.where == Where::Here ? "" : "cards/";
		for (auto &[name, bytes] : race.files)
			dir.Write(below + name, bytes);
		if (race.where == Where::Here)
			return;
		dir.GiveAway();
		if (race.where == Where::InPlace) {
			ASSERT_EQ(chmod((dir / "cards").c_str(), 0555), 0);
		}
	}

	RunOptions Options() const
	{
		bool here = GetParam().where == Where::Here;
		return {.cwd = here ? "" : "cards", .unprivileged = !here};
	}
};

TEST_P(Concurrency, EndAsRunsOneAtATimeWould)
{
	const Race &race = GetParam();
	std::vector<Files> orders;
	for (bool reverse : {false, true}) {
		TempDir dir;
		Prepare(dir);
		for (size_t i = 0; i < race.runs.size(); i++) {
			const Args &args = race.runs[reverse ? race.runs.size() - 1 - i : i];
			ASSERT_EQ(RunDrvmov(dir, args, Options()).status, 0);
		}
		orders.push_back(dir.Entries());
	}
	if (!race.serial.empty()) {
		ASSERT_EQ(orders[0], race.serial);
	}
	int first = 0;
	for (int round = 0; round < race.rounds; round++) {
		TempDir dir;
		Prepare(dir);
		std::vector<Started> runs;
		for (auto &args : race.runs)
			runs.push_back(StartDrvmov(dir, args, Options()));
		for (auto &run : runs) {
			RunResult r = FinishDrvmov(run);
			EXPECT_EQ(r.status, 0) << r.out;
		}
		Files entries = dir.Entries();
		ASSERT_TRUE(entries == orders[0] || entries == orders[1])
		    << testing::PrintToString(entries);
		first += entries == orders[0];
	}
	if (race.rounds > 1 && orders[0] != orders[1])
		printf("%d rounds: %d ended as the first run's text, %d as the second's\n",
		    race.rounds, first, race.rounds - first);
}

INSTANTIATE_TEST_SUITE_P(Runs, Concurrency, testing::ValuesIn(kRaces),
    [](const testing::TestParamInfo<Race> &info) { return info.param.name; });

} // namespace
