// MS-DOS text framing over plain file descriptors.
//
// Files are opened in binary and the translation is done here, so that the
// bytes read and written are the same on every system: on reading, CR LF
// and a lone LF are one newline, a CR not followed by LF stays in the text,
// and the first Ctrl-Z ends the file; on writing, every newline leaves as
// CR LF.
#pragma once

#include <stddef.h>

constexpr unsigned char DOSEOF = 0x1a;	// Ctrl-Z
constexpr size_t DOSREADSIZE = 4096;
constexpr size_t DOSWRITESIZE = 2048;

struct DosReader {
	int fd;
	bool ended;	// end of file, or the first Ctrl-Z
	bool failed;	// a read error; text read before it stays valid
	bool nul;	// the line DosGets gave last holds a NUL byte
	size_t pos, len;
	size_t nulpos;	// the first NUL byte from pos on, or len
	unsigned char buf[DOSREADSIZE];
};

// Text waiting to be written, already in DOS framing.
struct DosWriter {
	size_t len = 0;
	bool overflow = false;
	char buf[DOSWRITESIZE];
};

void DosOpen(DosReader *r, int fd);

// Reads one line of at most size - 1 characters into line, stopping after
// the first newline and taking it along, and NUL-terminates it.  Returns
// the number of characters stored, which tells a NUL byte in the text from
// its end (r->nul says whether there is one); 0 at the end of the file or
// on an error (see r->failed).
size_t DosGets(DosReader *r, char *line, size_t size);

// Appends the len characters of text; on overflow nothing more is taken
// and w->overflow is set.
void DosPut(DosWriter *w, const char *text, size_t len);

// DosPut of text, then a line end.
void DosPutLine(DosWriter *w, const char *text, size_t len);
