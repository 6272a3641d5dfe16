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

int DosCreateNew(const char *path, int attributes)
{
	Regs r{0x5b00, 0, (unsigned short)attributes};
	r.dx = Offset(path);
	bool ok = Int21(&r);
	return Result(r, ok, r.ax);
}

int DosCreate(const char *path)
{
	Regs r{0x3c00};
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

long DosSeek(int handle, unsigned long offset, int whence)
{
	Regs r{(unsigned short)(0x4200 | whence), (unsigned short)handle,
	    (unsigned short)(offset >> 16), (unsigned short)offset};
	bool ok = Int21(&r);
	return ok ? (long)((unsigned long)r.dx << 16 | r.ax) : -(long)r.ax;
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

int DosGetAttributes(const char *path)
{
	Regs r{0x4300};
	r.dx = Offset(path);
	bool ok = Int21(&r);
	return Result(r, ok, r.cx);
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

int DosCurrentDrive()
{
	Regs r{0x1900};
	Int21(&r);
	return r.ax & 0xff;
}

// The one call that takes its buffer in SI, which no other needs.
int DosCurrentDirectory(char *path)
{
	unsigned short ax = 0x4700;
	bool carry;
	asm volatile("int $0x21"
		     : "+a"(ax), "=@ccc"(carry)
		     : "d"(0), "S"(Offset(path))
		     : "memory");
	return carry ? -(int)ax : 0;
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
