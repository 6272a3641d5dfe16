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
int DosSetAttributes(const char *path, int attributes);	// 4301h
int DosDeviceInfo(int handle);	// 4400h
int DosStampNow(int handle);	// 5701h, with the date and time of 2Ah and 2Ch
// 36h: the free bytes of drive (0 the current one, 1 A:) and the size of a
// cluster, by which files take room; false for no such drive.
bool DosFreeSpace(int drive, unsigned long *free, unsigned long *cluster);
[[noreturn]] void DosExit(int status);	// 4Ch

constexpr int DOSREADONLY = 0x01;	// attributes
constexpr int DOSHIDDEN = 0x02;
constexpr int DOSSYSTEM = 0x04;
constexpr int DOSARCHIVE = 0x20;
constexpr int DOSISDEVICE = 0x80;	// device information
constexpr int DOSINVALIDFUNCTION = 1;	// error: a call this DOS lacks
