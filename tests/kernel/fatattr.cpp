// FAT's attribute byte of a file, as the kernel's vfat and msdos drivers
// keep it: fatattr FILE prints it in hex, fatattr FILE HEX sets it.
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	int fd = open(argv[1], O_RDONLY);
	__u32 attributes = 0;
	if (fd < 0)
		return 1;
	if (argc > 2) {
		attributes = (__u32)strtoul(argv[2], nullptr, 16);
		return ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes) == 0 ? 0 : 1;
	}
	if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0)
		return 1;
	printf("%02x\n", (unsigned)attributes);
	return 0;
}
