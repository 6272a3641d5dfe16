// The only case folding the program knows: ASCII A-Z onto a-z, whatever
// the locale says about other bytes.
#pragma once

inline unsigned char FoldCase(unsigned char c)
{
	return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

inline bool StartsWithFolded(const char *text, const char *prefix)
{
	for (; *prefix; text++, prefix++)
		if (*text != *prefix &&
		    FoldCase((unsigned char)*text) != FoldCase((unsigned char)*prefix))
			return false;
	return true;
}
