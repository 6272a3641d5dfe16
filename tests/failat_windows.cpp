// The call drvfailat.exe fails: DRVMOV_FAILAT, in its environment.

#include <stdlib.h>
#include <windows.h>

int FailAt()
{
	char value[16];
	DWORD n = GetEnvironmentVariableA("DRVMOV_FAILAT", value, sizeof value);
	return n > 0 && n < sizeof value ? atoi(value) : 0;
}
