// Cards on FAT, exFAT and NTFS as Linux's own drivers mount them, vfat,
// msdos, exfat and ntfs3, which the machines the tests run on do not load.
// For vfat and msdos the kernel is Debian's user-mode Linux, booted once as
// a process over images the test makes, with the host's tree as its root,
// so that the program under test runs there as it is; exfat and ntfs3,
// which user-mode Linux lacks, are Debian's own kernels under qemu, with a
// small initramfs.  Each image is mounted as a desktop mounts a stick
// (udisks' options, for its user) or with the defaults, the cards are made
// and run there by the kernel's driver, and what each card holds is read
// after mounting the image again.

#include "fixture.h"
#include "kernel/guest.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool Sh(const std::string &command)
{
	return system(command.c_str()) == 0;
}

// The kernel and its modules, fetched into the cache once by
// tests/kernel/fetch; why() says why not where they cannot be.
struct UmlKernel {
	std::string kernel, modules, busybox, why;

	UmlKernel()
	{
		std::string root = UserModeLinux(&why);
		if (root.empty())
			return;
		kernel = root + "/usr/bin/linux.uml";
		busybox = root + "/bin/busybox";
		for (auto &e : fs::recursive_directory_iterator(root + "/usr/lib/uml/modules"))
			if (e.path().filename() == "vfat.ko")
				modules = e.path().parent_path().parent_path().string();
		if (modules.empty())
			why = "user-mode-linux has no vfat module";
	}
};

// A mount of its own image: the driver, its options, and whether the
// cards are run by root or by the user the mount is given to.
struct FatMount {
	const char *name;
	const char *driver;
	std::string options;
	bool asuser;
};

const std::string kUser = std::to_string(kNobody);
const FatMount kMounts[] = {
	{"vfat, the defaults, run by root", "vfat", "", false},
	{"vfat as udisks mounts a stick, run by its user", "vfat",
	    "uid=" + kUser + ",gid=" + kUser + ",fmask=0133,dmask=0022,shortname=mixed,utf8,flush",
	    true},
	{"msdos, the defaults, run by root", "msdos", "", false},
	{"msdos for a user, run by that user", "msdos",
	    "uid=" + kUser + ",gid=" + kUser + ",fmask=0133,dmask=0022,flush", true},
};

// A card made on the mount: its control file's name there, the card file
// as typed, its text and FAT attributes (read-only 01, hidden 02, system
// 04), and what the run must end with.
struct FatCard {
	const char *name;
	const char *file;
	const char *typed;
	std::string text;
	unsigned attributes;
	bool longnames;	// needs vfat
	int status;
	std::string out;
	std::string after;
};

const std::string kShorter = kOld.substr(0, kOld.size() - 1) + "a line past the last\r\n";
const FatCard kCards[] = {
	{"a longer text", "CARD.CTL", "CARD.CRD", kOld, 0, false, 0, "", kNew},
	{"a shorter text", "CARD.CTL", "CARD.CRD", kShorter, 0, false, 0, "", kNew},
	{"a name in lower case", "card.ctl", "CARD.CRD", kOld, 0, false, 0, "", kNew},
	{"a long name with a blank", "My Card.ctl", "my card.crd", kOld, 0, true, 0, "",
	    kNew.substr(0, kNew.find("CARD.ROM")) + "my card" + kNew.substr(kNew.find(".ROM"))},
	{"read-only", "CARD.CTL", "CARD.CRD", kOld, 0x01, false, 2,
	    "\nCouldn't create file CARD.ctl\n", kOld},
	{"hidden and system", "CARD.CTL", "CARD.CRD", kOld, 0x06, false, 0, "", kNew},
};

// The entries of dir below prefix, named from there: a card's directory as
// the guest copied it out after mounting the image again.
Files Below(const TempDir &dir, const std::string &prefix)
{
	Files below;
	for (auto &[entry, bytes] : dir.Entries())
		if (entry.size() > prefix.size() && entry.rfind(prefix, 0) == 0)
			below[entry.substr(prefix.size())] = bytes;
	return below;
}

std::string Quoted(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// Every card of kCards on every mount of kMounts, in one boot: each run's
// output and status, each card's directory as the driver shows it after
// the image is mounted again, its attributes then, and fsck.fat's word on
// each image once the kernel has halted.
TEST(KernelFat, CardsAreRewrittenInPlaceWithTheirNamesAndAttributes)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to mount the images as a desktop does";
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "run on the plain build: the sanitizers' shadow memory does not fit in "
			"user-mode Linux";
#endif
	if (Missing("mkfs.fat") || Missing("fsck.fat"))
		GTEST_SKIP() << "needs mkfs.fat and fsck.fat (dosfstools)";
	UmlKernel uml;
	if (!uml.why.empty())
		GTEST_SKIP() << uml.why;

	TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	// The program where the unprivileged user may run it.
	ASSERT_TRUE(Sh("cp " + std::string(DRVMOV_PROGRAM) + " " + (dir / "drvmov") + " && cp " +
	    DRVMOV_FATATTR + " " + (dir / "fatattr")));
	std::string script = "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
			     "cd " + uml.modules + "\n"
			     "for m in nls/nls_cp437 nls/nls_iso8859-1 fat/fat fat/vfat fat/msdos; do " +
	    uml.busybox + " insmod $m.ko; done\n"
			  "d=" + dir.path() + "\n";
	std::string ubd;
	int i = 0;
	for (const FatMount &m : kMounts) {
		std::string n = std::to_string(i), image = dir / ("image" + n);
		ASSERT_TRUE(Sh("truncate -s 8M " + image + " && mkfs.fat " + image + " >/dev/null"));
		ubd += " ubd" + n + "=" + image;
		std::string dev = std::string("/dev/ubd") + (char)('a' + i), mnt = "$d/mnt" + n;
		std::string mount = "mount -t " + std::string(m.driver) +
		    (m.options.empty() ? "" : " -o " + m.options) + " " + dev + " " + mnt;
		script += "mkdir -p " + mnt + " $d/out" + n + " && " + mount + " || echo mount > $d/out" +
		    n + "/failed\n";
		int j = 0;
		for (const FatCard &c : kCards) {
			if (c.longnames && std::string(m.driver) != "vfat")
				continue;
			std::string card = mnt + "/" + std::to_string(j), out = "$d/out" + n + "/" +
			    std::to_string(j);
			dir.Write("in/" + std::to_string(j), c.text);
			script += "mkdir " + card + " && cp $d/in/" + std::to_string(j) + " " + card + "/" +
			    Quoted(c.file) + "\n";
			if (c.attributes)
				script += "$d/fatattr " + card + "/" + Quoted(c.file) + " " +
				    std::to_string(c.attributes) + "\n";	// one hex digit
			script += "(cd " + card + " && " +
			    (m.asuser ? "setpriv --reuid=" + kUser + " --regid=" + kUser +
			    " --clear-groups " : std::string()) +
			    "$d/drvmov " + Quoted(c.typed) + " A: C: > " + out + ".out; echo $? > " + out +
			    ".status)\n";
			j++;
		}
		script += "umount " + mnt + " && " + mount + " && cp -r " + mnt + "/. $d/out" + n +
		    "/tree && for f in " + mnt + "/*/*; do $d/fatattr \"$f\" >> $d/out" + n +
		    "/attributes; done; umount " + mnt + "\n";
		i++;
	}
	script += "sync\n" + uml.busybox + " halt -f\n";
	dir.Write("init", script);
	ASSERT_EQ(chmod((dir / "init").c_str(), 0755), 0);
	std::string boot = uml.kernel + " mem=128M root=/dev/root rootfstype=hostfs rootflags=/ rw"
	    " init=" + (dir / "init") + ubd + " con=null con0=fd:0,fd:1 </dev/null >" +
	    (dir / "console") + " 2>&1";
	ASSERT_TRUE(Sh("timeout 120 " + boot)) << dir.Read("console");

	i = 0;
	for (const FatMount &m : kMounts) {
		SCOPED_TRACE(m.name);
		std::string n = std::to_string(i++);
		ASSERT_FALSE(fs::exists(dir / ("out" + n + "/failed"))) << dir.Read("console");
		std::string attributes = dir.Read("out" + n + "/attributes");
		int j = 0;
		for (const FatCard &c : kCards) {
			if (c.longnames && std::string(m.driver) != "vfat")
				continue;
			SCOPED_TRACE(c.name);
			std::string out = "out" + n + "/" + std::to_string(j);
			EXPECT_EQ(dir.Read(out + ".status"), std::to_string(c.status) + "\n");
			EXPECT_EQ(dir.Read(out + ".out"), c.out);
			// msdos shows every name in lower case.
			std::string name = c.file;
			if (std::string(m.driver) == "msdos")
				for (char &ch : name)
					ch = (char)tolower((unsigned char)ch);
			EXPECT_EQ(Below(dir, "out" + n + "/tree/" + std::to_string(j) + "/"),
			    (Files{{name, c.after}}));
			// One line a card, in their order; the archive bit is the
			// driver's to set on a write.
			std::string line = attributes.substr(0, attributes.find('\n'));
			attributes.erase(0, line.size() + 1);
			EXPECT_EQ(std::stoul(line, nullptr, 16) & 0x07u, c.attributes);
			j++;
		}
		EXPECT_TRUE(Sh("fsck.fat -n " + (dir / ("image" + n)) + " >/dev/null"));
	}
}

// A driver Debian's own kernel has and user-mode Linux lacks, booted by
// qemu: the release whose kernel it is (this one's, or trixie's for ntfs3),
// its module in the kernel's tree, how an image is made and checked after,
// and the options udisks gives a stick's user.
struct QemuDriver {
	const char *fs;
	const char *release;
	const char *module;
	const char *mkfs, *check;
	std::string useroptions;
	bool attributes;	// shows FAT's read-only, hidden and system (NTFS's
				// word); exFAT's are the FUSE suite's
	// Tells names apart by case (as ntfs3 does, not FAT's drivers), so
	// that the program names the file it found by its own name.
	bool casesensitive;
	// Keeps each file's own owner (ntfs3), where the mount's options
	// give every file to its user (exFAT's): a user's cards are made by
	// that user.
	bool owners;
};

void PrintTo(const QemuDriver &d, std::ostream *os)
{
	*os << d.fs;
}

const QemuDriver kQemuDrivers[] = {
	{"exfat", "", "fs/exfat/exfat", "mkfs.exfat", "fsck.exfat -n",
	    "uid=" + kUser + ",gid=" + kUser + ",fmask=0133,dmask=0022,iocharset=utf8", false, false,
	    false},
	{"ntfs3", "trixie", "fs/ntfs3/ntfs3", "mkntfs -Q -F", "ntfsfix -n",
	    "uid=" + kUser + ",gid=" + kUser + ",windows_names", true, true, true},
};

class KernelUnderQemu : public testing::TestWithParam<QemuDriver> {};

// Cards as the kernel's exfat or ntfs3 driver keeps them, with its defaults
// by root and with the options a desktop gives a stick by its user: a
// longer and a shorter text, a name in lower case and a long name with a
// blank (and on NTFS the read-only attribute, and hidden and system kept),
// each written where it stands and read after the image is mounted again.
// The guest hands its results back as a tar archive on a disk of its own.
TEST_P(KernelUnderQemu, CardsAreRewrittenInPlaceWithTheirNames)
{
	const QemuDriver &driver = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to mount the images as a desktop does";
	std::string mkfs = driver.mkfs;
	Guest guest(driver.release, mkfs);
	if (!guest.why.empty())
		GTEST_SKIP() << guest.why;

	struct Mount {
		std::string name, options;
		bool asuser;
	} mounts[] = {
		{std::string(driver.fs) + ", the defaults, run by root", "", false},
		{std::string(driver.fs) + " as udisks mounts a stick, run by its user", driver.useroptions,
		    true},
	};
	TempDir dir;
	Files in;
	std::string script = "mkdir -p /out /mnt\n";
	std::vector<std::string> disks;
	int i = 0;
	for (const Mount &m : mounts) {
		std::string n = std::to_string(i), image = dir / ("image" + n);
		ASSERT_TRUE(Sh("truncate -s 16M " + image + " && " + mkfs + " " + image + " >/dev/null 2>&1"));
		disks.push_back(image);
		std::string dev = std::string("/dev/vd") + (char)('a' + i), mnt = "/mnt/" + n;
		std::string mount = "mount -t " + std::string(driver.fs) +
		    (m.options.empty() ? "" : " -o " + m.options) + " " + dev + " " + mnt;
		script += "mkdir -p " + mnt + " /out/" + n + " && " + mount + " || echo mount > /out/" + n +
		    "/failed\n";
		int j = 0;
		for (const FatCard &c : kCards) {
			if (c.attributes && !driver.attributes)
				continue;
			std::string card = mnt + "/" + std::to_string(j), out = "/out/" + n + "/" +
			    std::to_string(j);
			in["in/" + std::to_string(j)] = c.text;
			std::string make = "mkdir " + card + " && cp /in/" + std::to_string(j) + " " + card +
			    "/" + Quoted(c.file);
			if (c.attributes)
				make += " && /fatattr " + card + "/" + Quoted(c.file) + " " +
				    std::to_string(c.attributes);	// one hex digit
			script += (m.asuser && driver.owners ? "su -s /bin/sh nobody -c " + Quoted(make) :
			    make) + "\n";
			// busybox's su runs its shell, here the program, with the
			// arguments given.
			script += "(cd " + card + " && " + (m.asuser ? "su -s /bin/drvmov nobody " :
			    "/bin/drvmov ") + Quoted(c.typed) + " A: C: > " + out + ".out; echo $? > " + out +
			    ".status)\n";
			j++;
		}
		script += "umount " + mnt + " && " + mount + " && cp -r " + mnt + "/. /out/" + n +
		    "/tree && for f in " + mnt + "/*/*; do /fatattr \"$f\" >> /out/" + n +
		    "/attributes 2>&1 || echo \"- $?\" >> /out/" + n + "/attributes; done; umount " + mnt +
		    "\n";
		i++;
	}
	std::string results = dir / "results";
	ASSERT_TRUE(Sh("truncate -s 16M " + results));
	disks.push_back(results);
	script += std::string("cd /out && tar -cf /dev/vd") + (char)('a' + i) + " .\n";
	ASSERT_TRUE(guest.Boot(dir, {driver.module}, in, script, disks)) << dir.Read("console");
	dir.Write("out/", "");
	ASSERT_TRUE(Sh("tar -xf " + results + " -C " + (dir / "out"))) << dir.Read("console");

	i = 0;
	for (const Mount &m : mounts) {
		SCOPED_TRACE(m.name);
		std::string n = std::to_string(i++);
		ASSERT_FALSE(fs::exists(dir / ("out/" + n + "/failed"))) << dir.Read("console");
		std::string attributes = dir.Read("out/" + n + "/attributes");
		int j = 0;
		for (const FatCard &c : kCards) {
			if (c.attributes && !driver.attributes)
				continue;
			SCOPED_TRACE(c.name);
			std::string out = "out/" + n + "/" + std::to_string(j);
			EXPECT_EQ(dir.Read(out + ".status"), std::to_string(c.status) + "\n");
			EXPECT_EQ(dir.Read(out + ".out"), driver.casesensitive && !c.out.empty() ?
			    "\nCouldn't create file " + std::string(c.file) + "\n" : c.out);
			EXPECT_EQ(Below(dir, "out/" + n + "/tree/" + std::to_string(j) + "/"),
			    (Files{{c.file, c.after}}));
			std::string line = attributes.substr(0, attributes.find('\n'));
			attributes.erase(0, line.size() + 1);
			if (driver.attributes) {
				ASSERT_TRUE(!line.empty() && isxdigit((unsigned char)line[0])) << line;
				EXPECT_EQ(std::stoul(line, nullptr, 16) & 0x07u, c.attributes) << line;
			}
			j++;
		}
		EXPECT_TRUE(Sh(std::string(driver.check) + " " + (dir / ("image" + n)) +
		    " >/dev/null 2>&1"));
	}
}

INSTANTIATE_TEST_SUITE_P(Drivers, KernelUnderQemu, testing::ValuesIn(kQemuDrivers),
    [](const testing::TestParamInfo<QemuDriver> &p) { return std::string(p.param.fs); });

} // namespace
