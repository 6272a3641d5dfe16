// The write-back where cards are reached through mounts: an overlay's
// layers, a file bound over another, as a container's volume is, and xfs
// with its own flags and project.  Each is mounted by the test, as root.

#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kCreate = "\nCouldn't create file CARD.ctl\n";

bool Sh(const std::string &command)
{
	return system(command.c_str()) == 0;
}

// The entries under prefix in files, the prefix taken off.
Files Under(const Files &files, const std::string &prefix)
{
	Files under;
	for (auto &[name, bytes] : files)
		if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size())
			under[name.substr(prefix.size())] = bytes;
	return under;
}

// An overlay of dir/lower and dir/upper on dir/merged, for the life of the
// object; where upper's size is given, upper is a file system of that
// size of its own.
class Overlay {
public:
	Overlay(const TempDir &dir, const std::string &options, const std::string &uppersize = "")
	    : merged_(dir / "merged")
	{
		dir.Write("merged/", "");
		dir.Write("layer/", "");
		std::string layer = dir / "layer";
		if (!uppersize.empty() && !Sh("mount -t tmpfs -o size=" + uppersize + " none " + layer)) {
			why_ = "no tmpfs can be mounted here";
			return;
		}
		tmpfs_ = !uppersize.empty() ? layer : "";
		dir.Write("layer/upper/", "");
		dir.Write("layer/work/", "");
		if (!Sh("mount -t overlay overlay -o lowerdir=" + (dir / "lower") + ",upperdir=" +
		        layer + "/upper,workdir=" + layer + "/work" + options + " " + merged_ +
		        " 2>/dev/null"))
			why_ = "no overlay can be mounted here";
	}
	~Overlay()
	{
		if (why_.empty())
			umount2(merged_.c_str(), MNT_DETACH);
		if (!tmpfs_.empty())
			umount2(tmpfs_.c_str(), MNT_DETACH);
	}
	Overlay(const Overlay &) = delete;
	Overlay &operator=(const Overlay &) = delete;

	const std::string &Why() const { return why_; }

private:
	std::string merged_, tmpfs_, why_;
};

// A run that ends with status 1 or 2 touches no file, and on an overlay no
// layer: the file in the lower layer is never copied up.  One that
// rewrites it leaves the lower layer as it was; a second name of the file
// in the lower layer sees the new text where the overlay keeps an index of
// such names (index=on: without it, the kernel's copy-up parts the two
// names whatever the program does).  A full upper layer is a failed
// write, never a file not found.
TEST_F(Root, AnOverlaysLowerLayerIsCopiedUpOnlyByARunThatWrites)
{
	const std::string wrong = Dos({"A:\\CARD.CRD", "A:\\FONTS"});
	struct Case {
		const char *name;
		std::string text;
		mode_t mode;
		bool secondname;
		std::string options, uppersize;
		int status;
		std::string out;
		std::string after;
	} cases[] = {
		{"rewritten", kOld, 0644, false, "", "", 0, "", kNew},
		{"the wrong format", wrong, 0644, false, "", "", 1,
		    "Wrong control file format, CARD.CRD", wrong},
		{"read-only", kOld, 0444, false, "", "", 2, kCreate, kOld},
		{"a second name, index=on", kOld, 0644, true, ",index=on", "", 0, "", kNew},
		{"a full upper layer", kOld, 0644, false, "", "64k", 255,
		    "\nCouldn't write file CARD.ctl\n", kOld},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		dir.Write("lower/CARD.ctl", c.text);
		ASSERT_EQ(chmod((dir / "lower/CARD.ctl").c_str(), c.mode), 0);
		if (c.secondname) {
			ASSERT_EQ(link((dir / "lower/CARD.ctl").c_str(), (dir / "lower/OTHER.ctl").c_str()), 0);
		}
		Files lower = Under(dir.Entries(), "lower/");
		Overlay overlay(dir, c.options, c.uppersize);
		if (!overlay.Why().empty()) {
			GTEST_SKIP() << overlay.Why();
		}
		if (!c.uppersize.empty()) {
			// Filled to the last block, as a full disk is.
			(void)Sh("cat /dev/zero > " + (dir / "layer/filler") + " 2>/dev/null");
		}
		RunResult r = RunDrvmov(dir, kToC, {.cwd = "merged"});
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		Files merged = {{"CARD.ctl", c.after}};
		if (c.secondname)
			merged["OTHER.ctl"] = c.after;
		EXPECT_EQ(Under(dir.Entries(), "merged/"), merged);
		EXPECT_EQ(Under(dir.Entries(), "lower/"), lower);
		if (c.status != 0) {
			EXPECT_EQ(Under(dir.Entries(), "layer/upper/"), Files{});
		}
	}
}

// A control file that is itself a mount point, a file bound over another
// as a container's volume is, cannot be replaced: it is written in place,
// and the file bound there holds the new text.
TEST_F(Root, AFileBoundOverTheNameIsWrittenInPlace)
{
	TempDir dir;
	dir.Write("cards/CARD.ctl", "");
	dir.Write("volume/CARD.ctl", kOld);
	std::string name = dir / "cards/CARD.ctl";
	if (!Sh("mount --bind " + (dir / "volume/CARD.ctl") + " " + name + " 2>/dev/null"))
		GTEST_SKIP() << "no file can be bound over another here";
	RunResult r = RunDrvmov(dir, kToC, {.cwd = "cards"});
	Files seen = dir.Entries();
	umount2(name.c_str(), MNT_DETACH);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(seen, (Files{{"cards/", ""}, {"cards/CARD.ctl", kNew}, {"volume/", ""},
	    {"volume/CARD.ctl", kNew}}));
	EXPECT_EQ(dir.Read("cards/CARD.ctl"), "");
}

// xfs keeps flags of its own beside the inode flags, an extent size hint
// (which it takes only for a file with no data yet) and a project for its
// quotas: the file replaced by a new one keeps them all.
TEST_F(Root, XfssFlagsAndProjectAreKept)
{
	if (Missing("mkfs.xfs") || Missing("xfs_io"))
		GTEST_SKIP() << "needs mkfs.xfs and xfs_io (xfsprogs)";
	TempDir dir;
	std::string image = dir / "image", disk = dir / "disk";
	dir.Write("disk/", "");
	// mkfs.xfs makes a file system under 300 MB only for xfs's own tests.
	ASSERT_TRUE(Sh("truncate -s 16M " + image +
	    " && TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f " + image));
	if (!Sh("mount -o loop " + image + " " + disk + " 2>/dev/null"))
		GTEST_SKIP() << "no loop device can be mounted here";
	std::string file = disk + "/CARD.ctl";
	dir.Write("disk/CARD.ctl", "");
	ASSERT_TRUE(Sh("xfs_io -c 'chproj 42' -c 'chattr +fSxdA' -c 'extsize 65536' " + file));
	dir.Write("disk/CARD.ctl", kOld);
	auto xflags = [&](ino_t *ino) {
		struct fsxattr x = {};
		int fd = open(file.c_str(), O_RDONLY);
		EXPECT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &x), 0);
		struct stat st;
		fstat(fd, &st);
		*ino = st.st_ino;
		close(fd);
		return std::vector<unsigned>{x.fsx_xflags & ~FS_XFLAG_HASATTR, x.fsx_projid,
		    x.fsx_extsize};
	};
	ino_t before, after;
	std::vector<unsigned> had = xflags(&before);
	RunResult r = RunDrvmov(dir, kToC, {.cwd = "disk"});
	std::vector<unsigned> has = xflags(&after);
	Files seen = Under(dir.Entries(), "disk/");
	umount2(disk.c_str(), MNT_DETACH);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(seen, (Files{{"CARD.ctl", kNew}}));
	EXPECT_EQ(has, had);
	EXPECT_EQ(had[1], 42u);
	EXPECT_EQ(had[2], 65536u);
	EXPECT_NE(after, before) << "written in place, not replaced";
}

// A FAT, exFAT or NTFS image mounted by its FUSE driver on dir/disk, for
// the life of the object, and mounted again by Remount.
class FuseDisk {
public:
	struct Driver {
		const char *name;
		const char *short_name;	// the file system's
		const char *mkfs;	// the image's path follows
		const char *mount;	// the image (or its loop device) and the mount point follow
		bool loop;		// the driver takes a block device only, as root
		const char *package;
	};

	FuseDisk(const TempDir &dir, const Driver &d, const std::string &options = "")
	    : d_(d), image_(dir / "image"), disk_(dir / "disk"), options_(options)
	{
		std::string tool = std::string(d.mkfs).substr(0, std::string(d.mkfs).find(' '));
		std::string mounter = std::string(d.mount).substr(0, std::string(d.mount).find(' '));
		if (Missing(tool.c_str()) || Missing(mounter.c_str())) {
			why_ = "needs " + tool + " and " + mounter + " (" + d.package + ")";
			return;
		}
		if (access("/dev/fuse", R_OK | W_OK) != 0 || Missing("fusermount3")) {
			why_ = "needs FUSE: /dev/fuse and fusermount3 (fuse3)";
			return;
		}
		dir.Write("disk/", "");
		if (!Sh("truncate -s 16M " + image_ + " && " + d.mkfs + " " + image_ + " >/dev/null 2>&1")) {
			why_ = tool + " failed";
			return;
		}
		if (d.loop) {
			std::string device = Output("losetup -f --show " + image_ + " 2>/dev/null");
			if (device.empty()) {
				why_ = "no loop device can be attached here";
				return;
			}
			loop_ = device.substr(0, device.size() - 1);
		}
		Mount();
	}
	~FuseDisk()
	{
		Unmount();
		if (!loop_.empty())
			Sh("losetup -d " + loop_);
	}
	FuseDisk(const FuseDisk &) = delete;
	FuseDisk &operator=(const FuseDisk &) = delete;

	const std::string &Why() const { return why_; }

	// The driver's process, found by the mount point it was given.
	pid_t DriverProcess() const
	{
		std::string pid = Output("pgrep -f '[" + disk_.substr(0, 1) + "]" + disk_.substr(1) +
		    "$' | head -n 1");
		return pid.empty() ? -1 : (pid_t)std::stol(pid);
	}

	// Unmounted, the driver gone with all it held, and mounted again.
	void Remount()
	{
		Unmount();
		Mount();
	}

private:
	void Mount()
	{
		if (!Sh(std::string(d_.mount) + options_ + " " + (loop_.empty() ? image_ : loop_) + " " +
		        disk_ + " >/dev/null 2>&1"))
			why_ = std::string(d_.name) + " does not mount here";
		mounted_ = why_.empty();
	}
	void Unmount()
	{
		if (!mounted_)
			return;
		Sh("fusermount3 -u " + disk_ + " 2>/dev/null || umount " + disk_ +
		    " 2>/dev/null || umount -l " + disk_);
		mounted_ = false;
		// A driver of no block device goes on writing a moment after.
		// (The bracket keeps pgrep from finding its own shell.)
		std::string pattern = "[" + image_.substr(0, 1) + "]" + image_.substr(1);
		for (int i = 0; i < 500 && Sh("pgrep -f '" + pattern + "' >/dev/null"); i++)
			usleep(10000);
	}

	Driver d_;
	std::string image_, disk_, options_, loop_, why_;
	bool mounted_ = false;
};

const FuseDisk::Driver kExfat = {"exFAT through exfat-fuse", "exFAT", "mkfs.exfat",
    "mount.exfat-fuse", true, "exfatprogs, exfat-fuse"};
const FuseDisk::Driver kNtfs = {"NTFS through ntfs-3g", "NTFS", "mkntfs -q -F -f", "ntfs-3g", false,
    "ntfs-3g"};
const FuseDisk::Driver kFat = {"FAT through fusefat", "FAT", "mkfs.fat", "fusefat -o rw+", false,
    "dosfstools, fusefat"};

// FAT, exFAT and NTFS replace a name in steps a power cut can part, and
// fusefat drops a write made on a descriptor that was read from: the file
// is written in place, its name as it stands (exFAT would take the typed
// one), and read back; nothing stays beside it, and the new text is there
// once the file system is mounted again.  fusefat cannot make a file
// longer where it stands (EPERM): a longer text gives status 255, the old
// one kept.  (exfat-fuse shows a file's old length for a second after it
// changed, so what is on the disk is read once it is mounted again.)
TEST_F(Root, OnFatExfatAndNtfsTheFileIsWrittenInPlace)
{
	const std::string shorter = kOld.substr(0, kOld.size() - 1) + "a line past the last\r\n";
	RowSkips skips;
	for (const FuseDisk::Driver &d : {kExfat, kNtfs, kFat}) {
		for (bool longer : {true, false}) {
			SCOPED_TRACE(std::string(d.name) + (longer ? ", a longer text" : ", a shorter text"));
			TempDir dir;
			FuseDisk disk(dir, d);
			if (!skips.Runs(d.name, disk.Why()))
				continue;
			dir.Write("disk/CARD.CTL", longer ? kOld : shorter);
			Identity before = IdentityOf(dir / "disk/CARD.CTL");
			RunResult r = RunDrvmov(dir, kToC, {.cwd = "disk"});
			bool grows = longer && std::string(d.name) != kFat.name;
			EXPECT_EQ(r.status, longer && !grows ? 255 : 0) << r.out;
			EXPECT_EQ(IdentityOf(dir / "disk/CARD.CTL").inode, before.inode)
			    << "replaced, not written in place";
			disk.Remount();
			ASSERT_EQ(disk.Why(), "");
			EXPECT_EQ(Under(dir.Entries(), "disk/"),
			    (Files{{"CARD.CTL", longer && !grows ? kOld : kNew}}));
		}
	}
	skips.End();
}

// The driver's process killed at each of its writes to the image while the
// program rewrites a card, every write before it kept, in order: a milder
// cut than a power cut's, and one FUSE's drivers meet when they crash.  The
// image mounted again, the card reads as its old text (padded with Ctrl-Z,
// a longer text being grown) or its new one, and is never gone: a rename
// cut short there left the old name gone (exFAT's cuts at the 8th to 10th
// writes, NTFS's at several).  Anything else fails the test.
TEST_F(Root, ADriverKilledAtEachOfItsWritesLeavesTheOldTextOrTheNew)
{
	if (Missing("strace"))
		GTEST_SKIP() << "needs strace";
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "run on the plain build: the sanitizers cannot run under ptrace";
#endif
	RowSkips skips;
	for (const FuseDisk::Driver &d : {kExfat, kNtfs}) {
		SCOPED_TRACE(d.name);
		std::map<std::string, int> seen;
		long writes = 0;
		for (long k = 0; k == 0 || k <= writes; k++) {
			TempDir dir, scratch;
			FuseDisk disk(dir, d);
			if (!skips.Runs(d.name, disk.Why()))
				break;
			dir.Write("disk/CARD.ctl", kOld);
			sync();
			pid_t driver = disk.DriverProcess();
			ASSERT_GT(driver, 0);
			std::string log = scratch / "writes", pid = std::to_string(driver);
			std::vector<std::string> args = {"strace", "-qq", "-f", "-o", log, "-e",
			    "trace=pwrite64", "-p", pid};
			if (k > 0) {
				args.insert(args.end() - 2, {"-e",
				    "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(k)});
			}
			pid_t tracer = fork();
			if (tracer == 0) {
				std::vector<char *> argv;
				for (auto &a : args)
					argv.push_back(a.data());
				argv.push_back(nullptr);
				execvp(argv[0], argv.data());
				_exit(127);
			}
			// Traced from here on.
			for (int i = 0; i < 500; i++, usleep(10000)) {
				std::ifstream status("/proc/" + pid + "/status");
				std::string line;
				while (std::getline(status, line) && line.compare(0, 10, "TracerPid:") != 0) {
				}
				if (line.size() > 10 && std::stol(line.substr(10)) != 0)
					break;
			}
			RunDrvmov(dir, kToC, {.cwd = "disk"});
			disk.Remount();
			kill(tracer, SIGTERM);
			waitpid(tracer, nullptr, 0);
			if (k == 0) {
				writes = CountCalls(log)["pwrite64"];
				ASSERT_GT(writes, 0) << "no write of the driver's was seen";
				continue;
			}
			std::string kind;
			Files left = Under(dir.Entries(), "disk/");
			if (!disk.Why().empty()) {
				kind = "the file system does not mount";
			} else {
				auto file = left.find("CARD.ctl");
				std::string stray;
				for (auto &[name, bytes] : left)
					if (name.rfind("CARD.ctl.drvmov-", 0) == 0)
						stray = bytes;
				std::string beside = left.size() > (file != left.end()) ? ", a stray beside it" : "";
				if (file == left.end())
					kind = stray == kNew ? "gone, the new text whole beside it" : "gone" + beside;
				else if (file->second == kOld || file->second == kNew || PaddedOld(file->second))
					kind = std::string(file->second == kNew ? "the new text" :
					    file->second == kOld ? "the old text" : "the old text padded") + beside;
				else
					kind = "another text" + beside;
			}
			seen[kind]++;
			// A volume the driver itself will not mount again is shown,
			// not blamed on the program.
			EXPECT_TRUE(kind.rfind("the old text", 0) == 0 || kind.rfind("the new text", 0) == 0 ||
			    kind == "the file system does not mount")
			    << "killed at write " << k << ": " << kind;
		}
		if (seen.empty())
			continue;
		printf("%s, its driver killed: %ld kill points:", d.short_name, writes);
		const char *separator = " ";
		for (auto &[kind, count] : seen) {
			printf("%s%d %s", separator, count, kind.c_str());
			separator = "; ";
		}
		printf("\n");
	}
	skips.End();
}

// exFAT mounted by root for a user keeps no owner of its own: the user's
// run rewrites the file, as root's does.
TEST_F(Root, ExfatMountedForAUserIsRewrittenByThatUser)
{
	TempDir dir;
	FuseDisk disk(dir, kExfat, " -o uid=" + std::to_string(kNobody) + ",gid=" +
	    std::to_string(kNobody));
	if (!disk.Why().empty())
		GTEST_SKIP() << disk.Why();
	dir.Write("disk/CARD.ctl", kOld);
	RunResult r = RunDrvmov(dir, kToC, {.cwd = "disk", .unprivileged = true});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(Under(dir.Entries(), "disk/"), (Files{{"CARD.ctl", kNew}}));
}

// NTFS's attributes, as ntfs-3g shows them: a file Windows marks read-only
// is not written (status 2), as drvmov.exe does not write it; hidden and
// archive stay as they are.
TEST_F(Root, NtfsAttributesAreHeededAndKept)
{
	if (Missing("setfattr"))
		GTEST_SKIP() << "needs setfattr (attr)";
	for (const char *attributes : {"0x00000022", "0x00000021"}) {
		bool readonly = std::string(attributes) == "0x00000021";
		SCOPED_TRACE(readonly ? "read-only" : "hidden and archive");
		TempDir dir;
		FuseDisk disk(dir, kNtfs);
		if (!disk.Why().empty()) {
			GTEST_SKIP() << disk.Why();
		}
		dir.Write("disk/CARD.ctl", kOld);
		std::string file = dir / "disk/CARD.ctl";
		ASSERT_TRUE(Sh("setfattr -n system.ntfs_attrib_be -v " + std::string(attributes) + " " +
		    file));
		RunResult r = RunDrvmov(dir, kToC, {.cwd = "disk"});
		EXPECT_EQ(r.status, readonly ? 2 : 0);
		EXPECT_EQ(r.out, readonly ? kCreate : "");
		EXPECT_EQ(Under(dir.Entries(), "disk/"), (Files{{"CARD.ctl", readonly ? kOld : kNew}}));
		unsigned char now[4] = {};
		EXPECT_EQ(getxattr(file.c_str(), "system.ntfs_attrib_be", now, sizeof now), 4);
		EXPECT_EQ(now[3], readonly ? 0x21 : 0x22);
	}
}

} // namespace
