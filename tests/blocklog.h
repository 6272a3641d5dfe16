// The log blocklog writes and blocklog_test reads.
#pragma once

#include <stdint.h>

constexpr char kWrite = 'W', kFlush = 'F', kMark = 'M';

// One record's head; its length in bytes follow it.
struct Record {
	char kind;
	char unused[7];
	uint64_t offset;	// a write's, on the disk
	uint64_t length;
};
