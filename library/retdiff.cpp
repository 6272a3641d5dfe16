// RETDIFF.COM: what RETARGET.BAT asks of files and names, which DOS's batch
// language cannot do itself (and DOSBox has no FC to compare with):
//     RETDIFF /SAME a b       errorlevel 0 where a and b hold the same
//                             bytes, else 1
//     RETDIFF /START a b      errorlevel 0 where a's bytes are the start of
//                             b's (what a copy cut short leaves), else 1
//     RETDIFF /COPY a b       b made to hold a's bytes, written where b
//                             stands: errorlevel 0 once they are read back
//     RETDIFF old new label   the lines a run would change, for the preview
//     RETDIFF /CARD card bat  bat made a batch file that sets RETCARD to the
//                             card's name as typed in its own directory, where
//                             that is the current one, RETCTL to its control
//                             file's name, and, for a name with a %, RETODD
//                             to 1 and RETPCT to %
//     RETDIFF /GO dir bat     bat made one that makes dir (a whole path, from
//                             a drive's root, and its drive, or a directory
//                             below the current one) current
//     RETDIFF /BACK bat       bat made one that comes back to the current
//                             drive and directory
//     RETDIFF /IN dir         errorlevel 0 where dir, a whole path, is the
//                             current directory, else 1
//     RETDIFF /TALLY file     file made an empty tally of what became of
//                             each card
//     RETDIFF /ADD file X     X, a letter, added to the tally, where it is
//     RETDIFF /COUNT how file the tally's counts, for the run (how RUN:
//                             R rewritten, F failed, B done before), the
//                             preview (PREVIEW: R, F) or the undo (UNDO:
//                             P put back, A as they were, L left, N not put
//                             back), and the tally gone: errorlevel 1 where a
//                             card failed or was left, else 0
// Errorlevel 2 where a file cannot be read or written, or the command line
// is none of these: never 0.  It writes files itself, so that the batch
// file redirects no command: DOSBox's shell sends what follows a
// redirected command to the screen, whatever the batch file's own output
// was sent to.
// For the preview each text is taken as DOS reads it, up to its first
// Ctrl-Z, and compared line by line (a line ends at CR LF): each line that
// differs is shown as the old one after a - and the new one after a +,
// under the label, and nothing where the texts are the same.  A line of any
// length is compared and shown whole, read again from the file to be shown.

#include "int21.h"

#include <string.h>

namespace {

constexpr int SAME = 0, DIFFERENT = 1, FAILED = 2;
constexpr char CTRLZ = 0x1a;

// A name such as CON.CTL or PRN.CRD is a device's in DOS, whatever its
// extension: a file of the library is never read from the keyboard or
// written to the printer.
bool Device(int handle)
{
	int info = DosDeviceInfo(handle);
	return info < 0 || (info & DOSISDEVICE);
}

// What is written, to standard output or to a file the command names.
struct Writer {
	int handle = 1;
	char buf[256];
	unsigned len = 0;
	bool failed = false;

	bool Create(const char *path)
	{
		handle = DosCreate(path);
		return handle >= 0 && !Device(handle);
	}

	~Writer()
	{
		if (handle > 1)
			DosClose(handle);
	}

	void Flush()
	{
		if (len && DosWrite(handle, buf, len) != (int)len)
			failed = true;
		len = 0;
	}

	void Put(const char *text, unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			if (len == sizeof buf)
				Flush();
			buf[len++] = text[i];
		}
	}

	void Put(const char *text) { Put(text, strlen(text)); }

	// A % doubled, as a batch file reads it: a name stays a name.
	void PutForBatch(const char *text, unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			if (text[i] == '%')
				Put("%");
			Put(text + i, 1);
		}
	}

	// A file is committed before it is closed: a mark, a kept text or a
	// put-back is on the disk before the batch file goes on (a cache such
	// as SMARTDRV's would hold it).  A DOS before 3.3, which has no commit,
	// writes a file out when it is closed.
	int Close()
	{
		Flush();
		if (handle > 1) {
			int committed = DosCommit(handle);
			if (committed < 0 && committed != -DOSINVALIDFUNCTION)
				failed = true;
			if (DosClose(handle) < 0)
				failed = true;
		}
		handle = -1;
		return failed ? FAILED : SAME;
	}
};

// A file read forward a block at a time, that can go back to an offset.
struct Reader {
	int handle = -1;
	char buf[512];
	unsigned len = 0, at = 0;
	unsigned long start = 0;	// the file offset of buf[0]
	bool failed = false;

	bool Open(const char *path)
	{
		handle = DosOpenFile(path, 0);
		return handle >= 0 && !Device(handle);
	}

	~Reader()
	{
		if (handle >= 0)
			DosClose(handle);
	}

	unsigned long Offset() const { return start + at; }

	// The next byte, or -1 at the file's end (or when it cannot be read).
	int Next()
	{
		if (at == len) {
			start += len;
			at = 0;
			int n = DosRead(handle, buf, sizeof buf);
			if (n < 0)
				failed = true;
			len = n > 0 ? (unsigned)n : 0;
			if (len == 0)
				return -1;
		}
		return (unsigned char)buf[at++];
	}

	void SeekTo(unsigned long offset)
	{
		if (DosSeek(handle, offset, 0) < 0)
			failed = true;
		start = offset;
		len = at = 0;
	}
};

int Compare(const char *a, const char *b, bool prefix)
{
	Reader ra, rb;
	if (!ra.Open(a) || !rb.Open(b))
		return FAILED;
	for (;;) {
		int x = ra.Next(), y = rb.Next();
		if (ra.failed || rb.failed)
			return FAILED;
		if (x < 0 && (y < 0 || prefix))
			return SAME;
		if (x != y)
			return DIFFERENT;
	}
}

// DOS refuses to write a read-only file; DOSBox's own drives cut one to
// nothing when it is made anew, so the attribute is asked first.
int Copy(const char *from, const char *to)
{
	int attributes = DosGetAttributes(to);
	if (attributes >= 0 && (attributes & DOSREADONLY))
		return FAILED;
	{
		Reader r;
		Writer w;
		if (!r.Open(from) || !w.Create(to))
			return FAILED;
		for (int c; (c = r.Next()) >= 0;) {
			char byte = (char)c;
			w.Put(&byte, 1);
		}
		if (r.failed || w.Close() != SAME)
			return FAILED;
	}
	// What DOS says it wrote is not taken for what the file holds.
	return Compare(from, to, false) == SAME ? SAME : FAILED;
}

// A text's next byte as DOS reads the text: -1 from its first Ctrl-Z on.
int TextByte(Reader &r)
{
	int c = r.Next();
	return c == CTRLZ ? -1 : c;
}

// One line of a text: where it begins, where it ends before its CR LF, and
// where the next begins.
struct Line {
	bool exists;
	unsigned long begins, ends, next;
};

// The line from r's offset, r left where the next begins.  A CR is part of
// the line unless an LF follows it; a text that ends with CR LF has no empty
// line after it.
Line ReadLine(Reader &r)
{
	Line line{false, r.Offset(), 0, 0};
	bool cr = false;
	for (;;) {
		unsigned long at = r.Offset();
		int c = TextByte(r);
		if (c < 0) {
			line.ends = at;
			r.SeekTo(at);
			break;
		}
		line.exists = true;
		if (cr && c == '\n') {
			line.ends = at - 1;
			break;
		}
		cr = c == '\r';
	}
	line.next = r.Offset();
	return line;
}

bool SameText(Reader &a, const Line &la, Reader &b, const Line &lb)
{
	if (la.ends - la.begins != lb.ends - lb.begins)
		return false;
	a.SeekTo(la.begins);
	b.SeekTo(lb.begins);
	for (unsigned long n = la.ends - la.begins; n; n--)
		if (a.Next() != b.Next())
			return false;
	return true;
}

void Show(Writer &out, char mark, Reader &r, const Line &line)
{
	out.Put(&mark, 1);
	r.SeekTo(line.begins);
	for (unsigned long n = line.ends - line.begins; n; n--) {
		char c = (char)r.Next();
		out.Put(&c, 1);
	}
	out.Put("\r\n");
}

int Diff(const char *was, const char *now, const char *label)
{
	Reader a, b;
	if (!a.Open(was) || !b.Open(now))
		return FAILED;
	Writer out;
	bool shown = false;
	for (;;) {
		Line la = ReadLine(a), lb = ReadLine(b);
		if (!la.exists && !lb.exists)
			break;
		if (!la.exists || !lb.exists || !SameText(a, la, b, lb)) {
			if (!shown) {
				out.Put("--- "), out.Put(label), out.Put("\r\n");
				out.Put("+++ "), out.Put(label), out.Put("\r\n");
				shown = true;
			}
			if (la.exists)
				Show(out, '-', a, la);
			if (lb.exists)
				Show(out, '+', b, lb);
		}
		a.SeekTo(la.next);
		b.SeekTo(lb.next);
		if (a.failed || b.failed)
			break;
	}
	int status = out.Close();
	return a.failed || b.failed ? FAILED : status;
}

bool Whole(const char *dir)
{
	return dir[0] && dir[1] == ':' && dir[2] == '\\';
}

// The current drive and directory, as X:\PATH.
bool Here(char *here)
{
	here[0] = (char)('A' + DosCurrentDrive());
	here[1] = ':';
	here[2] = '\\';
	return DosCurrentDirectory(here + 3) >= 0;
}

char Folded(char c)
{
	return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

// Whether the first len bytes of dir, a whole path, name the current
// directory.
bool IsHere(const char *dir, unsigned len)
{
	char here[68];
	if (!Whole(dir) || !Here(here))
		return false;
	if (len > 3 && dir[len - 1] == '\\')
		len--;
	if (len != strlen(here))
		return false;
	for (unsigned i = 0; i < len; i++)
		if (Folded(dir[i]) != Folded(here[i]))
			return false;
	return true;
}

// The card's name loses its directory where that is the current one: a
// for of some shells gives each name found with its whole path, which
// drvmov would write into the ROM line.  Its control file's name is the
// name without what follows the first dot of its last component (past a
// drive and either slash), as drvmov makes it.
int CardNames(const char *card, const char *bat)
{
	const char *last = card;
	if (card[0] && card[1] == ':')
		last = card + 2;
	for (const char *p = last; *p; p++)
		if (*p == '/' || *p == '\\')
			last = p + 1;
	const char *name = card;
	if (last > card && IsHere(card, (unsigned)(last - card)))
		name = last;
	const char *dot = strchr(last, '.');
	unsigned len = dot ? (unsigned)(dot - name) : strlen(name);
	Writer out;
	if (!out.Create(bat))
		return FAILED;
	out.Put("set RETCARD=");
	out.PutForBatch(name, strlen(name));
	out.Put("\r\nset RETCTL=");
	out.PutForBatch(name, len);
	out.Put(".CTL\r\n");
	// A shell whose set reads its value's % again (DOSBox 0.74's) has lost
	// it from both names: RETPCT comes out empty there, and the batch file
	// leaves the card.
	if (strchr(name, '%'))
		out.Put("set RETODD=1\r\nset RETPCT=%%\r\n");
	return out.Close();
}

// The lines that make dir current: a whole path, and its drive, or one
// below the current directory.
int Enter(const char *dir, const char *bat)
{
	Writer out;
	if ((!Whole(dir) && (dir[0] == '\\' || (dir[0] && dir[1] == ':'))) || !out.Create(bat))
		return FAILED;
	if (Whole(dir)) {
		out.PutForBatch(dir, 2);
		out.Put("\r\n");
	}
	out.Put("cd ");
	out.PutForBatch(dir, strlen(dir));
	out.Put("\r\n");
	return out.Close();
}

int ComeBack(const char *bat)
{
	char here[68];
	return Here(here) ? Enter(here, bat) : FAILED;
}

bool Is(const char *arg, const char *word)
{
	return strlen(arg) == strlen(word) && memcmp(arg, word, strlen(word)) == 0;
}

int Tally(const char *file)
{
	Writer out;
	return out.Create(file) ? out.Close() : FAILED;
}

// One card's outcome, a letter on a line, added at the tally's end.
int Add(const char *file, const char *letter)
{
	Writer out;
	out.handle = DosOpenFile(file, 2);
	if (out.handle < 0 || DosSeek(out.handle, 0, 2) < 0 || strlen(letter) != 1)
		return FAILED;
	out.Put(letter), out.Put("\r\n");
	return out.Close();
}

void PutCount(Writer &out, unsigned long n, const char *what, bool first = false)
{
	char digits[12];
	unsigned len = 0;
	do
		digits[sizeof digits - ++len] = (char)('0' + n % 10);
	while (n /= 10);
	if (!first)
		out.Put(", ");
	out.Put(digits + sizeof digits - len, len);
	out.Put(what);
}

int Count(const char *how, const char *file)
{
	unsigned long n[26] = {};
	{
		Reader r;
		if (!r.Open(file))
			return FAILED;
		for (int c; (c = r.Next()) >= 0;)
			if (c >= 'A' && c <= 'Z')
				n[c - 'A']++;
		if (r.failed)
			return FAILED;
	}
	DosDelete(file);
	auto of = [&](char letter) { return n[letter - 'A']; };
	Writer out;
	bool failed;
	if (Is(how, "UNDO")) {
		PutCount(out, of('P'), " put back", true);
		PutCount(out, of('A'), " as they were");
		PutCount(out, of('L'), " left as they are");
		if (of('N'))
			PutCount(out, of('N'), " not put back");
		failed = of('L') || of('N');
	} else if (Is(how, "PREVIEW")) {
		PutCount(out, of('R'), " would be rewritten", true);
		PutCount(out, of('F'), " would fail");
		failed = of('F');
	} else {
		PutCount(out, of('R'), " rewritten", true);
		PutCount(out, of('F'), " failed");
		if (of('B'))
			PutCount(out, of('B'), " done before");
		failed = of('F');
	}
	out.Put("\r\n");
	out.Close();
	return failed ? DIFFERENT : SAME;
}

int Usage()
{
	Writer out;
	out.Put("usage: RETDIFF /SAME a b, RETDIFF /START a b, RETDIFF /COPY a b,\r\n"
		"       RETDIFF old new label, RETDIFF /CARD card bat, RETDIFF /GO dir bat,\r\n"
		"       RETDIFF /BACK bat, RETDIFF /IN dir, RETDIFF /TALLY file,\r\n"
		"       RETDIFF /ADD file X, RETDIFF /COUNT RUN|PREVIEW|UNDO file\r\n");
	out.Close();
	return FAILED;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc == 4 && Is(argv[1], "/SAME"))
		return Compare(argv[2], argv[3], false);
	if (argc == 4 && Is(argv[1], "/START"))
		return Compare(argv[2], argv[3], true);
	if (argc == 4 && Is(argv[1], "/COPY"))
		return Copy(argv[2], argv[3]);
	if (argc == 4 && Is(argv[1], "/CARD"))
		return CardNames(argv[2], argv[3]);
	if (argc == 4 && Is(argv[1], "/GO"))
		return Enter(argv[2], argv[3]);
	if (argc == 3 && Is(argv[1], "/BACK"))
		return ComeBack(argv[2]);
	if (argc == 3 && Is(argv[1], "/IN"))
		return !Whole(argv[2]) ? FAILED : IsHere(argv[2], strlen(argv[2])) ? SAME : DIFFERENT;
	if (argc == 3 && Is(argv[1], "/TALLY"))
		return Tally(argv[2]);
	if (argc == 4 && Is(argv[1], "/ADD"))
		return Add(argv[2], argv[3]);
	if (argc == 4 && Is(argv[1], "/COUNT") &&
	    (Is(argv[2], "RUN") || Is(argv[2], "PREVIEW") || Is(argv[2], "UNDO")))
		return Count(argv[2], argv[3]);
	if (argc == 4 && argv[1][0] != '/')
		return Diff(argv[1], argv[2], argv[3]);
	return Usage();
}
