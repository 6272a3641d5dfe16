// The command, as each system's entry point hands it its arguments.
#pragma once

// Runs the command on argv, as main's are, and gives the exit status.
int Drvmov(int argc, char *argv[]);

// The usage line; its exit status.
int Usage();

// Writes the texts, one after the other, to standard output.
void Say(const char *a, const char *b = "", const char *c = "", const char *d = "");
