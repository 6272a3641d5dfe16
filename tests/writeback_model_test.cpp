// The write-back run in-process over the model of the disk, on each way it
// writes a file, for every sequence of its calls' results with up to two
// failures (an exchange or a rename may also say it was done when it was
// not), each outcome judged by what the status promises: in the cache right
// after the run, and on the disk after a power cut right after it, at the
// control file's name and beside it.
#include "disk_model.h"
#include "figures.h"
#include "writeback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdio.h>
#include <string>
#include <vector>

using namespace model;

namespace {

const std::string kOld = "A:\\ART\\LOGO.PCX\r\nOLD.ROM\r\nkept\r\n\x1a";
const std::string kShorter = "C:\\ART\\LOGO.PCX\r\nX.ROM\r\nkept\r\n";
const std::string kLonger = "C:\\NEW\\ART\\LOGO.PCX\r\nCARD1.ROM\r\nkept\r\n";

const char *Name(SaveResult r)
{
	switch (r) {
	case SaveResult::Saved:
		return "Saved";
	case SaveResult::Untouched:
		return "Untouched";
	case SaveResult::Failed:
		return "Failed";
	case SaveResult::Unsynced:
		return "Unsynced";
	case SaveResult::Unsettled:
		return "Unsettled";
	case SaveResult::Displaced:
		return "Displaced";
	case SaveResult::Damaged:
		return "Damaged";
	}
	return "?";
}

// A DOS text reads to its first Ctrl-Z.
std::string Reads(const std::string &bytes)
{
	return bytes.substr(0, bytes.find('\x1a'));
}

struct Way {
	const char *name;
	Layer layer;
};

const Way kWays[] = {
	{"ReplacedByExchange", {}},
	{"ReplacedByRename", {.exchange = false}},
	{"InPlaceBesideACopy", {.equal = false}},
	{"InPlaceForASecondLink", {.may_replace = false}},
	{"InPlaceAtAPinnedName", {.pinned = true}},
	{"InPlaceAlone", {.copy_here = false}},
	{"ExchangedWithAnotherProgramsFile", {.race = true}},
	{"InPlaceWithAnotherProgramsFileMovedIn", {.equal = false, .race_at_read_back = true}},
	{"InPlaceMadeAgainAsOnADosBoxImage", {.may_replace = false, .remakes = true}},
};

// What a run left that its status does not allow, or "".
std::string Judge(const Disk &d, SaveResult r, const std::string &old, const std::string &text)
{
	auto content = [&d](FileId id) -> const File * {
		auto it = d.files.find(id);
		return id == kNone || it == d.files.end() ? nullptr : &it->second;
	};
	// A file's text as a read gives it now, or as every state a power cut
	// may leave gives it.
	auto reads = [&](FileId id, const std::string &want, bool on_disk) {
		const File *f = content(id);
		if (!f)
			return false;
		if (!on_disk)
			return Reads(f->cache) == Reads(want);
		for (const std::string &s : f->disk)
			if (Reads(s) != Reads(want))
				return false;
		return true;
	};
	auto exactly = [&](FileId id, const std::string &want) {
		const File *f = content(id);
		if (!f || f->cache != want)
			return false;
		for (const std::string &s : f->disk)
			if (s != want)
				return false;
		return true;
	};
	// A file that must be written in place keeps its name to the end.
	for (const Names &n : d.on_disk)
		if (!d.layer.may_replace && n.control == kCopy)
			return "a file that must be written in place was replaced";
	// Another program's file is never written.
	if (d.files.at(kTheirs).cache != "theirs\r\n")
		return "another program's file was written";
	// What stands beside: nothing, or (once a removal failed) a file of
	// the run's own, or (once a look failed) a whole text.
	auto beside_clean = [&](FileId at) {
		if (at == kNone || at == kTheirs || d.removes_failed)
			return true;
		const File *f = content(at);
		return d.looks_failed && f && (f->cache == old || f->cache == text);
	};
	// The copy holds the new text whole beside the control file, or as
	// it, in every state a power cut leaves, but one where the control
	// file reads as one of the texts for sure.
	auto copy_kept = [&] {
		if (!d.copy_made)
			return true;
		for (const Names &n : d.on_disk)
			if (n.copy != kCopy && n.control != kCopy && n.control != kTheirs &&
			    !reads(n.control, old, true) && !reads(n.control, text, true))
				return false;
		return d.names.copy == kCopy && exactly(kCopy, text);
	};
	const Names &now = d.names;
	switch (r) {
	case SaveResult::Saved:
		if (!exactly(now.control, text))
			return "the control file is not the new text";
		for (const Names &n : d.on_disk)
			if (!exactly(n.control, text))
				return "a power cut brings back another text";
		if (!beside_clean(now.copy))
			return "a file stands beside it";
		return "";
	case SaveResult::Untouched:
		if (now.control == kRead ? content(kRead)->cache != old : now.control != kTheirs)
			return "the control file was changed";
		// A file read that another program's file has taken the name
		// from may come back with Ctrl-Z after its old text.
		for (const Names &n : d.on_disk)
			if (n.control == kCopy || (n.control == kRead && !reads(kRead, old, true)))
				return "a power cut brings back another text";
		if (!beside_clean(now.copy))
			return "a file stands beside it";
		return "";
	case SaveResult::Failed:
		if (now.control != kTheirs && !reads(now.control, old, false))
			return "the control file does not read as the old text";
		for (const Names &n : d.on_disk)
			if (n.control != kTheirs && !reads(n.control, old, true))
				return "a power cut brings back another text";
		if (!beside_clean(now.copy))
			return "a file stands beside it";
		return "";
	case SaveResult::Unsynced:
		if (now.control != kCopy || !reads(kCopy, text, false))
			return "the control file is not the new text";
		for (const Names &n : d.on_disk)
			if (!reads(n.control, text, true) && !reads(n.control, old, true))
				return "a power cut brings back neither text";
		return "";
	case SaveResult::Unsettled:
		if (now.control != kTheirs && !reads(now.control, old, false) &&
		    !reads(now.control, text, false))
			return "the control file reads as neither text";
		if (!copy_kept())
			return "no copy of the new text beside it";
		return "";
	case SaveResult::Displaced:
		// The file that came out stands at one of the two names.
		if (now.control != kTheirs && now.copy != kTheirs && now.control != kRead &&
		    now.copy != kRead)
			return "the file that came out is lost";
		if (now.control != kCopy && now.copy != kCopy && now.copy != kNone)
			return "the names are not as said";
		return "";
	case SaveResult::Damaged:
		if (!copy_kept())
			return "no copy of the new text beside it";
		return "";
	}
	return "no such result";
}

std::string Trace(const Disk &d)
{
	std::string s;
	for (const std::string &call : d.trace)
		s += call + ", ";
	return s;
}

struct Outcome {
	SaveResult result;
	int calls;
	std::vector<std::string> trace;
};

Outcome RunScript(const Way &way, const std::string &text, const std::map<int, Fault> &script)
{
	Disk &d = TheDisk();
	d.Start(kOld, text, way.layer);
	d.script = script;
	SaveResult r = SaveText(text.data(), text.size());
	std::string wrong = Judge(d, r, kOld, text);
	if (wrong.empty() && !d.lost_at && !d.Recoverable())
		d.lost_at = d.calls;
	// Where no copy can be made, a block torn by a power cut is lost: the
	// file is written in place alone for want of any other way.
	if (wrong.empty() && d.lost_at && way.layer.copy_here)
		wrong = "a power cut after call " + std::to_string(d.lost_at) + " leaves neither text";
	EXPECT_EQ(wrong, "") << way.name << ": " << Name(r) << " after " << Trace(d);
	return {r, d.calls, d.trace};
}

// The faults a call can be given.
std::vector<Fault> FaultsOf(const std::string &call)
{
	if (call == "ExchangeCopy" || call == "RenameCopy")
		return {Fault::kFails, Fault::kLies};
	return {Fault::kFails};
}

class WriteBackModel : public testing::TestWithParam<Way> {};

TEST_P(WriteBackModel, EverySequenceOfUpToTwoFailuresEndsAsItsStatusSays)
{
	const Way &way = GetParam();
	auto start = std::chrono::steady_clock::now();
	int runs = 0;
	std::map<SaveResult, int> seen;
	for (const std::string &text : {kShorter, kLonger}) {
		Outcome clean = RunScript(way, text, {});
		runs++;
		// Another program's file is put back, and the text not written.
		bool race = way.layer.race || way.layer.race_at_read_back;
		EXPECT_EQ(clean.result, race ? SaveResult::Untouched : SaveResult::Saved)
		    << Trace(TheDisk());
		for (int i = 1; i <= clean.calls; i++) {
			for (Fault f : FaultsOf(clean.trace[(size_t)i - 1])) {
				Outcome one = RunScript(way, text, {{i, f}});
				runs++;
				seen[one.result]++;
				for (int j = i + 1; j <= one.calls; j++)
					for (Fault g : FaultsOf(one.trace[(size_t)j - 1])) {
						seen[RunScript(way, text, {{i, f}, {j, g}}).result]++;
						runs++;
					}
			}
		}
	}
	double ms = std::chrono::duration<double, std::milli>(
	    std::chrono::steady_clock::now() - start).count();
	std::string results;
	for (auto &[r, n] : seen)
		results += std::string(" ") + Name(r) + " " + std::to_string(n);
	Figure(std::string(way.name) + ": " + std::to_string(runs) + " sequences;" + results);
	printf("%s: in %.0f ms\n", way.name, ms);
}

INSTANTIATE_TEST_SUITE_P(Ways, WriteBackModel, testing::ValuesIn(kWays),
    [](const testing::TestParamInfo<Way> &info) { return info.param.name; });

// A file that already holds the new text is neither written nor replaced.
TEST(WriteBackModel, TheSameTextWritesNothing)
{
	for (const Way &way : kWays) {
		Disk &d = TheDisk();
		d.Start(kOld, kOld, way.layer);
		EXPECT_EQ(SaveText(kOld.data(), kOld.size()), SaveResult::Saved) << way.name;
		EXPECT_EQ(d.on_disk.size(), 1u) << way.name;
		EXPECT_FALSE(d.copy_made || d.in_place) << way.name << ": " << Trace(d);
	}
}

}  // namespace
