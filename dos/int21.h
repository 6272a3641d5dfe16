// The DOS calls the program makes, each a function of int 21h.  Handles
// and counts are DOS's own; a result below 0 is DOS's error code, negated.
#pragma once

int DosOpenFile(const char *path, int mode);	// 3Dh: 0 to read, 2 to read and write
int DosCreateNew(const char *path);	// 5Bh: fails on an existing name
int DosRead(int handle, void *buf, unsigned count);	// 3Fh
int DosWrite(int handle, const void *buf, unsigned count);	// 40h
int DosClose(int handle);	// 3Eh
int DosCommit(int handle);	// 68h: the file's buffers onto the disk
int DosDelete(const char *path);	// 41h
int DosRename(const char *from, const char *to);	// 56h: fails on an existing name
int DosGetAttributes(const char *path);	// 4300h
int DosDeviceInfo(int handle);	// 4400h
[[noreturn]] void DosExit(int status);	// 4Ch

constexpr int DOSREADONLY = 0x01;	// attribute
constexpr int DOSISDEVICE = 0x80;	// device information
constexpr int DOSINVALIDFUNCTION = 1;	// error: a call this DOS lacks
constexpr int DOSFILEEXISTS = 80;	// error
