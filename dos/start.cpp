// The start of drvmov.com.  DOS loads a .COM program at offset 100h of one
// segment, sets every segment register to it and the stack at its top, and
// jumps to its first byte, where _start zeroes the BSS and calls Start.
// Start splits the command tail, as DOS programs split it, and ends the
// program with main's status.

#include "int21.h"

int main(int argc, char *argv[]);

extern "C" [[noreturn]] void Start();

asm(".section .startup,\"ax\"\n"
    ".globl _start\n"
    "_start:\n"
    "	cld\n"
    "	movw $__bss_start, %di\n"
    "	movw $__bss_end, %cx\n"
    "	subw %di, %cx\n"
    "	xorb %al, %al\n"
    "	rep stosb\n"
    "	calll Start\n"
    ".text\n");

namespace {

// The program segment prefix holds the command tail at 80h: its length,
// then its text, ended by a CR.
constexpr unsigned TAILLENGTH = 0x80;
constexpr unsigned TAIL = 0x81;
constexpr int MAXARGS = 64;	// a tail of 127 bytes holds fewer

char tail[128];
char *args[MAXARGS + 1];
char name[] = "drvmov";

bool Blank(char c)
{
	return c == ' ' || c == '\t';
}

} // namespace

void Start()
{
	// The prefix lies below the program, at the start of its segment.
	unsigned len = *reinterpret_cast<const volatile unsigned char *>(TAILLENGTH);
	auto text = reinterpret_cast<const volatile char *>(TAIL);
	if (len > sizeof tail - 1)
		len = sizeof tail - 1;
	for (unsigned i = 0; i < len; i++)
		tail[i] = text[i];
	tail[len] = '\0';

	int argc = 0;
	args[argc++] = name;
	for (char *p = tail; *p && argc < MAXARGS;) {
		while (Blank(*p))
			*p++ = '\0';
		if (!*p || *p == '\r')
			break;
		args[argc++] = p;
		while (*p && !Blank(*p) && *p != '\r')
			p++;
		if (*p == '\r')
			*p = '\0';
	}
	args[argc] = nullptr;
	DosExit(main(argc, args));
}
