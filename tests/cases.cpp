/*
 * Builds the table of command-line runs for a program that rewrites path prefixes in a 19-line
 * card control file, with the status, output and files expected from each run. A card starts as a
 * list of lines, Edit changes a copy of it by line index, and Dos turns the lines into file text;
 * input and expected text are both put together this way. Constants computed from earlier ones are
 * set up in the order they stand here, so that order matters. CommandCases hands out the finished
 * table; nothing is run here.
 */
#include "cases.h"

#include "fixture.h"

extern const Lines kCard = {
	"a:\\ART\\LOGO.PCX",	// 0
	"B:\\FONTS\\X.FNT",
	"A:\\DATA\\card.dat",
	"",
	"A:",
	"OLD.ROM",		// 5: the ROM line
	"c:\\old\\x.dat",
	"c:\\oldies\\y.dat",
	"C:\\X",
	"a",
	"A:\\SOUND\\BEEP.VOC",	// 10
	"\xc9:\\LATIN",
	"A:\\P1",
	"a:\\p2",
	"A:\\KEPT",		// 14: kept from here on
	"kept two",
	"",
	"A:\\KEPT\\FOUR",
	"last line",
};

// The card as its users' files have it: no line end after the last line.
extern const std::string kCardFile = Dos(kCard, "");

// kCard with A: replaced by C:, and with D: in front of every path line;
// the ROM line is each run's own.
extern const Lines kReplaced = {
	"C:\\ART\\LOGO.PCX", "B:\\FONTS\\X.FNT", "C:\\DATA\\card.dat", "", "C:",
	"OLD.ROM", "c:\\old\\x.dat", "c:\\oldies\\y.dat", "C:\\X", "a",
	"C:\\SOUND\\BEEP.VOC", "\xc9:\\LATIN", "C:\\P1", "C:\\p2",
	"A:\\KEPT", "kept two", "", "A:\\KEPT\\FOUR", "last line"};
static const Lines kPrefixed = {
	"D:a:\\ART\\LOGO.PCX", "D:B:\\FONTS\\X.FNT", "D:A:\\DATA\\card.dat", "D:",
	"D:A:", "OLD.ROM", "D:c:\\old\\x.dat", "D:c:\\oldies\\y.dat", "D:C:\\X",
	"D:a", "D:A:\\SOUND\\BEEP.VOC", "D:\xc9:\\LATIN", "D:A:\\P1", "D:a:\\p2",
	"A:\\KEPT", "kept two", "", "A:\\KEPT\\FOUR", "last line"};

Lines Edit(Lines lines, const std::map<size_t, std::string> &edits)
{
	// The index is not checked, so it must be below the number of lines; Edit replaces lines and
	// can't add one. A text may hold line ends of its own: with 18 set to "last line\r\n", Dos
	// still adds its line end, and the file ends in two of them.
	for (auto &[n, text] : edits)
		lines[n] = text;
	return lines;
}

// The full result of running CARD with A: and C: on kCardFile. Unlike that input it ends with a
// line end, because Dos is called here without its second argument. It must stand below kReplaced,
// which has to be set up before Edit copies it.
extern const std::string kRewritten = Dos(Edit(kReplaced, {{5, "CARD.ROM"}}));

// GoogleTest finds this overload through the type of its argument and uses it to show a case in
// its messages; otherwise it would fall back on its own form of printing. It has to stay in the
// namespace of Case to be found.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

namespace {

// Expected for a wrong number of arguments, and also where the count is right but a prefix or the
// name holds a line end or a prefix holds Ctrl-Z.
const std::string kUsage = "drvmov [cardfilename] [olddrive] [newdrive]";

// Makes a case whose files must be the same after the run as before it. Directories are part of
// the comparison, so a case with a file in a subdirectory must list that directory as well:
// DirectoryTakenAsTyped gives "sub/" beside "sub/CARD.ctl", where a Case written out in full names
// it in the result alone. Cases that also need permission bits or the last flag are written out as
// Case.
Case Unchanged(const char *name, std::vector<std::string> args, Files files,
    int status, std::string out)
{
	// The same map fills both the files before and the files after, so it is copied each time;
	// moving it into the first place would leave nothing dependable for the second.
	return {name, std::move(args), files, status, std::move(out), files};
}

// Sixty-three characters is the longest a rewritten line may be. The cases cut this string to land
// on either side of that: without two characters it is 61 long and makes 63 with "XY" behind it,
// which fits; without one it is 62 and makes 64, which is refused.
const std::string k63(63, 'P');
// Path lines left empty; the last line has text, or the file would end
// after eighteen lines.
const Lines kBlank = Edit(Lines(19, ""), {{18, "end"}});
// The longest base name that is accepted: 59 characters and ".ROM" make 63. BaseNameTooLong uses
// 60, which makes 64 and is refused although its whole argument, with ".C", is just 62 long.
const std::string kFit59(59, 'N');


} // namespace

const std::vector<Case> &CommandCases()
{
	// Built once, on the first call, and kept until the program ends, so references into it stay
	// valid. Building it reads the constants above, so the first call must not come from another
	// file's start-up code that may run before they are set up.
	static const std::vector<Case> cases = {
	Case{"ReplaceDrive", {"CARD.CRD", "A:", "C:"}, {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", kRewritten}}},
	Case{"ReplaceByCharactersNotComponents", {"CARD", "C:\\OLD", "D:\\NEW"},
	    {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{5, "CARD.ROM"}, {6, "D:\\NEW\\x.dat"},
		{7, "D:\\NEWies\\y.dat"}}))}}},
	Case{"PrefixEveryPathLine", {"CARD", "D:"}, {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kPrefixed, {{5, "CARD.ROM"}}))}}},
	Case{"EmptyOldPrefixMatchesEveryLine", {"CARD", "", "X:"},
	    {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", Dos({
		"X:a:\\ART\\LOGO.PCX", "X:B:\\FONTS\\X.FNT", "X:A:\\DATA\\card.dat", "X:",
		"X:A:", "CARD.ROM", "X:c:\\old\\x.dat", "X:c:\\oldies\\y.dat", "X:C:\\X",
		"X:a", "X:A:\\SOUND\\BEEP.VOC", "X:\xc9:\\LATIN", "X:A:\\P1", "X:a:\\p2",
		"A:\\KEPT", "kept two", "", "A:\\KEPT\\FOUR", "last line"})}}},
	Case{"EmptyNewPrefixStrips", {"CARD", "a:\\", ""}, {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "ART\\LOGO.PCX"}, {2, "DATA\\card.dat"},
		{5, "CARD.ROM"}, {10, "SOUND\\BEEP.VOC"}, {12, "P1"}, {13, "p2"}}))}}},
	Case{"OnlyAsciiLettersFold", {"CARD", "\xe9:", "Z:"}, {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{5, "CARD.ROM"}}))}}},

	// The base name, and so the control file and the ROM line.
	Case{"ControlFileItself", {"CARD.ctl", "A:", "C:"}, {{"CARD.ctl", Dos(kCard)}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kReplaced, {{5, "CARD.ROM"}, {18, "last line\r\n"}}))}}},
	Case{"CutAtTheFirstDot", {"X.TAR.GZ", "Q:", "R:"},
	    {{"X.ctl", kCardFile}, {"X.TAR.ctl", kCardFile}}, 0, "",
	    {{"X.ctl", Dos(Edit(kCard, {{5, "X.ROM"}}))}, {"X.TAR.ctl", kCardFile}}},
	Case{"DosPathAsOneName", {"B:\\CARDS\\X.CRD", "D:"}, {{"B:\\CARDS\\X.ctl", kCardFile}},
	    0, "", {{"B:\\CARDS\\X.ctl", Dos(Edit(kPrefixed, {{5, "B:\\CARDS\\X.ROM"}}))}}},
	Case{"DotInDirectoryStays", {"sub.d/X.CRD", "Q:", "R:"},
	    {{"sub.d/X.ctl", kCardFile}, {"sub.ctl", kCardFile}}, 0, "",
	    {{"sub.d/", ""}, {"sub.d/X.ctl", Dos(Edit(kCard, {{5, "sub.d/X.ROM"}}))},
		{"sub.ctl", kCardFile}}},
	Case{"DotDirectoryStays", {"./CARD1.CRD", "Q:", "R:"},
	    {{"CARD1.ctl", kCardFile}, {".ctl", kCardFile}}, 0, "",
	    {{"CARD1.ctl", Dos(Edit(kCard, {{5, "./CARD1.ROM"}}))}, {".ctl", kCardFile}}},
	Case{"ParentDirectory", {"../X.CRD", "Q:", "R:"},
	    {{"X.ctl", kCardFile}, {"run/", ""}}, 0, "",
	    {{"X.ctl", Dos(Edit(kCard, {{5, "../X.ROM"}}))}, {"run/", ""}}, "run"},
	Case{"LeadingDotLeavesEmptyName", {".CRD", "Q:", "R:"}, {{".ctl", kCardFile}}, 0, "",
	    {{".ctl", Dos(Edit(kCard, {{5, ".ROM"}}))}}},
	Case{"LeadingDotAfterADirectory", {"sub/.X.CRD", "Q:", "R:"},
	    {{"sub/.ctl", kCardFile}, {"sub/.X.ctl", kCardFile}}, 0, "",
	    {{"sub/", ""}, {"sub/.ctl", Dos(Edit(kCard, {{5, "sub/.ROM"}}))},
		{"sub/.X.ctl", kCardFile}}},
	// Z is a letter too: its lower case matches it.
	Case{"FoldsTheLastLetter", {"CARD", "Z:", "Y:"},
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "z:\\ZOO"}, {1, "Z:\\zed"}}), "")}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "Y:\\ZOO"}, {1, "Y:\\zed"}, {5, "CARD.ROM"}}))}}},
	// The bytes just outside the letters, @ and [, are no letters: they
	// match only themselves, never ` and {.
	Case{"NoFoldingJustPastZ", {"CARD", "[", "Y:"},
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "{\\X"}, {1, "[\\Y"}}), "")}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "{\\X"}, {1, "Y:\\Y"}, {5, "CARD.ROM"}}))}}},
	Case{"NoFoldingJustBeforeA", {"CARD", "`", "Y:"},
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "@\\X"}, {1, "`\\Y"}}), "")}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "@\\X"}, {1, "Y:\\Y"}, {5, "CARD.ROM"}}))}}},
	Case{"LongestName", {kFit59 + ".CRD", "Q:", "R:"}, {{kFit59 + ".ctl", kCardFile}}, 0, "",
	    {{kFit59 + ".ctl", Dos(Edit(kCard, {{5, kFit59 + ".ROM"}}))}}},

	// Names in another case, as copied from DOS.
	Case{"UpperCaseControlFile", {"CARD1.CRD", "A:", "C:"}, {{"CARD1.CTL", kCardFile}}, 0, "",
	    {{"CARD1.CTL", Dos(Edit(kReplaced, {{5, "CARD1.ROM"}}))}}},
	Case{"FirstInByteOrder", {"card1", "Q:", "R:"},
	    {{"Card1.Ctl", kCardFile}, {"CARD1.CTL", kCardFile}}, 0, "",
	    {{"CARD1.CTL", Dos(Edit(kCard, {{5, "card1.ROM"}}))}, {"Card1.Ctl", kCardFile}}},

	// The framing on the way back.
	Case{"LastLineEndGainsAnEmptyLine", {"CARD", "Q:", "R:"}, {{"CARD.ctl", Dos(kCard)}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{5, "CARD.ROM"}, {18, "last line\r\n"}}))}}},
	Case{"CtrlZDropped", {"CARD", "Q:", "R:"}, {{"CARD.ctl", Dos(kCard, "\x1a")}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{5, "CARD.ROM"}}))}}},
	Case{"LinesAfterNineteenthDropped", {"CARD", "Q:", "R:"},
	    {{"CARD.ctl", Dos(kCard) + "more\r\nand more\r\n"}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{5, "CARD.ROM"}, {18, "last line\r\n"}}))}}},
	Case{"LoneLfBecomesCrLfLoneCrStays", {"CARD", "Q:", "R:"},
	    {{"CARD.ctl", "a\rb\n" + Dos(Lines(kCard.begin() + 1, kCard.end() - 1), "\n") +
		"x\ry\r"}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{0, "a\rb"}, {5, "CARD.ROM"}, {18, "x\ry\r"}}))}}},
	Case{"LongLineThatStaysPassesThrough", {"CARD", "A:", "C:"},
	    {{"CARD.ctl", Dos(Edit(kCard, {{1, "B:" + std::string(76, 'L')}}), "")}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kReplaced, {{1, "B:" + std::string(76, 'L')},
		{5, "CARD.ROM"}}))}}},
	// A path line is bound by 63 characters only where it is rewritten,
	// even to itself.
	Unchanged("LongLineRewrittenToItselfIsRefused", {"CARD", "", ""},
	    {{"CARD.ctl", Dos(Edit(kCard, {{1, "B:" + std::string(76, 'L')}}), "")}}, 1,
	    "Line 2 too long, CARD"),
	Case{"RewrittenLineOf63Fits", {"CARD", k63.substr(2)},
	    {{"CARD.ctl", Dos(Edit(kBlank, {{7, "XY"}}), "")}}, 0, "",
	    {{"CARD.ctl", Dos([] {
		Lines lines = kBlank;
		for (size_t n = 0; n < 14; n++)
			lines[n] = k63.substr(2);
		return Edit(lines, {{5, "CARD.ROM"}, {7, k63.substr(2) + "XY"}});
	    }())}}},

	// Failures: one message, the status, and every file as it was.
	Unchanged("NoArguments", {}, {{"CARD.ctl", kCardFile}}, 1, kUsage),
	Unchanged("OneArgument", {"CARD"}, {{"CARD.ctl", kCardFile}}, 1, kUsage),
	Unchanged("FourArguments", {"CARD", "A:", "C:", "D:"}, {{"CARD.ctl", kCardFile}}, 1, kUsage),
	Unchanged("LineEndInPrefix", {"CARD", "A:", "C:\nX"}, {{"CARD.ctl", kCardFile}}, 1, kUsage),
	Unchanged("CtrlZInPrefix", {"CARD", "C:\x1a"}, {{"CARD.ctl", kCardFile}}, 1, kUsage),
	Unchanged("LineEndInName", {"CA\nRD", "A:", "C:"}, {{"CA\nRD.ctl", kCardFile}}, 1, kUsage),
	Unchanged("Missing", {"CARD.CRD", "A:", "C:"}, {{"OTHER.ctl", kCardFile}}, 1,
	    "Couldn't find CARD.CRD"),
	// DOS's and Windows' file calls take these as wildcards.
	Unchanged("StarMatchesNoCard", {"*.CRD", "A:", "C:"},
	    {{"CARD1.ctl", kCardFile}, {"CARD2.ctl", kCardFile}}, 1, "Couldn't find *.CRD"),
	Unchanged("QuestionMarkMatchesNoCard", {"CARD?.CRD", "A:", "C:"},
	    {{"CARD1.ctl", kCardFile}, {"CARD2.ctl", kCardFile}}, 1, "Couldn't find CARD?.CRD"),
	Unchanged("ControlFileIsADirectory", {"CARD.CRD", "A:", "C:"}, {{"CARD.ctl/", ""}}, 1,
	    "Couldn't find CARD.CRD"),
	Unchanged("DirectoryTakenAsTyped", {"SUB/CARD", "A:", "C:"}, {{"sub/", ""},
	    {"sub/CARD.ctl", kCardFile}}, 1, "Couldn't find SUB/CARD"),
	Unchanged("EighteenLines", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl", Dos(Lines(kCard.begin(), kCard.end() - 1))}}, 1,
	    "Wrong control file format, CARD.CRD"),
	Unchanged("CtrlZAfterTenthLine", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl", Dos(Lines(kCard.begin(), kCard.begin() + 10)) + "\x1a" + kCardFile}}, 1,
	    "Wrong control file format, CARD.CRD"),
	Unchanged("PathLineTooLongForTheFraming", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl", Dos(Edit(kCard, {{3, std::string(79, 'L')}}))}}, 1,
	    "Wrong control file format, CARD.CRD"),
	Unchanged("LastLineTooLongForTheFraming", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl", Dos(Edit(kCard, {{18, std::string(80, 'L')}}))}}, 1,
	    "Wrong control file format, CARD.CRD"),
	Unchanged("NulByte", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl", Dos(Edit(kCard, {{16, std::string("\0", 1)}}))}}, 1,
	    "Wrong control file format, CARD.CRD"),
	Unchanged("BaseNameTooLong", {std::string(60, 'N') + ".C", "A:", "C:"},
	    {{std::string(60, 'N') + ".ctl", kCardFile}}, 1,
	    "Name too long, " + std::string(60, 'N') + ".C"),
	Unchanged("ArgumentTooLong", {std::string(64, 'N'), "A:", "C:"},
	    {{"CARD.ctl", kCardFile}}, 1, "Name too long, " + std::string(64, 'N')),
	Unchanged("RewrittenLineOf64", {"CARD", k63.substr(1)},
	    {{"CARD.ctl", Dos(Edit(kBlank, {{7, "XY"}}), "")}}, 1, "Line 8 too long, CARD"),
	Unchanged("ReplacedLineTooLong", {"CARD", "A:", k63},
	    {{"CARD.ctl", kCardFile}}, 1, "Line 1 too long, CARD"),
	Unchanged("PercentSignsAreText", {"%s%n.CRD", "A:", "C:"},
	    {{"CARD.ctl", kCardFile}}, 1, "Couldn't find %s%n.CRD"),

	// Command lines no card library has, all the same taken at their word.
	Unchanged("EmptyName", {"", "A:", "C:"}, {{"CARD.ctl", kCardFile}}, 1, "Couldn't find "),
	Case{"EmptyPrefix", {"CARD", ""}, {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{5, "CARD.ROM"}}))}}},
	Unchanged("NameOf63", {k63, "A:", "C:"}, {{"CARD.ctl", kCardFile}}, 1,
	    "Name too long, " + k63),
	Unchanged("NameOf4000", {std::string(4000, 'N'), "A:", "C:"},
	    {{"CARD.ctl", kCardFile}}, 1, "Name too long, " + std::string(4000, 'N')),
	Unchanged("PrefixOf4000", {"CARD", std::string(4000, 'P')},
	    {{"CARD.ctl", kCardFile}}, 1, "Line 1 too long, CARD"),
	Case{"OldPrefixOf4000MatchesNothing", {"CARD", std::string(4000, 'A'), "C:"},
	    {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", Dos(Edit(kCard, {{5, "CARD.ROM"}}))}}},
	Case{"NameAbove7F", {"CARTE\xe9.CRD", "A:", "C:"}, {{"CARTE\xe9.ctl", kCardFile}}, 0, "",
	    {{"CARTE\xe9.ctl", Dos(Edit(kReplaced, {{5, "CARTE\xe9.ROM"}}))}}},
	Unchanged("NoCaseFoldingAbove7F", {"CARTE\xe9", "A:", "C:"},
	    {{"CARTE\xc9.ctl", kCardFile}}, 1, "Couldn't find CARTE\xe9"),
	Case{"PercentSignsInPrefixAreText", {"CARD", "%s%n"}, {{"CARD.ctl", Dos(kBlank, "")}},
	    0, "", {{"CARD.ctl", Dos([] {
		// The prefix is made of printf conversions and must reach the file character for
		// character. With empty path lines, the expected text of each is just those four
		// characters.
		Lines lines = kBlank;
		for (int n = 0; n < 14; n++)
			lines[n] = n == 5 ? "CARD.ROM" : "%s%n";
		return lines;
	    }())}}},
	Unchanged("NameIsADirectory", {"sub", "A:", "C:"}, {{"sub/", ""}}, 1, "Couldn't find sub"),
	Unchanged("NameIsADevice", {"/dev/null", "A:", "C:"}, {{"CARD.ctl", kCardFile}}, 1,
	    "Couldn't find /dev/null"),

	// What the control file's name leads to, and what it may be.  Under
	// wine a link shows as a Windows symbolic link.
	Case{"ALinkLeadsToTheFileRewritten", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl@", "lib/CARD.ctl"}, {"lib/CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl@", "lib/CARD.ctl"}, {"lib/", ""}, {"lib/CARD.ctl", kRewritten}}},
	Unchanged("ALinkToADeviceIsNotFound", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl@", "/dev/zero"}}, 1, "Couldn't find CARD.CRD"),
	// Reading this regular file from its start fails with EIO.
	Unchanged("AFileThatCannotBeReadIsNotFound", {"CARD.CRD", "A:", "C:"},
	    {{"CARD.ctl@", "/proc/self/mem"}}, 1, "Couldn't find CARD.CRD"),
	Case{"PermissionBitsAreKept", {"CARD.CRD", "A:", "C:"}, {{"CARD.ctl", kCardFile}}, 0, "",
	    {{"CARD.ctl", kRewritten}}, "", {{"CARD.ctl", 0640}}},
	// A read-only file is said to be so before anything else about the
	// rewrite, a line that would be too long among them, as a run that
	// creates the file first would find.
	Case{"AReadOnlyFileIsNotCreated", {"CARD.CRD", "A:", "C:"}, {{"CARD.ctl", kCardFile}}, 2,
	    "\nCouldn't create file CARD.ctl\n", {{"CARD.ctl", kCardFile}}, "",
	    {{"CARD.ctl", 0444}}, true},
	Case{"AReadOnlyFileBeforeALineTooLong", {"CARD.CRD", std::string(60, 'P')},
	    {{"CARD.ctl", kCardFile}}, 2, "\nCouldn't create file CARD.ctl\n",
	    {{"CARD.ctl", kCardFile}}, "", {{"CARD.ctl", 0444}}, true}};
	return cases;
}
