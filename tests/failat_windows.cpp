// The calls drvfault.exe fails: DRVMOV_FAILAT, in its environment, one
// number or two.

#include <stdlib.h>
#include <windows.h>

void FailAt(int *first, int *second)
{
	char value[32];
	DWORD n = GetEnvironmentVariableA("DRVMOV_FAILAT", value, sizeof value);
	*first = *second = 0;
	if (n == 0 || n >= sizeof value)
		return;
	char *end;
	*first = (int)strtol(value, &end, 10);
	*second = (int)strtol(end, nullptr, 10);
}
