// Debian's own kernel under qemu -accel tcg, booted over disk images with a
// script of the test's as its init: the guest of the kernel tests, for the
// drivers this machine's kernel lacks.
#pragma once

#include "../fixture.h"

#include <string>
#include <vector>

// Where the kernels are fetched to, once.
std::string KernelCacheDir();

// Debian's user-mode-linux and busybox-static, fetched once by
// tests/kernel/fetch: the root they are unpacked in, or empty with *why
// saying why.
std::string UserModeLinux(std::string *why);

struct Guest {
	// release: "" for this one's kernel (Debian 12), or a later one's
	// name (trixie); mkfs, the command that makes the test's file system,
	// whose program must be here.  why says why it cannot boot here, else
	// is empty.
	Guest(const std::string &release, const std::string &mkfs);

	// Boots once over disks (raw images, /dev/vda on), with an initramfs
	// of busybox (its applets in /bin), the program as /bin/drvmov,
	// fatattr as /fatattr, each of modules (paths below the kernel's
	// tree, less .ko) loaded, the virtio block driver first, and files
	// (name in the initramfs, bytes); then script, as root, and a
	// power-off.  The console goes to dir/console.
	bool Boot(const TempDir &dir, const std::vector<std::string> &modules, const Files &files,
	    const std::string &script, const std::vector<std::string> &disks) const;

	std::string kernel, modules, busybox, why;
};
