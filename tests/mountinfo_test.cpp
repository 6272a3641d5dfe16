// The mount table as the Linux layer reads it, to tell a FUSE driver on a
// device or an image from one that is not: odd lines, escapes, long lines
// and many mounts, from a file of the test's own.
#include "fixture.h"
#include "layer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// A line of /proc/self/mountinfo for mount id, its type and source.
std::string Line(unsigned long long id, const std::string &type, const std::string &source)
{
	return std::to_string(id) + " 1 0:42 / /mnt/m" + std::to_string(id) +
	    " rw,relatime shared:1 - " + type + " " + source + " rw,user_id=0\n";
}

bool OnDevice(const std::string &table, unsigned long long id)
{
	TempDir dir;
	dir.Write("mountinfo", table);
	int fd = open((dir / "mountinfo").c_str(), O_RDONLY);
	EXPECT_GE(fd, 0);
	bool on = MountOnDevice(fd, id);
	close(fd);
	return on;
}

TEST(MountTable, TellsAFuseDriverOnADeviceFromOneThatIsNot)
{
	TempDir dir;
	dir.Write("an image", "");
	dir.Write("back\\slash", "");
	// The kernel writes a blank, a tab, a line end and a backslash as
	// octal escapes.
	std::string image = dir.path() + "/an\\040image";
	std::string slashed = dir.path() + "/back\\134slash";
	std::string overlay = "1 0 0:1 / / rw - overlay overlay rw,lowerdir=" +
	    std::string(20000, 'L') + "\n";
	struct Case {
		const char *name;
		std::string table;
		unsigned long long id;
		bool on;
	} cases[] = {
		{"fuseblk", Line(40, "fuseblk", "/dev/loop0"), 40, true},
		{"a known driver's subtype", Line(41, "fuse.fusefat", "fusefat"), 41, true},
		{"a network driver", Line(42, "fuse.sshfs", "user@host:/cards"), 42, false},
		{"an image whose name has a blank", Line(43, "fuse.other", image), 43, true},
		{"an image whose name has a backslash", Line(44, "fuse.other", slashed), 44, true},
		{"a directory as its source", Line(45, "fuse.bindfs", dir.path()), 45, false},
		{"a source that cannot be looked at", Line(46, "fuse", "/no/such/image"), 46, true},
		{"no line for the mount", Line(47, "fuse.sshfs", "host:/x"), 99, true},
		{"a line without its separator", "48 1 0:42 / /m rw fuse.sshfs host:/x\n", 48, true},
		{"after a line longer than the buffer", overlay + Line(49, "fuse.sshfs", "h:/x"), 49,
		    false},
		{"its own line longer than the buffer",
		    "50 1 0:42 / /m rw,lowerdir=" + std::string(20000, 'L') +
			" - fuse.sshfs h:/x rw\n" + Line(51, "fuse.sshfs", "h:/x"), 50, true},
		{"an id that is another's prefix", Line(520, "fuseblk", "/dev/sda") +
		    Line(52, "fuse.sshfs", "h:/x"), 52, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(OnDevice(c.table, c.id), c.on);
	}
}

// Ten thousand mounts, the one asked for last: found across the pieces the
// table is read in, however its lines fall on their edges.
TEST(MountTable, FindsTheLastOfManyMounts)
{
	std::string table;
	for (unsigned long long id = 1000; id < 11000; id++)
		table += Line(id, "fuseblk", "/dev/loop" + std::to_string(id));
	table += Line(11000, "fuse.sshfs", "user@host:/cards");
	EXPECT_FALSE(OnDevice(table, 11000));
	EXPECT_TRUE(OnDevice(table, 10999));
}

}  // namespace
