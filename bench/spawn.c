/*
 * Runs one command per control file of a library, one process each, as a
 * user's loop would, and reports the time per file and the largest peak
 * memory of any run:
 *
 *	spawn FIRST LAST command arg...
 *
 * Every "{}" in an argument becomes the file's number, FIRST to LAST.
 * Prints "<nanoseconds per file> <peak KiB>"; exits 1 if any run failed.
 */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { MAXARGS = 32, ARGSIZE = 512 };

static void
expand(char *dst, const char *src, const char *number)
{
	size_t o = 0;
	for (; *src && o < ARGSIZE - 16; src++) {
		if (src[0] == '{' && src[1] == '}') {
			o += strlen(strcpy(dst + o, number));
			src++;
		} else
			dst[o++] = *src;
	}
	dst[o] = '\0';
}

int
main(int argc, char *argv[])
{
	static char args[MAXARGS][ARGSIZE];
	char *childargv[MAXARGS + 1];
	int nargs = argc - 3;

	if (argc < 4 || nargs > MAXARGS) {
		fprintf(stderr, "usage: spawn FIRST LAST command arg...\n");
		return 2;
	}
	long first = atol(argv[1]), last = atol(argv[2]);
	if (first < 1 || last < first) {
		fprintf(stderr, "spawn: no files from %ld to %ld\n", first, last);
		return 2;
	}
	long peak = 0;
	int failed = 0;
	struct timespec t0, t1;

	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (long i = first; i <= last; i++) {
		char number[24];
		snprintf(number, sizeof number, "%ld", i);
		for (int a = 0; a < nargs; a++) {
			expand(args[a], argv[a + 3], number);
			childargv[a] = args[a];
		}
		childargv[nargs] = NULL;

		pid_t pid;
		if (posix_spawnp(&pid, childargv[0], NULL, NULL, childargv, environ) != 0) {
			perror(childargv[0]);
			return 1;
		}
		int status;
		struct rusage ru;
		if (wait4(pid, &status, 0, &ru) < 0) {
			perror("wait4");
			return 1;
		}
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			failed = 1;
		if (ru.ru_maxrss > peak)
			peak = ru.ru_maxrss;
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);

	double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
	printf("%.0f %ld\n", ns / (last - first + 1), peak);
	return failed;
}
