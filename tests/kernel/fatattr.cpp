// A file's DOS attributes (read-only 01, hidden 02, system 04) as the
// kernel's drivers keep them: FAT's attribute byte (vfat, msdos), or NTFS's
// attribute word where there is no such byte (ntfs3, by its extended
// attribute).  fatattr FILE prints them in hex, fatattr FILE HEX sets them.
#include <errno.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char kNtfsAttributes[] = "system.ntfs_attrib_be";

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	int fd = open(argv[1], O_RDONLY);
	__u32 attributes = 0;
	if (fd < 0)
		return 1;
	unsigned char word[4];
	if (argc > 2) {
		attributes = (__u32)strtoul(argv[2], nullptr, 16);
		if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes) == 0)
			return 0;
		if (errno != ENOTTY)
			return 1;
		// NTFS keeps the archive attribute (20) of a plain file.
		attributes |= 0x20;
		for (int i = 0; i < 4; i++)
			word[i] = (unsigned char)(attributes >> (24 - 8 * i));
		return fsetxattr(fd, kNtfsAttributes, word, 4, 0) == 0 ? 0 : 1;
	}
	if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) {
		if (errno != ENOTTY || fgetxattr(fd, kNtfsAttributes, word, 4) != 4)
			return 1;
		attributes = (__u32)word[0] << 24 | (__u32)word[1] << 16 | (__u32)word[2] << 8 | word[3];
	}
	printf("%02x\n", (unsigned)attributes);
	return 0;
}
