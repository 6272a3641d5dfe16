// The DOS calls the program makes, each a function of int 21h.  Handles
// and counts are DOS's own; a result below 0 is DOS's error code, negated.
#pragma once

int DosOpenFile(const char *path, int mode);	// 3Dh: 0 to read, 2 to read and write
int DosCreateNew(const char *path, int attributes);	// 5Bh: fails on an existing name
int DosCreate(const char *path);	// 3Ch: an existing file is cut to no bytes
int DosRead(int handle, void *buf, unsigned count);	// 3Fh
int DosWrite(int handle, const void *buf, unsigned count);	// 40h
int DosClose(int handle);	// 3Eh
// 42h: moves the file position to offset from the start (whence 0) or the
// end (2); the new position from the start.
long DosSeek(int handle, unsigned long offset, int whence);
int DosCommit(int handle);	// 68h: the file's buffers onto the disk
int DosDelete(const char *path);	// 41h
int DosGetAttributes(const char *path);	// 4300h
int DosDeviceInfo(int handle);	// 4400h
int DosCurrentDrive();	// 19h: 0 for A:
// 47h: the current directory of the current drive, without the drive and
// the first backslash, into path's 64 bytes.
int DosCurrentDirectory(char *path);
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
