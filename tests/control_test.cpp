#include "control.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// A result as the store's contract numbers it.
void PrintTo(ReadResult r, std::ostream *os)
{
	*os << static_cast<int>(r);
}

namespace {

using enum ReadResult;

using Lines = std::vector<std::string>;

Lines Numbered(size_t count)
{
	Lines lines;
	for (size_t i = 0; i < count; i++)
		lines.push_back("line " + std::to_string(i));
	return lines;
}

// The slots as the store hands them out; each length it gives must be its
// text's, whatever the last ControlInit returned.
Lines Slots()
{
	Lines slots;
	for (int n = 0; n < NPATHS; n++) {
		slots.push_back(GetPath(n));
		EXPECT_EQ(GetPathLength(n), slots.back().size()) << "slot " << n;
	}
	return slots;
}

Lines With(Lines lines, size_t n, const std::string &text)
{
	lines[n] = text;
	return lines;
}

struct FramingCase {
	const char *name;
	std::string bytes;
	ReadResult rv;
	Lines slots;	// when rv is Read
};

void PrintTo(const FramingCase &c, std::ostream *os)
{
	*os << c.name;
}

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReadsNineteenLinesOrRefusesTheFile)
{
	const FramingCase &c = GetParam();
	TempDir dir;
	dir.Write("CARD.ctl", c.bytes);
	ASSERT_EQ(ControlInit((dir / "CARD").c_str()), c.rv);
	Lines slots = Slots();
	if (c.rv == Read) {
		EXPECT_EQ(slots, c.slots);
	}
}

const std::string k78(78, 'x'), k79(79, 'y'), k80(80, 'z');

INSTANTIATE_TEST_SUITE_P(Store, Framing, testing::Values(
	FramingCase{"LastLineWithoutLineEnd", Dos(Numbered(19), ""), Read, Numbered(19)},
	FramingCase{"LastLineThenCtrlZ", Dos(Numbered(19), "\x1a"), Read, Numbered(19)},
	FramingCase{"LastLineKeepsItsLineEnd", Dos(Numbered(19)), Read,
	    With(Numbered(19), 18, "line 18\n")},
	FramingCase{"LinesAfterTheNineteenthIgnored", Dos(Numbered(25)), Read,
	    With(Numbered(19), 18, "line 18\n")},
	FramingCase{"LoneLfEndsALine", "a\nb\r\n" + Dos(Numbered(17), ""), Read,
	    [] { Lines l = Numbered(17); l.insert(l.begin(), {"a", "b"}); return l; }()},
	FramingCase{"LoneCrStays", Dos(With(Numbered(19), 3, "a\rb\r"), ""), Read,
	    With(Numbered(19), 3, "a\rb\r")},
	FramingCase{"EmptyLineIsEmptySlot", Dos(With(Numbered(19), 0, ""), ""), Read,
	    With(Numbered(19), 0, "")},
	FramingCase{"Line78Fits", Dos(With(Numbered(19), 17, k78), ""), Read,
	    With(Numbered(19), 17, k78)},
	FramingCase{"LastLine79Fits", Dos(With(Numbered(19), 18, k79)), Read,
	    With(Numbered(19), 18, k79)},
	FramingCase{"LastLine79AtEnd", Dos(With(Numbered(19), 18, k79), ""), Read,
	    With(Numbered(19), 18, k79)},
	FramingCase{"LastLine78KeepsLineEnd", Dos(With(Numbered(19), 18, k78)), Read,
	    With(Numbered(19), 18, k78 + "\n")},
	FramingCase{"EighteenLines", Dos(Numbered(18)), BadFormat, {}},
	FramingCase{"EighteenLinesAndCtrlZ", Dos(Numbered(18)) + "\x1a", BadFormat, {}},
	FramingCase{"CtrlZAfterTenthLine", Dos(Numbered(10)) + "\x1a" + Dos(Numbered(19)), BadFormat, {}},
	FramingCase{"EmptyFile", "", BadFormat, {}},
	FramingCase{"Line79TooLong", Dos(With(Numbered(19), 0, k79)), BadFormat, {}},
	FramingCase{"LastLine80TooLong", Dos(With(Numbered(19), 18, k80), ""), BadFormat, {}},
	FramingCase{"LastLine79ThenLoneCr", Dos(With(Numbered(19), 18, k79 + "\r"), ""), BadFormat, {}},
	FramingCase{"NulInALine", Dos(With(Numbered(19), 4, std::string("a\0b", 3))), BadFormat, {}},
	FramingCase{"NulFirst", Dos(With(Numbered(19), 0, std::string("\0", 1))), BadFormat, {}},
	FramingCase{"NulInLastLine", Dos(With(Numbered(19), 18, std::string("\0", 1)), ""), BadFormat, {}},
	FramingCase{"NulAfterNineteenthIgnored", Dos(Numbered(19)) + std::string("\0", 1), Read,
	    With(Numbered(19), 18, "line 18\n")}),
	[](const testing::TestParamInfo<FramingCase> &info) { return info.param.name; });

// The path a run's messages name is the control file's, as found.
TEST(Store, NamesTheFileItRead)
{
	TempDir dir;
	dir.Write("CARD.ctl", Dos(Numbered(19)));
	ASSERT_EQ(ControlInit((dir / "CARD").c_str()), Read);
	EXPECT_EQ(std::string(GetPath(CTLPATH)), dir / "CARD.ctl");
	EXPECT_EQ(GetPathLength(CTLPATH), (dir / "CARD.ctl").size());
	ControlDone();
}

// The store holds the file locked from a ControlInit that read it to
// ControlDone, and no longer: not after ControlDone, not after a
// ControlInit that failed, so another run need not wait.
TEST(Store, HoldsTheLockOnlyWhileTheFileIsRead)
{
	TempDir dir;
	dir.Write("CARD.ctl", Dos(Numbered(19)));
	dir.Write("SHORT.ctl", Dos(Numbered(18)));
	auto locked = [&](const char *name) {
		int fd = open((dir / name).c_str(), O_RDONLY);
		bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
		close(fd);
		return !free;
	};
	ASSERT_EQ(ControlInit((dir / "CARD").c_str()), Read);
	EXPECT_TRUE(locked("CARD.ctl"));
	ControlDone();
	EXPECT_FALSE(locked("CARD.ctl"));
	ASSERT_EQ(ControlInit((dir / "SHORT").c_str()), BadFormat);
	EXPECT_FALSE(locked("SHORT.ctl"));
}

// A form of the name that is no file, a directory, hides none that is.
TEST(Store, TakesOnlyAFormThatIsAFile)
{
	TempDir dir;
	dir.Write("CARD.CTL/", "");
	dir.Write("card.ctl", Dos(Numbered(19), ""));
	ASSERT_EQ(ControlInit((dir / "CARD").c_str()), Read);
	EXPECT_EQ(std::string(GetPath(CTLPATH)), dir / "card.ctl");
	// Read from the directory: the first in byte order that is a file.
	TempDir mixed;
	mixed.Write("CARd.ctl/", "");
	mixed.Write("CaRD.ctl", Dos(Numbered(19), ""));
	ASSERT_EQ(ControlInit((mixed / "cArd").c_str()), Read);
	EXPECT_EQ(std::string(GetPath(CTLPATH)), mixed / "CaRD.ctl");
	ControlDone();
}

// A file that is missing is named as the run sought it, not as the file an
// earlier read found.
TEST(Store, AMissingFileIsNamedAsItWasSought)
{
	TempDir dir;
	dir.Write("OLD.ctl", Dos(Numbered(19), ""));
	ASSERT_EQ(ControlInit((dir / "OLD").c_str()), Read);
	EXPECT_EQ(ControlInit((dir / "CARD").c_str()), NotFound);
	EXPECT_EQ(std::string(GetPath(CTLPATH)), dir / "CARD.ctl");
}

TEST(Store, EmptyNameSeeksDotCtl)
{
	TempDir dir;
	dir.Write(".ctl", Dos(Numbered(19), ""));
	EXPECT_EQ(ControlInit((dir.path() + "/").c_str()), Read);
	EXPECT_EQ(std::string(GetPath(CTLPATH)), dir / ".ctl");
}

TEST(Store, RefusesNamesThatDoNotFit)
{
	EXPECT_EQ(ControlInit(std::string(MAXBASENAME + 1, 'N').c_str()), NotFound);
}

TEST(Store, RefusesWhatIsNotARegularFile)
{
	TempDir dir;
	dir.Write("DIR.ctl/", "");
	EXPECT_EQ(ControlInit((dir / "DIR").c_str()), NotFound);
	// A pipe with no writer must not hang the run.
	ASSERT_EQ(mkfifo((dir / "PIPE.ctl").c_str(), 0644), 0);
	EXPECT_EQ(ControlInit((dir / "PIPE").c_str()), NotFound);
}

TEST(Store, ReadErrorIsNoEndOfFile)
{
	// Reading this regular file from its start fails with EIO.
	TempDir dir;
	ASSERT_EQ(symlink("/proc/self/mem", (dir / "CARD.ctl").c_str()), 0);
	EXPECT_EQ(ControlInit((dir / "CARD").c_str()), NotFound);
}

TEST(Store, FindsTheNameInAnotherCase)
{
	TempDir dir;
	dir.Write("Card.Ctl", Dos(Numbered(19), ""));
	dir.Write("CARD.CTL", Dos(Numbered(19), ""));
	dir.Write("card.ctl.bak", "");
	ASSERT_EQ(ControlInit((dir / "card").c_str()), Read);
	EXPECT_EQ(std::string(GetPath(CTLPATH)), dir / "CARD.CTL");

	// The exact name wins over any other case.
	dir.Write("card.ctl", Dos(Numbered(19), ""));
	ASSERT_EQ(ControlInit((dir / "card").c_str()), Read);
	EXPECT_EQ(std::string(GetPath(CTLPATH)), dir / "card.ctl");
}

// The forms a copy from DOS has are each found with one look-up: upper
// case, then lower case; only a mixed one is searched for, and the
// lower-case form is taken before it though it sorts after it.
TEST(Store, FindsTheFormsOfAName)
{
	struct {
		std::vector<std::string> names;
		const char *found;
	} cases[] = {
		{{"CARD.CTL", "card.ctl", "Card.Ctl"}, "CARD.CTL"},
		{{"card.ctl", "Card.Ctl"}, "card.ctl"},
		{{"Card.Ctl", "cARD.cTL"}, "Card.Ctl"},
		{{"CARD.ctl", "CARD.CTL"}, "CARD.ctl"},
	};
	for (auto &c : cases) {
		TempDir dir;
		for (auto &name : c.names)
			dir.Write(name, Dos(Numbered(19), ""));
		ASSERT_EQ(ControlInit((dir / "CARD").c_str()), Read) << c.found;
		EXPECT_EQ(std::string(GetPath(CTLPATH)), dir / c.found);
	}
	ControlDone();
}

TEST(Store, TakesTheDirectoryAsTyped)
{
	TempDir dir;
	dir.Write("sub/CARD.CTL", Dos(Numbered(19), ""));
	EXPECT_EQ(ControlInit((dir / "SUB/card").c_str()), NotFound);
}

} // namespace
