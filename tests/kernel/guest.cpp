// The kernel tests' qemu guest: the kernel fetched once, an initramfs made
// for each boot, and the boot itself.
#include "guest.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

// Readies and runs a qemu guest in two stages. The constructor fetches a kernel tree and busybox
// into a cache shared by all runs and records their paths, or leaves its reason in why; Boot then
// packs an initramfs in the test's directory and runs qemu over it. Boot reads those recorded
// paths without checking them, so call it only when why is empty.
std::string KernelCacheDir()
{
	const char *home = getenv("HOME"), *cache = getenv("XDG_CACHE_HOME");
	return cache && *cache ? std::string(cache) + "/drvmov-tests"
	    : std::string(home && *home ? home : "/tmp") + "/.cache/drvmov-tests";
}

static bool Sh(const std::string &command)
{
	return system(command.c_str()) == 0;
}

// The fetch script's output, errors included, becomes the reason on failure; its exit status alone
// decides whether it failed.
std::string UserModeLinux(std::string *why)
{
	std::string cache = KernelCacheDir();
	int status = 0;
	*why = Output(std::string(DRVMOV_FETCH_KERNEL) + " '" + cache + "' 2>&1", &status);
	if (status != 0) {
		if (why->empty())
			*why = "tests/kernel/fetch failed";
		return "";
	}
	// A successful fetch may print too, and callers take any text in *why as a failure.
	why->clear();
	return cache + "/root";
}

Guest::Guest(const std::string &release, const std::string &mkfs)
{
#ifdef __SANITIZE_ADDRESS__
	why = "run on the plain build: the program must be static for the initramfs";
	return;
#endif
	// "mkntfs -Q -F" gives "mkntfs"; a command without a blank is taken whole.
	std::string tool = mkfs.substr(0, mkfs.find(' '));
	if (Missing(tool.c_str())) {
		why = "needs " + tool;
		return;
	}
	if (Missing("qemu-system-x86_64")) {
		why = "needs qemu-system-x86_64 (qemu-system-x86)";
		return;
	}
	// busybox comes with user-mode Linux.
	std::string root = UserModeLinux(&why);
	if (root.empty())
		return;
	busybox = root + "/bin/busybox";
	std::string cache = KernelCacheDir();
	// No status is asked for here: the fetch counts as done if the kernel and modules are found
	// below.
	why = Output(std::string(DRVMOV_FETCH_QEMU) + " '" + cache + "' " + release + " 2>&1");
	// "" gives cache/qemu and "trixie" gives cache/qemu-trixie, so releases never share a tree.
	std::string tree = cache + "/qemu" + (release.empty() ? "" : "-" + release);
	kernel = Output("ls " + tree + "/boot/vmlinuz-* 2>/dev/null | head -n 1");
	modules = Output("ls -d " + tree + "/lib/modules/*/kernel " + tree +
	    "/usr/lib/modules/*/kernel 2>/dev/null | head -n 1");
	if (kernel.empty() || modules.empty()) {
		if (why.empty())
			why = "tests/kernel/fetch-qemu failed";
		return;
	}
	why.clear();
	// Drops the line end that head leaves, which would otherwise split the commands Boot builds
	// from these paths.
	kernel.pop_back();
	modules.pop_back();
}

bool Guest::Boot(const TempDir &dir, const std::vector<std::string> &load, const Files &files,
    const std::string &script, const std::vector<std::string> &disks) const
{
	dir.Write("initrd/bin/", "");
	dir.Write("initrd/mod/", "");
	dir.Write("initrd/etc/passwd", "root:x:0:0::/:/bin/sh\nnobody:x:" +
	    std::to_string(kNobody) + ":" + std::to_string(kNobody) + "::/:/bin/sh\n");
	dir.Write("initrd/etc/group", "root:x:0:\nnogroup:x:" + std::to_string(kNobody) + ":\n");
	for (auto &[name, bytes] : files)
		dir.Write("initrd/" + name, bytes);
	// fatattr stays out of /bin, where busybox has an applet of that name
	// that knows no NTFS.
	if (!Sh("cp " + busybox + " '" + (dir / "initrd/bin/busybox") + "' && cp " + DRVMOV_PROGRAM +
	        " '" + (dir / "initrd/bin/drvmov") + "' && cp " + DRVMOV_FATATTR + " '" +
	        (dir / "initrd/fatattr") + "'"))
		return false;
	std::string init = "#!/bin/busybox sh\n/bin/busybox --install -s /bin\n"
			   "mount -t proc proc /proc; mount -t devtmpfs dev /dev\n";
	// Debian 13's kernel builds the virtio core in, and packs its modules
	// with xz, which busybox unpacks.
	std::vector<std::string> all = {"drivers/virtio/virtio_ring", "drivers/virtio/virtio",
	    "drivers/virtio/virtio_pci_modern_dev", "drivers/virtio/virtio_pci_legacy_dev",
	    "drivers/virtio/virtio_pci", "drivers/block/virtio_blk"};
	// insmod resolves no dependencies, so the order here is the load order: a caller lists a
	// module after those it needs.
	all.insert(all.end(), load.begin(), load.end());
	for (const std::string &m : all) {
		// "fs/ntfs3/ntfs3" is read from modules/fs/ntfs3/ntfs3.ko and lands flat as /mod/ntfs3.ko.
		std::string name = fs::path(m).filename().string(), from = modules + "/" + m + ".ko";
		std::string to = dir / ("initrd/mod/" + name + ".ko");
		if (fs::exists(from)) {
			if (!Sh("cp " + from + " '" + to + "'"))
				return false;
		} else if (fs::exists(from + ".xz")) {
			if (!Sh(busybox + " unxz -c " + from + ".xz > '" + to + "'"))
				return false;
		} else {
			continue;	// built in
		}
		init += "insmod /mod/" + name + ".ko\n";
	}
	// The power-off is what ends qemu normally; sync comes first because -f skips an orderly
	// shutdown.
	dir.Write("initrd/init", init + script + "sync\npoweroff -f\n");
	if (chmod((dir / "initrd/init").c_str(), 0755) != 0)
		return false;
	// The unprivileged user runs programs there too.
	if (!Sh("cd '" + (dir / "initrd") + "' && mkdir -p proc dev && chmod -R a+rX . && find . | "
	        "bin/busybox cpio -o -H newc 2>/dev/null | gzip -1 > ../initrd.gz"))
		return false;
	// Drives are attached in the order of disks, which scripts rely on: the first is /dev/vda, the
	// second /dev/vdb.
	std::string drives;
	for (auto &d : disks)
		drives += " -drive file=" + d + ",format=raw,if=virtio,cache=writeback,file.locking=off";
	// With panic=-1 a panic reboots at once, and -no-reboot turns that into an exit rather than a
	// wait for the timeout. The result is qemu's status, not the script's, so a test must check
	// what the script left on the disks.
	return Sh("timeout 600 qemu-system-x86_64 -accel tcg -m 512 -nographic -no-reboot -kernel " +
	    kernel + " -initrd " + (dir / "initrd.gz") + " -append 'console=ttyS0 quiet panic=-1'" +
	    drives + " </dev/null >" + (dir / "console") + " 2>&1");
}
