#include "dostext.h"

#include "files.h"

#include <string.h>

void DosOpen(DosReader *r, int fd)
{
	r->fd = fd;
	r->ended = false;
	r->failed = false;
	r->nul = false;
	r->pos = r->len = r->nulpos = 0;
}

// A buffer is searched for NUL bytes once, not each line on its own.
static void FindNul(DosReader *r)
{
	auto nul = static_cast<unsigned char *>(memchr(r->buf + r->pos, '\0', r->len - r->pos));
	r->nulpos = nul ? (size_t)(nul - r->buf) : r->len;
}

// Makes sure an unread byte is waiting in the buffer; false at the end of
// the file or on an error.
static bool Fill(DosReader *r)
{
	if (r->pos < r->len)
		return true;
	if (r->ended || r->failed)
		return false;
	long n = ReadUpTo(r->fd, r->buf, sizeof r->buf);
	if (n <= 0) {
		if (n < 0)
			r->failed = true;
		else
			r->ended = true;
		return false;
	}
	r->pos = 0;
	r->len = (size_t)n;
	// Whatever follows the first Ctrl-Z is not part of the file.
	if (auto eof = static_cast<unsigned char *>(memchr(r->buf, DOSEOF, r->len))) {
		r->len = (size_t)(eof - r->buf);
		r->ended = true;
	}
	FindNul(r);
	return r->pos < r->len;
}

// A line is copied a buffer's stretch at a time, up to its LF or the
// caller's limit, and a CR LF it ends with becomes one newline.
size_t DosGets(DosReader *r, char *line, size_t size)
{
	if (size == 0)
		return 0;
	size_t n = 0;
	r->nul = false;
	while (n + 1 < size && Fill(r)) {
		const unsigned char *start = r->buf + r->pos;
		size_t room = size - 1 - n, avail = r->len - r->pos;
		size_t span = avail < room ? avail : room;
		auto lf = static_cast<const unsigned char *>(memchr(start, '\n', span));
		if (lf)
			span = (size_t)(lf - start) + 1;
		memcpy(line + n, start, span);
		n += span;
		r->pos += span;
		if (r->nulpos < r->pos) {
			r->nul = true;
			FindNul(r);
		}
		if (lf) {
			if (n >= 2 && line[n - 2] == '\r')
				line[--n - 1] = '\n';
			break;
		}
	}
	// A CR in the last place the caller has room for still takes the LF
	// after it along.
	if (n > 0 && line[n - 1] == '\r' && Fill(r) && r->buf[r->pos] == '\n') {
		r->pos++;
		line[n - 1] = '\n';
	}
	line[n] = '\0';
	return n;
}

static void PutLineEnd(DosWriter *w)
{
	if (sizeof w->buf - w->len < 2) {
		w->overflow = true;
		return;
	}
	w->buf[w->len++] = '\r';
	w->buf[w->len++] = '\n';
}

void DosPut(DosWriter *w, const char *text, size_t len)
{
	while (len > 0 && !w->overflow) {
		auto lf = static_cast<const char *>(memchr(text, '\n', len));
		size_t piece = lf ? (size_t)(lf - text) : len;
		// A piece is taken whole, line end and all, or not at all.
		if (piece + (lf ? 2 : 0) > sizeof w->buf - w->len) {
			w->overflow = true;
			return;
		}
		memcpy(w->buf + w->len, text, piece);
		w->len += piece;
		if (lf) {
			PutLineEnd(w);
			piece++;
		}
		text += piece;
		len -= piece;
	}
}

void DosPutLine(DosWriter *w, const char *text, size_t len)
{
	DosPut(w, text, len);
	if (!w->overflow)
		PutLineEnd(w);
}
