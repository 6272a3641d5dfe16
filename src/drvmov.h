// The command, as each system's entry point hands it its arguments.
#pragma once

#include <stddef.h>

// Runs the command on argv, as main's are, and gives the exit status.
int Drvmov(int argc, char *argv[]);

// The usage line; its exit status.
int Usage();

// Writes the texts, one after the other, to standard output, each line end
// as MESSAGELINEEND.
void Say(const char *a, const char *b = "", const char *c = "", const char *d = "");

// A line end in a message as the system's text-mode output writes it, and
// as batch files that capture the output expect: CR LF on DOS and Windows.
// Each entry point defines it.
extern const char MESSAGELINEEND[];

// Writes len bytes of a message, in the code page control files are
// written in, to standard output as the system's console shows text.  Each
// entry point defines it.
void WriteMessage(const char *text, size_t len);
