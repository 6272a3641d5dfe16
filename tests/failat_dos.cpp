// The call DRVFAIL.COM fails: the number in \FAILAT.TXT on the current
// drive, as a batch file's ECHO writes it there.

#include "int21.h"

int FailAt()
{
	int handle = DosOpenFile("\\FAILAT.TXT", 0);
	if (handle < 0)
		return 0;
	char text[8];
	int n = DosRead(handle, text, sizeof text);
	DosClose(handle);
	int at = 0;
	for (int i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++)
		at = at * 10 + (text[i] - '0');
	return at;
}
