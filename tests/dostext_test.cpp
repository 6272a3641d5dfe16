#include "dostext.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// An unnamed regular file holding bytes, positioned at its start.
int FileOf(const std::string &bytes)
{
	int fd = memfd_create("dostext", 0);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	lseek(fd, 0, SEEK_SET);
	return fd;
}

// Every line DosGets returns with a limit of size, until the end.
std::vector<std::string> LinesOf(const std::string &bytes, size_t size = 80)
{
	int fd = FileOf(bytes);
	DosReader r;
	DosOpen(&r, fd);
	std::vector<std::string> lines;
	std::vector<char> line(size);
	while (size_t n = DosGets(&r, line.data(), size))
		lines.emplace_back(line.data(), n);
	EXPECT_FALSE(r.failed);
	close(fd);
	return lines;
}

using Lines = std::vector<std::string>;

TEST(DosReader, TranslatesLineEndsAndStopsAtCtrlZ)
{
	struct {
		std::string bytes;
		Lines lines;
	} cases[] = {
		{"a\r\nb\r\n", {"a\n", "b\n"}},
		{"a\nb", {"a\n", "b"}},
		{"a\rb\r\n", {"a\rb\n"}},
		{"a\r\r\n", {"a\r\n"}},
		{"a\r", {"a\r"}},
		{"a\r\x1a\nb", {"a\r"}},
		{"a\r\n\x1a" "b\r\n", {"a\n"}},
		{"\x1a", {}},
		{"", {}},
		{"\r\n\r\n", {"\n", "\n"}},
		{std::string("a\0b\r\n", 5), {std::string("a\0b\n", 4)}},
	};
	for (auto &c : cases)
		EXPECT_EQ(LinesOf(c.bytes), c.lines) << testing::PrintToString(c.bytes);
}

TEST(DosReader, TellsWhichLinesHoldANul)
{
	// The second NUL lies past the first, in the same buffer; the last one
	// in a line that spans two buffers.
	std::string tail(DOSREADSIZE, 'x');
	tail[DOSREADSIZE - 2] = '\0';
	std::string bytes = std::string("a\r\nb\0c\r\n\0\r\nd\r\n", 14) + tail + "\r\ne";
	int fd = FileOf(bytes);
	DosReader r;
	DosOpen(&r, fd);
	std::vector<bool> nuls;
	char line[DOSREADSIZE + 8];
	while (DosGets(&r, line, sizeof line))
		nuls.push_back(r.nul);
	close(fd);
	EXPECT_EQ(nuls, (std::vector<bool>{false, true, true, false, true, false}));
}

TEST(DosReader, TakesAtMostSizeLessOneCharacters)
{
	EXPECT_EQ(LinesOf("abcdef\r\ng", 4), (Lines{"abc", "def", "\n", "g"}));
	EXPECT_EQ(LinesOf("abc\r\n", 4), (Lines{"abc", "\n"}));
	// The CR fills the last place; the LF after it still ends the line.
	EXPECT_EQ(LinesOf("ab\r\nc", 4), (Lines{"ab\n", "c"}));
	EXPECT_EQ(LinesOf("ab\r\x1a" "c", 4), (Lines{"ab\r"}));
}

TEST(DosReader, JoinsCrLfAcrossItsBuffer)
{
	// The CR is the last byte of the first read, its LF the first of the
	// next.
	std::string head(DOSREADSIZE - 1, 'x');
	Lines lines = LinesOf(head + "\r\nyz\x1a", DOSREADSIZE + 8);
	EXPECT_EQ(lines, (Lines{head + "\n", "yz"}));
}

// A Ctrl-Z past the first buffer ends the file there too, and a line
// limit of 0 takes nothing and writes nothing.
TEST(DosReader, StopsAtACtrlZInALaterBufferAndTakesNothingForNoRoom)
{
	std::string head;
	while (head.size() < DOSREADSIZE + 100)
		head += "0123456789\r\n";
	Lines lines = LinesOf(head + "last\x1a" "after\r\n");
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "last");
	EXPECT_EQ(lines.size(), head.size() / 12 + 1);

	int fd = FileOf("abc\r\n");
	DosReader r;
	DosOpen(&r, fd);
	char line[2] = {'x', 'y'};
	EXPECT_EQ(DosGets(&r, line, 0), 0u);
	EXPECT_EQ(line[0], 'x');
	EXPECT_EQ(DosGets(&r, line, sizeof line), 1u);
	EXPECT_EQ(std::string(line), "a");
	close(fd);
}

TEST(DosReader, ReportsAReadErrorAsSuch)
{
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	DosReader r;
	DosOpen(&r, fd);
	char line[80];
	EXPECT_EQ(DosGets(&r, line, sizeof line), 0u);
	EXPECT_TRUE(r.failed);
	EXPECT_FALSE(r.ended);
	close(fd);
}

TEST(DosWriter, WritesEveryNewlineAsCrLfAndNothingElseChanges)
{
	DosWriter w;
	DosPut(&w, "a\rb\n", 4);
	DosPut(&w, "\n\x1a", 2);
	DosPutLine(&w, "c", 1);
	EXPECT_EQ(std::string(w.buf, w.len), "a\rb\r\n\r\n\x1a" "c\r\n");
	EXPECT_FALSE(w.overflow);
}

TEST(DosWriter, StopsAtItsEndInsteadOfWritingPastIt)
{
	DosWriter w;
	std::string fill(DOSWRITESIZE - 1, 'x');
	DosPut(&w, fill.data(), fill.size());
	DosPut(&w, "\n", 1);	// needs two bytes, one is left
	EXPECT_TRUE(w.overflow);
	EXPECT_EQ(w.len, fill.size());
	DosPut(&w, "y", 1);
	EXPECT_EQ(w.len, fill.size());
}

} // namespace
