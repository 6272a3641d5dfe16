// int 21h, as clang's 16-bit mode can call it: every segment register of a
// .COM program holds its one segment, so a pointer's low 16 bits are its
// offset there.

#include "int21.h"

namespace {

struct Regs {
	unsigned short ax, bx = 0, cx = 0, dx = 0, di = 0;
	bool carry = false;
};

// True when DOS reports success; else ax holds its error code.
bool Int21(Regs *r)
{
	asm volatile("int $0x21"
		     : "+a"(r->ax), "+b"(r->bx), "+c"(r->cx), "+d"(r->dx), "=@ccc"(r->carry)
		     : "D"(r->di)
		     : "memory");
	return !r->carry;
}

unsigned short Offset(const void *p)
{
	return (unsigned short)(unsigned long)p;
}

int Result(const Regs &r, bool ok, int value)
{
	return ok ? value : -(int)r.ax;
}

} // namespace

int DosOpenFile(const char *path, int mode)
{
	Regs r{(unsigned short)(0x3d00 | mode)};
	r.dx = Offset(path);
	bool ok = Int21(&r);
	return Result(r, ok, r.ax);
}

int DosCreateNew(const char *path)
{
	Regs r{0x5b00};
	r.dx = Offset(path);
	bool ok = Int21(&r);
	return Result(r, ok, r.ax);
}

int DosRead(int handle, void *buf, unsigned count)
{
	Regs r{0x3f00, (unsigned short)handle, (unsigned short)count, Offset(buf)};
	bool ok = Int21(&r);
	return Result(r, ok, r.ax);
}

int DosWrite(int handle, const void *buf, unsigned count)
{
	Regs r{0x4000, (unsigned short)handle, (unsigned short)count, Offset(buf)};
	bool ok = Int21(&r);
	return Result(r, ok, r.ax);
}

int DosClose(int handle)
{
	Regs r{0x3e00, (unsigned short)handle};
	bool ok = Int21(&r);
	return Result(r, ok, 0);
}

int DosCommit(int handle)
{
	Regs r{0x6800, (unsigned short)handle};
	bool ok = Int21(&r);
	return Result(r, ok, 0);
}

int DosDelete(const char *path)
{
	Regs r{0x4100};
	r.dx = Offset(path);
	bool ok = Int21(&r);
	return Result(r, ok, 0);
}

int DosRename(const char *from, const char *to)
{
	Regs r{0x5600};
	r.dx = Offset(from);
	r.di = Offset(to);
	bool ok = Int21(&r);
	return Result(r, ok, 0);
}

int DosGetAttributes(const char *path)
{
	Regs r{0x4300};
	r.dx = Offset(path);
	bool ok = Int21(&r);
	return Result(r, ok, r.cx);
}

int DosSetAttributes(const char *path, int attributes)
{
	Regs r{0x4301, 0, (unsigned short)attributes};
	r.dx = Offset(path);
	bool ok = Int21(&r);
	return Result(r, ok, 0);
}

int DosStampNow(int handle)
{
	Regs date{0x2a00}, time{0x2c00};
	Int21(&date);
	Int21(&time);
	unsigned year = date.cx < 1980 ? 0 : date.cx - 1980u;
	Regs r{0x5701, (unsigned short)handle};
	r.cx = (unsigned short)(time.cx >> 8 << 11 | (time.cx & 0xff) << 5 | time.dx >> 9);
	r.dx = (unsigned short)(year << 9 | (unsigned)(date.dx >> 8) << 5 | (date.dx & 0xff));
	bool ok = Int21(&r);
	return Result(r, ok, 0);
}

bool DosFreeSpace(int drive, unsigned long *free, unsigned long *cluster)
{
	Regs r{0x3600};
	r.dx = (unsigned short)drive;
	Int21(&r);
	if (r.ax == 0xffff)
		return false;
	*cluster = (unsigned long)r.ax * r.cx;
	*free = *cluster * r.bx;
	return true;
}

int DosDeviceInfo(int handle)
{
	Regs r{0x4400, (unsigned short)handle};
	bool ok = Int21(&r);
	return Result(r, ok, r.dx);
}

void DosExit(int status)
{
	Regs r{(unsigned short)(0x4c00 | (status & 0xff))};
	Int21(&r);
	__builtin_unreachable();
}
