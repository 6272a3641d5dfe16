// The few functions of the C library that the program calls, and the four
// the compiler may call for it (memcpy, memmove, memset, memcmp), in their
// plainest form: the program copies and searches a few hundred bytes a run.

typedef unsigned int size_t;
typedef __builtin_va_list va_list;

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

// Only what the program formats: %d.
int snprintf(char *dst, size_t size, const char *format, ...)
{
	va_list ap;
	__builtin_va_start(ap, format);
	size_t n = 0;
	auto put = [&](char c) {
		if (n + 1 < size)
			dst[n] = c;
		n++;
	};
	for (const char *f = format; *f; f++) {
		if (*f != '%' || f[1] != 'd') {
			put(*f);
			continue;
		}
		f++;
		int v = __builtin_va_arg(ap, int);
		unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
		char digits[12];
		int k = 0;
		do
			digits[k++] = (char)('0' + u % 10);
		while (u /= 10);
		if (v < 0)
			put('-');
		while (k)
			put(digits[--k]);
	}
	if (size)
		dst[n < size ? n : size - 1] = '\0';
	__builtin_va_end(ap);
	return (int)n;
}

} // extern "C"
