// A test's figure, printed and kept for the check of the docs.
#include "figures.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

void Figure(const std::string &line)
{
	printf("%s\n", line.c_str());
#ifdef DRVMOV_FIGURES
	// One write of the whole line, which the other tests' appends, made at
	// the same time, never split.
	int fd = open(DRVMOV_FIGURES, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		std::string whole = line + "\n";
		(void)!write(fd, whole.data(), whole.size());
		close(fd);
	}
#endif
}
