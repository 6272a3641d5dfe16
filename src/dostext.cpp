#include "dostext.h"

#include <errno.h>
#include <unistd.h>

void DosOpen(DosReader *r, int fd)
{
	r->fd = fd;
	r->ended = false;
	r->failed = false;
	r->pos = r->len = 0;
}

// The next raw byte, not consumed; -1 at the end or on an error.
static int Peek(DosReader *r)
{
	if (r->pos == r->len) {
		if (r->ended || r->failed)
			return -1;
		ssize_t n = TEMP_FAILURE_RETRY(read(r->fd, r->buf, sizeof r->buf));
		if (n <= 0) {
			if (n < 0)
				r->failed = true;
			else
				r->ended = true;
			return -1;
		}
		r->pos = 0;
		r->len = (size_t)n;
	}
	if (r->buf[r->pos] == DOSEOF) {
		// Whatever follows the Ctrl-Z is not part of the file.
		r->ended = true;
		r->pos = r->len = 0;
		return -1;
	}
	return r->buf[r->pos];
}

static int Next(DosReader *r)
{
	int c = Peek(r);
	if (c < 0)
		return -1;
	r->pos++;
	if (c == '\r' && Peek(r) == '\n') {
		r->pos++;
		return '\n';
	}
	return c;
}

size_t DosGets(DosReader *r, char *line, size_t size)
{
	size_t n = 0;
	while (n + 1 < size) {
		int c = Next(r);
		if (c < 0)
			break;
		line[n++] = (char)c;
		if (c == '\n')
			break;
	}
	if (size > 0)
		line[n] = '\0';
	return n;
}

void DosPuts(DosWriter *w, const char *text)
{
	for (; *text && !w->overflow; text++) {
		size_t need = *text == '\n' ? 2 : 1;
		if (w->len + need > sizeof w->buf) {
			w->overflow = true;
			break;
		}
		if (*text == '\n')
			w->buf[w->len++] = '\r';
		w->buf[w->len++] = *text;
	}
}

bool WriteAll(int fd, const void *data, size_t len)
{
	const char *p = static_cast<const char *>(data);
	while (len > 0) {
		ssize_t n = TEMP_FAILURE_RETRY(write(fd, p, len));
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}
