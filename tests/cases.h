// The end-to-end table of command lines: files before, the status and
// output of the run, and every file after, byte for byte.  The same table
// runs natively, under wine and under DOSBox.
#pragma once

#include "fixture.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;
struct Case {
	const char *name;
	std::vector<std::string> args;
	Files before;
	int status;
	std::string out;
	Files after;	// every entry of the directory afterwards
	std::string cwd = "";
	// Modes given to files before the run, which they must have after it.
	std::map<std::string, mode_t> modes = {};
	bool unprivileged = false;	// run by a user whom permission bits stop
};

void PrintTo(const Case &c, std::ostream *os);

const std::vector<Case> &CommandCases();

// A sample card, as its users' files have it: no line end after the last
// line.
extern const Lines kCard;
extern const std::string kCardFile;
// kCard with A: replaced by C:, its ROM line CARD.ROM, as a file.
extern const std::string kRewritten;
extern const Lines kReplaced;

Lines Edit(Lines lines, const std::map<size_t, std::string> &edits);
