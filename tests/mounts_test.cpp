// The write-back where cards are reached through mounts: an overlay's
// layers, a file bound over another, as a container's volume is, and xfs
// with its own flags and project.  Each is mounted by the test, as root.

#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// xfs keeps flags of its own beside the inode flags, and a project for
// its quotas: the file replaced by a new one keeps them all.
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
	dir.Write("disk/CARD.ctl", kOld);
	ASSERT_TRUE(Sh("xfs_io -c 'chproj 42' -c 'chattr +fSxdA' " + file));
	auto xflags = [&](ino_t *ino) {
		struct fsxattr x = {};
		int fd = open(file.c_str(), O_RDONLY);
		EXPECT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &x), 0);
		struct stat st;
		fstat(fd, &st);
		*ino = st.st_ino;
		close(fd);
		return std::vector<unsigned>{x.fsx_xflags & ~FS_XFLAG_HASATTR, x.fsx_projid};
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
	EXPECT_NE(after, before) << "written in place, not replaced";
}

} // namespace
