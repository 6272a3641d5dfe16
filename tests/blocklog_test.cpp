// What a power cut can leave on a real file system.  The model of
// powercut_test.cpp is the program's assumption about the disk; here the
// kernel's own file systems, ext4, xfs and btrfs, and the FUSE drivers of
// exFAT and NTFS, exfat-fuse and ntfs-3g, say what reaches it.  An
// image is attached through blocklog, a disk that logs each write and each
// flush the kernel sends it, and the real program is run on it.  Then every
// state a power cut could leave is rebuilt from the log, as dm-log-writes
// replays do: for each flush, every write before it is on the disk, and of
// the writes since the flush before, all, none, some, or only some 512-byte
// sectors of one.  Each state is mounted, so that the file system's own
// recovery runs, and the control file must hold its old text or the
// complete new one (or, written in place, a state the write-back's page
// names); once the run has said 0 and the flushes before it ended are on
// the disk, only the new one.

#include "blocklog.h"
#include "fixture.h"
#include "kernel/guest.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSector = 512;

// How long a run waits after it changes a name, in microseconds, for the
// file system to commit it.
constexpr int kCommitWait = 50000;

struct FileSystem {
	const char *name;
	const char *mkfs;	// the image's path follows
	const char *size;
	const char *options;	// to mount with, -o's
	const char *package;	// the Debian package that has the mkfs
	bool one_at_a_time;	// copies of one image may not be mounted side by side
	// For a FUSE driver: the type mount takes it by (mount.TYPE is the
	// driver), and the package that has it.  Such a file system keeps no
	// owner of its own, and every file is written in place.
	const char *fusetype = nullptr;
	const char *driverpackage = nullptr;
	// Why the driver can lose a file's name in a power cut whatever a
	// program does, where it can: such a state is counted, not a fault.
	const char *loses = nullptr;
	// Why a state after the run's last sync may still hold the old text,
	// where it may: counted, not a fault.
	const char *syncslate = nullptr;
};

const FileSystem kFileSystems[] = {
	// 4 KiB blocks, as a disk of any size has them, not the 1 KiB that
	// mkfs.ext4 gives an image this small.
	{"ext4", "mkfs.ext4 -q -b 4096", "8M", "", "e2fsprogs", false},
	// mkfs.xfs makes a file system under 300 MB only for xfs's own tests.
	{"xfs", "TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f", "16M", "nouuid", "xfsprogs",
	    false},
	// Data and metadata mixed, as btrfs has them on a small disk.  It finds
	// the devices of a file system by its id, so two copies of one image
	// mounted side by side could be taken for one file system.
	{"btrfs", "mkfs.btrfs -q --mixed", "16M", "", "btrfs-progs", true},
};

// Each state is mounted read-only: ntfs-3g would otherwise mend what it
// finds before it is looked at.
const FileSystem kFuseFileSystems[] = {
	// On a loaded machine (2 cores, the tests beside it), exfat-fuse once
	// left the old text in a state after the run's last fsync had
	// returned: its fsync is no barrier there.
	{"exfat", "mkfs.exfat", "16M", "ro", "exfatprogs", false, "exfat-fuse", "exfat-fuse", nullptr,
	    "exfat-fuse's fsync returned before the text was on the disk"},
	{"ntfs", "mkntfs -q -F -f", "16M", "ro", "ntfs-3g", false, "ntfs-3g", "ntfs-3g",
	    "ntfs-3g keeps no journal of its metadata"},
};

void PrintTo(const FileSystem &f, std::ostream *os)
{
	*os << f.name;
}

bool Sh(const std::string &command)
{
	return system(command.c_str()) == 0;
}

// Why blocklog cannot serve a disk here, or empty.
std::string RecorderWhyNot()
{
	if (!*DRVMOV_BLOCKLOG)
		return "needs libfuse3 (libfuse3-dev) when the tests are configured, to build blocklog";
	if (Missing("fusermount3") || access("/dev/fuse", R_OK | W_OK) != 0)
		return "needs FUSE: /dev/fuse and fusermount3 (fuse3)";
	return "";
}

// Why the recorder cannot run here with a loop device over it, or empty.
std::string WhyNot(const FileSystem &f)
{
	if (std::string why = RecorderWhyNot(); !why.empty())
		return why;
	std::string mkfs = std::string("mkfs.") + f.name;
	if (Missing(mkfs.c_str()))
		return "needs " + mkfs + " (" + f.package + ")";
	std::string driver = std::string("mount.") + (f.fusetype ? f.fusetype : "");
	if (f.fusetype && Missing(driver.c_str()))
		return "needs " + driver + " (" + f.driverpackage + ")";
	if (Missing("losetup") || access("/dev/loop-control", R_OK | W_OK) != 0)
		return "needs loop devices: /dev/loop-control and losetup";
	return "";
}

struct Write {
	uint64_t offset;
	std::string data;
};

// The writes between two flushes.
struct Epoch {
	std::vector<Write> writes;
	bool settled = false;	// after the run ended, with the flushes before it done
};

// What the kernel sent the disk while the program ran, and after, up to
// the file system's unmount.
struct Recording {
	std::string why;	// why there is none
	std::string start;	// the image as the run found it, all of it on the disk
	std::vector<Epoch> epochs;
	RunResult run{-1, ""};
	std::string newtext;
	size_t settled_from = 0;	// the first epoch after the run's last flush
};

// A mount's undoing, in order: the file system, the loop device, blocklog.
class Attached {
public:
	~Attached()
	{
		if (!mounted.empty())
			umount2(mounted.c_str(), MNT_DETACH);
		if (!loop.empty())
			Sh("losetup -d " + loop);
		// The loop device lets its file go a moment after it is detached.
		for (int i = 0; !fuse.empty() && i < 500; i++, usleep(10000))
			if (Sh("fusermount3 -u " + fuse + " 2>/dev/null"))
				fuse.clear();
		if (!fuse.empty()) {
			Sh("fusermount3 -u -z " + fuse);
			kill(recorder, SIGTERM);
		}
		if (recorder > 0)
			waitpid(recorder, nullptr, 0);
	}

	std::string mounted, loop, fuse;
	pid_t recorder = -1;
};

void Mark(const std::string &fuse, const char *text)
{
	std::ofstream(fuse + "/mark") << text;
}

// A copy of an image that keeps its holes, which most of a fresh file
// system is; at offset in a larger file, or as a file of its own.
bool CopySparse(const std::string &from, const std::string &to, off_t offset = 0)
{
	int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset ? 0 : O_TRUNC), 0600);
	struct stat st, was;
	bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 && fstat(out, &was) == 0 &&
	    (was.st_size >= offset + st.st_size || ftruncate(out, offset + st.st_size) == 0);
	static thread_local std::vector<char> buf(1 << 20);
	for (off_t at = 0; ok;) {
		off_t data = lseek(in, at, SEEK_DATA);
		if (data < 0)
			break;
		off_t hole = lseek(in, data, SEEK_HOLE);
		for (at = data; ok && at < hole;) {
			ssize_t n = pread(in, buf.data(), std::min((off_t)buf.size(), hole - at), at);
			ok = n > 0 && pwrite(out, buf.data(), (size_t)n, offset + at) == n;
			at += n;
		}
	}
	if (in >= 0)
		close(in);
	if (out >= 0 && close(out) != 0)
		ok = false;
	return ok;
}

bool Apply(const std::string &image, const std::vector<Write> &writes, off_t offset = 0)
{
	int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
	bool ok = fd >= 0;
	for (auto &w : writes)
		ok = ok && pwrite(fd, w.data.data(), w.data.size(), offset + (off_t)w.offset) ==
		    (ssize_t)w.data.size();
	if (fd >= 0)
		close(fd);
	return ok;
}

// blocklog started over image, logging to log, its disk served in fuse;
// false where it could not mount it.
bool StartRecorder(Attached &a, const std::string &image, const std::string &log,
    const std::string &fuse)
{
	fs::create_directory(fuse);
	a.recorder = fork();
	if (a.recorder == 0) {
		execl(DRVMOV_BLOCKLOG, "blocklog", image.c_str(), log.c_str(), fuse.c_str(),
		    (char *)nullptr);
		_exit(127);
	}
	a.fuse = fuse;
	for (int i = 0; i < 500 && !fs::exists(fuse + "/disk"); i++) {
		// A blocklog that could not mount has ended, saying why.
		if (waitpid(a.recorder, nullptr, WNOHANG) == a.recorder) {
			a.recorder = -1;
			a.fuse.clear();
			return false;
		}
		usleep(10000);
	}
	return fs::exists(fuse + "/disk");
}

// The log read into rec: every write before the run's start, which the
// syncs saw to the disk, applied to rec.start; the run's writes and the
// unmount's cut into epochs at each flush, those after the run's last
// flush settled where it said 0.  mark tells a record that marks the
// start or the exit, and which.  False where the log shows no exit.
using MarkOf = std::function<std::string(const Record &r, const std::string &bytes)>;

bool ReadLog(const std::string &log, Recording &rec, const MarkOf &mark)
{
	std::ifstream in(log, std::ios::binary);
	std::vector<Write> before;
	enum { BEFORE, RUNNING, ENDED } phase = BEFORE;
	rec.epochs.emplace_back();
	for (Record r; in.read(reinterpret_cast<char *>(&r), sizeof r);) {
		std::string bytes(r.length, '\0');
		in.read(bytes.data(), (std::streamsize)r.length);
		std::string said = mark(r, bytes);
		if (!said.empty()) {
			phase = said == "start" ? RUNNING : said == "exit" ? ENDED : phase;
			continue;
		}
		if (phase == BEFORE) {
			if (r.kind == kWrite)
				before.push_back({r.offset, bytes});
		} else if (r.kind == kWrite) {
			rec.epochs.back().writes.push_back({r.offset, bytes});
		} else if (r.kind == kFlush) {
			rec.epochs.emplace_back();
			if (phase == RUNNING)
				rec.settled_from = rec.epochs.size() - 1;
		}
	}
	for (size_t i = rec.settled_from; i < rec.epochs.size(); i++)
		rec.epochs[i].settled = rec.run.status == 0;
	if (!Apply(rec.start, before))
		rec.why = "the image could not be written";
	return phase == ENDED;
}

// Runs program in scenario s on a fresh image of file system f, attached
// through blocklog.
// faults, strace's injections, fail calls of the run; they take the place
// of the commits between its calls.
Recording RecordRun(const FileSystem &f, const Scenario &s, const std::string &program,
    bool commits, const TempDir &work, const std::vector<std::string> &faults = {})
{
	Recording rec;
	rec.why = WhyNot(f);
	if (!rec.why.empty())
		return rec;
	std::string image = work / "image", log = work / "log", fuse = work / "fuse";
	rec.start = work / "start";
	if (!Sh("truncate -s " + std::string(f.size) + " " + image + " && " + f.mkfs + " " +
	        image + " >/dev/null && cp --sparse=always " + image + " " + rec.start)) {
		rec.why = std::string("mkfs.") + f.name + " failed";
		return rec;
	}
	TempDir card;
	{
		Attached a;
		if (!StartRecorder(a, image, log, fuse)) {
			rec.why = "blocklog could not mount its FUSE file system here";
			return rec;
		}
		int attached;
		std::string device = Output("losetup -f --show " + fuse + "/disk", &attached);
		if (attached == 0 && !device.empty())
			a.loop = device.substr(0, device.size() - 1);	// less its line end
		if (a.loop.empty()) {
			rec.why = "no loop device can be attached to a FUSE file here";
			return rec;
		}
		std::string type = f.fusetype ? std::string(" -t ") + f.fusetype : "";
		if (!Sh("mount" + type + " " + a.loop + " " + card.path())) {
			rec.why = std::string("the kernel cannot mount ") + f.name + " here";
			return rec;
		}
		a.mounted = card.path();
		if (f.fusetype) {
			card.Write(s.file, kOld);
		} else {
			PrepareFiles(card, s);
			Restrict(card, s);
		}
		sync();
		Mark(fuse, "start");
		// A journal commits when it will, every few seconds, whatever
		// the program is doing.  Here one comes after each change to a
		// name: the run waits a moment after each (strace holds it),
		// and meanwhile the directory is synced, over and over, which
		// commits what the file system holds of it then and no file's
		// data that is not yet written, as the journal's own timer does.
		std::atomic<bool> ran = false;
		std::thread committer;
		std::vector<std::string> waits;
		if (commits) {
			committer = std::thread([&] {
				int dir = open(fs::path(card / s.file).parent_path().c_str(),
				    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
				while (!ran) {
					fsync(dir);
					usleep(1000);
				}
				close(dir);
			});
			waits = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
			    "inject=renameat,renameat2,unlinkat,linkat:delay_exit=" +
				std::to_string(kCommitWait)};
		}
		if (!faults.empty()) {
			waits = {"strace", "-f", "-qq", "-o", "/dev/null"};
			for (const std::string &fault : faults)
				waits.insert(waits.end(), {"-e", "inject=" + fault});
		}
		rec.run = RunDrvmov(card, {"CARD.CRD", "A:", "C:"},
		    {.cwd = s.cwd, .unprivileged = !f.fusetype, .wrapper = waits, .program = program});
		ran = true;
		if (committer.joinable())
			committer.join();
		Mark(fuse, "exit");
		rec.newtext = card.Read(s.file);
		if (umount(card.path().c_str()) != 0) {
			rec.why = "the file system could not be unmounted";
			return rec;
		}
		a.mounted.clear();
	}

	ReadLog(log, rec, [](const Record &r, const std::string &bytes) {
		return r.kind == kMark ? bytes : std::string();
	});
	return rec;
}

// One write as it reached the disk: whole, or only the sectors [from, to).
struct Piece {
	size_t write;
	uint64_t from, to;
};

// A state of the disk: an epoch's writes before it whole, and these of its
// own.
struct State {
	size_t epoch;
	std::vector<Piece> pieces;
	bool torn = false;
};

// The states a power cut can leave in the epoch: when it had few writes,
// every subset of them; else every prefix, every one left out and a
// sample.  And torn writes: of each write of more than a sector, after the
// writes before it, only its first sector, or its first half; and with
// all the others, all of it but its first sector, or but its last.
constexpr size_t kEverySubset = 8;

std::vector<State> StatesOf(const Epoch &e, size_t index, std::mt19937 &random)
{
	std::vector<State> states;
	size_t n = e.writes.size();
	auto whole = [&](size_t i) { return Piece{i, 0, e.writes[i].data.size()}; };
	std::set<std::vector<bool>> subsets;
	if (n <= kEverySubset) {
		for (unsigned m = 0; m < (1u << n); m++) {
			std::vector<bool> in(n);
			for (size_t i = 0; i < n; i++)
				in[i] = m & (1u << i);
			subsets.insert(in);
		}
	} else {
		for (size_t k = 0; k <= n; k++) {
			std::vector<bool> prefix(n), omitted(n, true);
			for (size_t i = 0; i < k; i++)
				prefix[i] = true;
			subsets.insert(prefix);
			if (k < n) {
				omitted[k] = false;
				subsets.insert(omitted);
			}
		}
		for (int k = 0; k < 64; k++) {
			std::vector<bool> some(n);
			for (size_t i = 0; i < n; i++)
				some[i] = random() & 1;
			subsets.insert(some);
		}
	}
	for (auto &in : subsets) {
		State s{index, {}};
		for (size_t i = 0; i < n; i++)
			if (in[i])
				s.pieces.push_back(whole(i));
		states.push_back(s);
	}
	for (size_t i = 0; i < n; i++) {
		uint64_t sectors = e.writes[i].data.size() / kSector;
		if (sectors < 2)
			continue;
		const Piece torn[] = {{i, 0, kSector}, {i, 0, sectors / 2 * kSector},
		    {i, kSector, sectors * kSector}, {i, 0, (sectors - 1) * kSector}};
		for (size_t k = 0; k < 4; k++) {
			State s{index, {}, true};
			for (size_t j = 0; j < n; j++)
				if (k < 2 ? j < i : j != i)
					s.pieces.push_back(whole(j));
			s.pieces.push_back(torn[k]);
			states.push_back(s);
		}
	}
	return states;
}

// What a state held, as the tally names it.
struct Seen {
	std::string kind;
	bool fault;
};

// A file's bytes, or nullopt where it cannot be read; read with a
// descriptor no mount started meanwhile by another worker inherits: it
// would keep this file system busy.
std::optional<std::string> Bytes(const fs::path &file)
{
	int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::nullopt;
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, (size_t)n);
	close(fd);
	return text;
}

// What the control file of scenario s holds in the state of f mounted on
// mnt.  On a file system whose driver can lose a name whatever a program
// does (f.loses), the file gone and its copy holding the new text whole is
// a state the docs give the recovery for.
Seen Look(const std::string &mnt, const Scenario &s, const FileSystem &f,
    const std::string &newtext, bool settled, const std::string &old = kOld, bool torn = false)
{
	bool inplace = s.inplace || f.fusetype;
	fs::path file = fs::path(mnt) / s.file;
	std::string leaf = file.filename().string();
	std::optional<std::string> stray;
	// exFAT and NTFS find a name in any case: the copy is named from the
	// name the run found, which may be the typed one.
	auto folded = [](std::string name) {
		for (char &c : name)
			c = (char)tolower((unsigned char)c);
		return name;
	};
	// Where names are 8.3 (msdos), the copy is the stem and .$ and two
	// characters.
	std::string prefix = folded(leaf + ".drvmov-"), shortname = folded(leaf.substr(0,
	    leaf.find('.')) + ".$");
	for (auto &entry : fs::directory_iterator(file.parent_path())) {
		std::string name = folded(entry.path().filename().string());
		if (name.rfind(prefix, 0) == 0 || (name.rfind(shortname, 0) == 0 && name.size() == 
		    shortname.size() + 2))
			stray = Bytes(entry.path()).value_or("");
	}
	std::string beside = stray ? ", a stray file beside it" : "";
	std::string after = settled ? ", after the run ended" : "";
	std::optional<std::string> read = Bytes(file);
	if (!read && f.loses && stray == newtext)
		return {"the control file gone, the new text whole beside it" + after, settled};
	if (!read && f.loses)
		return {"the control file gone (" + std::string(f.loses) + ")" + beside + after, false};
	if (!read)
		return {"the control file gone" + beside + after, true};
	std::string text = *read;
	if (text == newtext)
		return {"the new text" + beside, false};
	// A shorter text written in place, not yet cut: the new text and
	// Ctrl-Z up to the old length, which reads as the new text; or zeros
	// where the cut's sectors reached the disk before the file's length,
	// as a longer text's growth may leave them.
	bool padded = text.size() > newtext.size() && text.compare(0, newtext.size(), newtext) == 0 &&
	    text.find_first_not_of(std::string("\x1a\0", 2), newtext.size()) == std::string::npos;
	if (inplace && padded)
		return {"the new text padded, in place" + beside + after, settled};
	bool oldpadded = old == kOld && PaddedOld(text);
	if (settled && f.syncslate && (text == old || (inplace && oldpadded)))
		after += " (" + std::string(f.syncslate) + ")";
	bool late = settled && !f.syncslate;
	if (text == old)
		return {"the old text" + beside + after, late};
	if (inplace && oldpadded)
		return {"the old text padded, in place" + beside + after, late};
	// A torn write of a text of more than a sector, in place, leaves some
	// of its sectors new and some old: where the first is new the file
	// reads as the new text (its Ctrl-Z comes first), else as neither, and
	// the copy beside holds the new text whole, to be put in its place as
	// docs/write-back.md says.
	if (inplace && torn && !settled) {
		if (text.substr(0, text.find('\x1a')) == newtext)
			return {"reads as the new text, old bytes after its Ctrl-Z", false};
		if (stray == newtext)
			return {"reads as neither, the new text whole beside it", false};
	}
	std::string shown = testing::PrintToString(text.substr(0, 24));
	if (text.size() > 24)
		shown += "...";
	return {"another text: " + shown + beside + after, true};
}

// Mounts every state of the recording and tallies what the control file
// held in each, counting as faults those it must not hold.
struct Tally {
	std::map<std::string, long> kinds;
	std::vector<std::string> faults;
	long states = 0, distinct = 0;
};

// What a mounted state holds, judged: by default by Look.
using Judge = std::function<Seen(const std::string &mnt, size_t epoch)>;

// Each epoch's starting image, every write before it, made in dir; empty
// where one cannot be written.
std::vector<std::string> Bases(const Recording &rec, const TempDir &dir)
{
	std::vector<std::string> bases;
	std::vector<Write> durable;
	for (size_t e = 0; e < rec.epochs.size(); e++) {
		std::string base = dir / ("epoch" + std::to_string(e));
		if (!CopySparse(rec.start, base) || !Apply(base, durable))
			return {};
		bases.push_back(base);
		for (auto &w : rec.epochs[e].writes)
			durable.push_back(w);
	}
	return bases;
}

// The states a power cut can leave, each image once: the same image
// reached by two ways is known by what every sector written since the
// start holds in it.  Counts them all in tally.states.
std::vector<State> DistinctStates(const Recording &rec, Tally &tally)
{
	std::mt19937 random(20261224);
	std::vector<State> todo;
	std::set<std::pair<bool, std::string>> seen;
	std::map<uint64_t, size_t> before;	// each sector's bytes, hashed
	for (size_t e = 0; e < rec.epochs.size(); e++) {
		const Epoch &epoch = rec.epochs[e];
		for (auto &st : StatesOf(epoch, e, random)) {
			tally.states++;
			auto sectors = before;
			for (auto &p : st.pieces) {
				const Write &w = epoch.writes[p.write];
				for (uint64_t at = p.from; at < p.to; at += kSector)
					sectors[w.offset + at] =
					    std::hash<std::string_view>()(std::string_view(w.data).substr(at, kSector));
			}
			std::string key;
			for (auto &[at, hash] : sectors)
				key += std::to_string(at) + ":" + std::to_string(hash) + " ";
			if (seen.insert({epoch.settled, key}).second)
				todo.push_back(st);
		}
		for (auto &w : epoch.writes)
			for (uint64_t at = 0; at < w.data.size(); at += kSector)
				before[w.offset + at] =
				    std::hash<std::string_view>()(std::string_view(w.data).substr(at, kSector));
	}
	tally.distinct = (long)todo.size();
	return todo;
}

// A state's image, at offset in image: its epoch's base and its pieces.
bool BuildState(const Recording &rec, const std::vector<std::string> &bases, const State &st,
    const std::string &image, off_t offset = 0)
{
	const Epoch &e = rec.epochs[st.epoch];
	std::vector<Write> pieces;
	for (auto &p : st.pieces)
		pieces.push_back({e.writes[p.write].offset + p.from,
		    e.writes[p.write].data.substr(p.from, p.to - p.from)});
	return CopySparse(bases[st.epoch], image, offset) && Apply(image, pieces, offset);
}

Tally Check(const FileSystem &f, const Scenario &s, const Recording &rec, Judge judge = nullptr)
{
	Tally tally;
	std::string scratch = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
	TempDir states(scratch);
	std::vector<std::string> bases = Bases(rec, states);
	if (bases.empty()) {
		tally.faults.push_back("cannot write the epochs' images in " + states.path());
		return tally;
	}
	std::vector<State> todo = DistinctStates(rec, tally);

	std::mutex lock;
	std::atomic<size_t> next = 0;
	auto worker = [&](int id) {
		std::string image = states / ("state" + std::to_string(id));
		std::string mnt = states / ("mnt" + std::to_string(id));
		fs::create_directory(mnt);
		for (size_t i; (i = next++) < todo.size();) {
			const State &st = todo[i];
			const Epoch &e = rec.epochs[st.epoch];
			Seen what;
			if (!BuildState(rec, bases, st, image)) {
				what = {"(the state could not be written)", true};
			} else if (!Sh(std::string("mount") + (f.fusetype ? " -t " : "") +
			               (f.fusetype ? f.fusetype : "") + " -o loop" + (*f.options ? "," : "") +
			               f.options + " " + image + " " + mnt + " >/dev/null 2>&1")) {
				what = {std::string("the file system does not mount") +
				    (st.torn ? " (a torn write)" : ""), false};
			} else {
				what = judge ? judge(mnt, st.epoch) : Look(mnt, s, f, rec.newtext, e.settled);
				// Another worker's mount, forked between an open and
				// its close, may hold the file system a moment.
				bool unmounted = false;
				for (int tries = 0; !unmounted && tries < 100; tries++) {
					unmounted = umount(mnt.c_str()) == 0;
					if (!unmounted && errno != EBUSY)
						break;
					if (!unmounted)
						usleep(10000);
				}
				if (!unmounted) {
					ADD_FAILURE() << "cannot unmount " << mnt;
					return;
				}
			}
			std::lock_guard<std::mutex> hold(lock);
			tally.kinds[what.kind]++;
			if (what.fault)
				tally.faults.push_back("epoch " + std::to_string(st.epoch) + ": " + what.kind);
		}
	};
	int workers = f.one_at_a_time ? 1 : (int)std::max(1u, std::thread::hardware_concurrency());
	std::vector<std::thread> pool;
	for (int id = 0; id < workers; id++)
		pool.emplace_back(worker, id);
	for (auto &t : pool)
		t.join();
	return tally;
}

// The two ways a run may meet its file system's journal: with no commit
// of its own until it syncs, and with one after each change to a name.
const bool kTimelines[] = {false, true};

void Show(const FileSystem &f, const Scenario &s, bool commits, const Recording &rec,
    const Tally &t)
{
	printf("%s, %s, %s: %zu flushes, %ld states, %ld mounted", f.name, s.name,
	    commits ? "commits between its calls" : "no commit but its own",
	    rec.epochs.size() - 1, t.states, t.distinct);
	const char *separator = ": ";
	for (auto &[kind, count] : t.kinds) {
		printf("%s%ld %s", separator, count, kind.c_str());
		separator = "; ";
	}
	printf("\n");
}

// Root's tests of runs under strace, on images it attaches and mounts.
class BlockLog : public Traced,
		 public testing::WithParamInterface<std::tuple<FileSystem, Scenario>> {};

TEST_P(BlockLog, LeavesTheOldTextOrTheNew)
{
	auto [f, s] = GetParam();
	for (bool commits : kTimelines) {
		TempDir work;
		Recording rec = RecordRun(f, s, DRVMOV_PROGRAM, commits, work);
		if (!rec.why.empty())
			GTEST_SKIP() << rec.why;
		ASSERT_EQ(rec.run.status, 0) << rec.run.out;
		ASSERT_NE(rec.newtext, kOld);
		Tally t = Check(f, s, rec);
		Show(f, s, commits, rec, t);
		for (auto &fault : t.faults)
			ADD_FAILURE() << (commits ? "with commits, " : "") << fault;
	}
}

auto BlockLogName = [](const auto &info) {
	return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
};

INSTANTIATE_TEST_SUITE_P(WriteBack, BlockLog,
    testing::Combine(testing::ValuesIn(kFileSystems), testing::ValuesIn(kScenarios)),
    BlockLogName);

// exFAT and NTFS have no symbolic links, hard links or modes a card could
// use: a card as it stands, and one named in upper case.
INSTANTIATE_TEST_SUITE_P(OnFuse, BlockLog,
    testing::Combine(testing::ValuesIn(kFuseFileSystems), testing::Values(kScenarios[0], kScenarios[1])),
    BlockLogName);

// A run with one failed call or two, on ext4, block by block: every state a
// power cut right after the run may leave on the disk (the writes since its
// last flush, each there or not) must hold what its status promises, at the
// control file's name and beside it: 0 the new text; 2 the old text; 255 a
// text that reads as the old or the new, or, where the status says so, a
// copy beside holding the new text whole.  A file beside that a crash may
// leave is a part of the new text (or zeros where its blocks were not yet
// written) or the old text, never more.
class BlockLogFaults : public Traced, public testing::WithParamInterface<DiskFault> {};

TEST_P(BlockLogFaults, LeaveOnTheDiskWhatTheStatusSays)
{
	const DiskFault &d = GetParam();
	const FileSystem &f = kFileSystems[0];
	const Scenario &s = ScenarioNamed(d.scenario);
	TempDir work;
	Recording rec = RecordRun(f, s, DRVMOV_PROGRAM, false, work, Injections(d));
	if (!rec.why.empty())
		GTEST_SKIP() << rec.why;
	ASSERT_EQ(rec.run.status, d.status) << rec.run.out;
	std::string newtext = kNew;
	auto reads = [](const std::string &t) { return t.substr(0, t.find('\x1a')); };
	Judge judge = [&](const std::string &mnt, size_t epoch) -> Seen {
		if (epoch < rec.settled_from)
			return {"during the run (not judged)", false};
		fs::path file = fs::path(mnt) / s.file;
		std::optional<std::string> stray;
		for (auto &entry : fs::directory_iterator(file.parent_path()))
			if (entry.path().filename().string().rfind(file.filename().string() + ".drvmov-", 0) == 0)
				stray = Bytes(entry.path()).value_or("");
		std::optional<std::string> text = Bytes(file);
		if (!text)
			return {"the control file gone", true};
		bool oldtext = reads(*text) == reads(kOld), newone = reads(*text) == reads(newtext);
		std::string kind = newone ? "the new text" : oldtext ? "the old text" : "another text";
		if (stray)
			kind += *stray == newtext ? ", the new text whole beside it" :
			    *stray == kOld ? ", the old text beside it" : ", part of the new text beside it";
		bool fault = false;
		if (d.status == 0)
			fault = *text != newtext;
		else if (d.status == 2)
			fault = *text != kOld;
		else
			fault = !oldtext && !newone;
		if (d.copy && stray != newtext)
			fault = true;
		// Of a copy whose blocks were not yet written, the disk may show
		// zeros where its text would be.
		auto partial = [&](const std::string &bytes) {
			if (bytes.size() > newtext.size())
				return false;
			for (size_t i = 0; i < bytes.size(); i++)
				if (bytes[i] != newtext[i] && bytes[i] != '\0')
					return false;
			return true;
		};
		if (stray && *stray != kOld && !partial(*stray))
			fault = true;
		return {kind, fault};
	};
	Tally t = Check(f, s, rec, judge);
	Show(f, s, false, rec, t);
	for (auto &fault : t.faults)
		ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(OnExt4, BlockLogFaults, testing::ValuesIn(kDiskFaults),
    [](const testing::TestParamInfo<DiskFault> &info) { return info.param.name; });

// The builds with a sync taken away or put too late: each must leave, on
// one file system at least, a state that the program's own build never
// does.
class BlockLogWeakened : public Traced, public testing::WithParamInterface<Mutant> {};

TEST_P(BlockLogWeakened, IsCaught)
{
	const Mutant &m = GetParam();
	std::string why;
	for (auto &f : kFileSystems) {
		for (auto &s : kScenarios) {
			for (bool commits : kTimelines) {
				TempDir work;
				Recording rec = RecordRun(f, s, m.program, commits, work);
				if (!rec.why.empty()) {
					why = rec.why;
					continue;
				}
				Tally t = Check(f, s, rec);
				Show(f, s, commits, rec, t);
				// Only what the disk's states show counts: a run that
				// failed is no catch.
				if (!t.faults.empty()) {
					printf("%s is caught: %s\n", m.name, t.faults[0].c_str());
					return;
				}
			}
		}
	}
	if (!why.empty())
		GTEST_SKIP() << why;
	ADD_FAILURE() << m.name << " passed on every file system";
}

#ifdef DRVMOV_MUTANTS
INSTANTIATE_TEST_SUITE_P(Builds, BlockLogWeakened, testing::ValuesIn(kMutants),
    [](const testing::TestParamInfo<Mutant> &info) { return info.param.name; });
#endif

// The kernel's own FAT, exFAT and NTFS drivers, which this machine's kernel
// lacks, under qemu (tests/kernel/guest.h): the image the guest's disk is
// backed by is blocklog's, so that each flush the guest sends reaches it
// as one (qemu turns it into an fsync); then every state is rebuilt as
// above, and all of them are mounted by the same driver in a second boot,
// each through a loop device over its place on one disk of states, and
// copied out to be judged here.  The run's start and end are marked by
// writes past the file system's end, synced, which the log shows in its
// order.
struct KernelDriver {
	const char *name;
	const char *release;	// the Debian release whose kernel has it
	std::vector<std::string> modules;
	const char *mkfs;
	const char *loses = nullptr;	// as FileSystem's
};

void PrintTo(const KernelDriver &d, std::ostream *os)
{
	*os << d.name;
}

const std::vector<std::string> kFatModules = {"fs/nls/nls_cp437", "fs/nls/nls_ascii",
    "fs/nls/nls_utf8", "fs/nls/nls_iso8859-1", "fs/fat/fat", "fs/fat/vfat", "fs/fat/msdos"};

const KernelDriver kKernelDrivers[] = {
	{"vfat", "", kFatModules, "mkfs.fat"},
	{"msdos", "", kFatModules, "mkfs.fat"},
	{"exfat", "", {"fs/exfat/exfat"}, "mkfs.exfat"},
	// An MFT record is two sectors, checked as one by their update
	// sequence: one torn loses its file, or a directory's index its
	// files, which Windows' NTFS would have again from its journal.
	{"ntfs3", "trixie", {"fs/ntfs3/ntfs3"}, "mkntfs -Q -F",
	    "ntfs3 keeps no journal of its metadata: a torn MFT record loses files"},
};

constexpr uint64_t kKernelImage = 8 << 20;	// the file system; the mark's sector follows

// Another file on the disk, which no state may change.
const std::string kKept = std::string(3000, 'k') + "\r\n";

// A longer text, and a shorter one: lines past the nineteenth go.
const std::string kLongerOld = kOld, kShorterOld = kOld.substr(0, kOld.size() - 1) +
    "a line past the last\r\n" + std::string(300, 'x') + "\r\n";

class KernelBlockLog : public testing::TestWithParam<std::tuple<KernelDriver, bool>> {};

TEST_P(KernelBlockLog, LeavesTheOldTextOrTheNew)
{
	const KernelDriver &d = std::get<0>(GetParam());
	bool shorter = std::get<1>(GetParam());
	const std::string &oldtext = shorter ? kShorterOld : kLongerOld;
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, for the FUSE file blocklog serves";
	std::string shown = "the kernel's " + std::string(d.name);
	FileSystem f = {shown.c_str(), d.mkfs, "8M", "ro", "", false, nullptr, nullptr, d.loses};
	if (std::string why = RecorderWhyNot(); !why.empty())
		GTEST_SKIP() << why;
	std::string mkfs = d.mkfs;
	Guest guest(d.release, mkfs);
	if (!guest.why.empty())
		GTEST_SKIP() << guest.why;
	Scenario s = kScenarios[0];
	s.inplace = true;	// as the program writes on each of them
	if (shorter)
		s.name = "ShorterText";

	TempDir work;
	std::string image = work / "image", log = work / "log", fuse = work / "fuse";
	Recording rec;
	rec.start = work / "start";
	ASSERT_TRUE(Sh("truncate -s " + std::to_string(kKernelImage) + " " + image + " && " + mkfs +
	    " " + image + " >/dev/null 2>&1 && truncate -s " + std::to_string(kKernelImage + kSector) +
	    " " + image + " && cp --sparse=always " + image + " " + rec.start));
	std::string results = work / "results";
	ASSERT_TRUE(Sh("truncate -s 64M " + results));
	std::string mark = "dd of=/dev/vda bs=512 seek=" + std::to_string(kKernelImage / kSector) +
	    " conv=sync,fsync,notrunc 2>/dev/null";
	std::string script = "mkdir -p /mnt /out && mount -t " + std::string(d.name) +
	    " /dev/vda /mnt || echo mount > /out/failed\n"
	    "cp /old /mnt/" + s.file + " && cp /keep /mnt/KEEP.TXT && sync && printf start | " + mark +
	    "\n"
	    "(cd /mnt && /bin/drvmov CARD.CRD A: C: > /out/out; echo $? > /out/status)\n"
	    "printf exit | " + mark + "\ncat /mnt/" + s.file + " > /out/new; umount /mnt\n"
	    "cd /out && tar -cf /dev/vdb .\n";
	{
		Attached a;
		ASSERT_TRUE(StartRecorder(a, image, log, fuse)) << "blocklog could not mount its FUSE "
								   "file system here";
		ASSERT_TRUE(guest.Boot(work, d.modules, {{"old", oldtext}, {"keep", kKept}}, script,
		    {fuse + "/disk", results})) << work.Read("console");
	}
	work.Write("out/", "");
	ASSERT_TRUE(Sh("tar -xf " + results + " -C " + (work / "out"))) << work.Read("console");
	ASSERT_FALSE(fs::exists(work / "out/failed")) << work.Read("console");
	rec.run = {atoi(work.Read("out/status").c_str()), work.Read("out/out")};
	rec.newtext = work.Read("out/new");
	ASSERT_EQ(rec.run.status, 0) << rec.run.out << work.Read("console");
	ASSERT_EQ(rec.newtext, kNew);

	// The marks told by their sector.
	ASSERT_TRUE(ReadLog(log, rec, [](const Record &r, const std::string &bytes) {
		return r.kind == kWrite && r.offset >= kKernelImage ? bytes.substr(0, bytes.find('\0')) :
		    std::string();
	})) << "the log has no mark of the run's end";
	ASSERT_TRUE(rec.why.empty()) << rec.why;

	// Every distinct state, each at its place on one disk, mounted in turn.
	Tally t;
	TempDir states;
	std::vector<std::string> bases = Bases(rec, states);
	ASSERT_FALSE(bases.empty());
	std::vector<State> todo = DistinctStates(rec, t);
	const uint64_t stride = kKernelImage + 4096;
	std::string disk = states / "disk";
	for (size_t i = 0; i < todo.size(); i++)
		ASSERT_TRUE(BuildState(rec, bases, todo[i], disk, (off_t)(i * stride)));
	ASSERT_TRUE(Sh("truncate -s 256M " + results));
	std::string look = "mkdir -p /m /s && i=0 && while [ $i -lt " + std::to_string(todo.size()) +
	    " ]; do mkdir /s/$i && losetup -o $((i * " + std::to_string(stride) + ")) /dev/loop0 "
	    "/dev/vda && if mount -o ro -t " + d.name + " /dev/loop0 /m; then cp -r /m/. /s/$i/; "
	    "umount /m; else touch /s/$i.unmounted; fi; losetup -d /dev/loop0; i=$((i + 1)); done\n"
	    "cd /s && tar -cf /dev/vdb .\n";
	TempDir checking;
	std::vector<std::string> modules = d.modules;
	modules.insert(modules.begin(), "drivers/block/loop");
	ASSERT_TRUE(guest.Boot(checking, modules, {}, look, {disk, results})) << checking.Read("console");
	checking.Write("s/", "");
	ASSERT_TRUE(Sh("tar -xf " + results + " -C " + (checking / "s"))) << checking.Read("console");
	for (size_t i = 0; i < todo.size(); i++) {
		std::string dir = checking / ("s/" + std::to_string(i));
		Seen what;
		if (fs::exists(dir + ".unmounted")) {
			what = {std::string("the file system does not mount") +
			    (todo[i].torn ? " (a torn write)" : ""), false};
		} else {
			// msdos shows every name in lower case.
			for (auto &entry : fs::directory_iterator(dir)) {
				std::string name = entry.path().filename().string(), folded = name;
				for (char &c : folded)
					c = (char)tolower((unsigned char)c);
				for (const std::string &want : {s.file, std::string("KEEP.TXT")})
					if (folded == (want == s.file ? "card.ctl" : "keep.txt") && name != want)
						fs::rename(entry.path(), fs::path(dir) / want);
			}
			what = Look(dir, s, f, rec.newtext, rec.epochs[todo[i].epoch].settled, oldtext,
			    todo[i].torn);
			// A driver that can lose a name loses another file's too.
			std::optional<std::string> kept = Bytes(fs::path(dir) / "KEEP.TXT");
			if (!kept && d.loses)
				what.kind += ", another file gone too";
			else if (kept != kKept)
				what = {what.kind + ", another file changed", true};
			if (todo[i].torn)
				what.kind += " (a torn write)";
		}
		t.kinds[what.kind]++;
		if (what.fault)
			t.faults.push_back("epoch " + std::to_string(todo[i].epoch) + ": " + what.kind);
	}
	Show(f, s, false, rec, t);
	for (auto &fault : t.faults)
		ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(Drivers, KernelBlockLog,
    testing::Combine(testing::ValuesIn(kKernelDrivers), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<KernelDriver, bool>> &p) {
	    return std::string(std::get<0>(p.param).name) +
		(std::get<1>(p.param) ? "_ShorterText" : "_LongerText");
    });

} // namespace
