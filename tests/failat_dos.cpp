// The calls DRVFAULT.COM fails: the numbers in \FAILAT.TXT on the current
// drive, one or two, as a batch file's ECHO writes them there.

#include "int21.h"

void FailAt(int *first, int *second)
{
	*first = *second = 0;
	int handle = DosOpenFile("\\FAILAT.TXT", 0);
	if (handle < 0)
		return;
	char text[16];
	int n = DosRead(handle, text, sizeof text);
	DosClose(handle);
	int *at = first;
	for (int i = 0; i < n && at; i++) {
		if (text[i] >= '0' && text[i] <= '9')
			*at = *at * 10 + (text[i] - '0');
		else if (text[i] == ' ' && *at)
			at = at == first ? second : nullptr;
		else if (text[i] != ' ')
			break;
	}
}
