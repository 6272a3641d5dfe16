// The start of drvmov.com.  DOS loads a .COM program at offset 100h of one
// segment, sets every segment register to it, and jumps to its first byte.
// There _start checks that the memory DOS gave the program holds its code,
// data, BSS and stack before it writes to any of them: with too little, DOS
// still starts the program, and a BSS or stack past the end of the block
// would overwrite whatever DOS keeps there.  Then it puts the stack at its
// place after the BSS, zeroes the BSS, takes over DOS's critical-error and
// Ctrl-C handlers (int 24h, int 23h) and calls Start, which splits the
// command line, as DOS programs split it, and ends the program with main's
// status.
//
// DOS's own handlers would end the program wherever it stood: "Abort,
// Retry, Fail?" answered with Abort, or Ctrl-C or Ctrl-Break at the
// keyboard, in the middle of a write-back too.  The program's answer Fail (3) instead makes the
// failing call return an error, which the program turns into its status,
// and Ctrl-C is let pass.  DOS puts both vectors back from the program
// segment prefix when the program ends.

#include "int21.h"

#include <string.h>

int main(int argc, char *argv[]);

extern "C" [[noreturn]] void Start();

// __paragraphs and __stack_end come from the linker script (com.ld).  The
// word at 2 of the program segment prefix is the first segment past the
// program's memory block.
asm(".section .startup,\"ax\"\n"
    ".globl _start\n"
    "_start:\n"
    "	cld\n"
    "	movw 2, %ax\n"
    "	movw %cs, %bx\n"
    "	subw %bx, %ax\n"
    "	cmpw $__paragraphs, %ax\n"
    "	jb 1f\n"
    "	movw $__stack_end, %sp\n"
    "	movw $__bss_start, %di\n"
    "	movw $__bss_end, %cx\n"
    "	subw %di, %cx\n"
    "	xorb %al, %al\n"
    "	rep stosb\n"
    "	movw $0x2524, %ax\n"
    "	movw $failcall, %dx\n"
    "	int $0x21\n"
    "	movw $0x2523, %ax\n"
    "	movw $letpass, %dx\n"
    "	int $0x21\n"
    "	calll Start\n"
    "1:	movb $9, %ah\n"
    "	movw $nomemory, %dx\n"
    "	int $0x21\n"
    "	movw $0x4c01, %ax\n"
    "	int $0x21\n"
    "failcall:\n"
    "	movb $3, %al\n"
    "letpass:\n"
    "	iretw\n"
    "nomemory:\n"
    "	.ascii \"Not enough memory for drvmov\\r\\n$\"\n"
    ".text\n");

namespace {

// The program segment prefix holds the command tail at 80h: its length,
// then its text, ended by a CR; at 2Ch, the segment of the environment.
constexpr unsigned TAILLENGTH = 0x80;
constexpr unsigned TAIL = 0x81;
constexpr unsigned ENVIRONMENT = 0x2c;
// DOS keeps at most 126 characters of a command tail.  A tail that long may
// have been cut: only the shell's CMDLINE can then tell what was typed, and
// only where the shell marks the tail as cut, as the shells that set
// CMDLINE do (MS-DOS 7's, FreeDOS's), with a length of 7Fh.  Without the
// mark, a CMDLINE in the environment may be an earlier command's, left by
// a shell that never cleared it.
constexpr unsigned MAXTAIL = 126;
constexpr unsigned CUTMARK = 0x7f;
constexpr int MAXARGS = 64;

char line[256];
char *args[MAXARGS + 1];
char name[] = "drvmov";

bool Blank(char c)
{
	return c == ' ' || c == '\t';
}

// A byte of another segment, the environment's.  ES is the compiler's own
// between statements, so it is given back.
[[gnu::noinline]] char FarByte(unsigned short segment, unsigned short offset)
{
	char c;
	asm volatile("pushw %%es\n\tmovw %1, %%es\n\tmovb %%es:(%2), %0\n\tpopw %%es"
		     : "=a"(c)
		     : "d"(segment), "b"(offset)
		     : "memory");
	return c;
}

// The arguments of CMDLINE, which FreeDOS's and later DOS shells set to the
// whole command line when it is longer than a tail holds: the text after
// the program's own name, copied into line.  False when there is none, when
// it does not fit, or when it is not this run's (a stale one left by
// another program's shell): its arguments must begin with the tail DOS
// kept.
bool FromCmdline(const char *tail, unsigned taillen)
{
	unsigned short env = *reinterpret_cast<const volatile unsigned short *>(ENVIRONMENT);
	for (unsigned short at = 0; at < 0x8000 && FarByte(env, at); at++) {
		unsigned n = 0;
		for (char c; (c = FarByte(env, at)) != 0; at++)
			if (n < sizeof line)
				line[n++] = c;
		if (n < 8 || memcmp(line, "CMDLINE=", 8) != 0)
			continue;
		if (n == sizeof line)
			return false;
		line[n] = '\0';
		char *p = line + 8;
		while (Blank(*p))
			p++;
		while (*p && !Blank(*p))
			p++;
		memmove(line, p, strlen(p) + 1);
		return strlen(line) >= taillen && memcmp(line, tail, taillen) == 0;
	}
	return false;
}

} // namespace

void Start()
{
	// The prefix lies below the program, at the start of its segment.
	unsigned len = *reinterpret_cast<const volatile unsigned char *>(TAILLENGTH);
	bool cut = len == CUTMARK;
	auto text = reinterpret_cast<const volatile char *>(TAIL);
	char tail[128];
	if (len > sizeof tail - 1)
		len = sizeof tail - 1;
	for (unsigned i = 0; i < len; i++)
		tail[i] = text[i];
	tail[len] = '\0';
	if (char *cr = strchr(tail, '\r')) {
		*cr = '\0';
		len = (unsigned)(cr - tail);
	}

	int argc = 0;
	args[argc++] = name;
	if (len < MAXTAIL)
		memcpy(line, tail, len + 1);
	else if (!cut || !FromCmdline(tail, len))
		argc = 0;	// what was typed is not known: the usage line
	for (char *p = line; argc && *p && argc < MAXARGS;) {
		while (Blank(*p))
			*p++ = '\0';
		if (!*p)
			break;
		args[argc++] = p;
		while (*p && !Blank(*p))
			p++;
	}
	args[argc] = nullptr;
	DosExit(main(argc, args));
}
