// The few functions of the C library that the program calls, and the four
// the compiler may call for it (memcpy, memmove, memset, memcmp), in their
// plainest form: the program copies and searches a few hundred bytes a run.

typedef unsigned int size_t;

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
	char *d = static_cast<char *>(dst);
	const char *s = static_cast<const char *>(src);
	while (n--)
		*d++ = *s++;
	return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
	char *d = static_cast<char *>(dst);
	const char *s = static_cast<const char *>(src);
	if (d < s)
		return memcpy(dst, src, n);
	while (n--)
		d[n] = s[n];
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	char *d = static_cast<char *>(dst);
	while (n--)
		*d++ = (char)c;
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(a);
	const unsigned char *q = static_cast<const unsigned char *>(b);
	for (; n--; p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(s);
	for (; n--; p++)
		if (*p == (unsigned char)c)
			return const_cast<unsigned char *>(p);
	return nullptr;
}

size_t strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

char *strcpy(char *dst, const char *src)
{
	memcpy(dst, src, strlen(src) + 1);
	return dst;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		if (*s == (char)c)
			return const_cast<char *>(s);
		if (!*s)
			return nullptr;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	for (;; s++) {
		if (*s == (char)c)
			last = s;
		if (!*s)
			return const_cast<char *>(last);
	}
}

char *strpbrk(const char *s, const char *accept)
{
	for (; *s; s++)
		if (strchr(accept, *s))
			return const_cast<char *>(s);
	return nullptr;
}

} // extern "C"
