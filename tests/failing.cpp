// A test build of the program whose file layer fails one call, or two: the
// n-th call of the primitives the store and the write-back are made of, n
// as FailAt() tells it (each system's test build has its own way), as
// SQLite's tests fail the n-th I/O; and a later one, so that a failure
// strikes while the program handles the first.  The layer itself is compiled with its
// primitives under other names (Real...): every call comes here first, is
// counted, and at the n-th returns what a failure of that call returns,
// doing nothing; every other goes on to the layer.

#include "files.h"

// The calls to fail, counted from 1; 0 for none.
void FailAt(int *first, int *second);

static int calls, failat = -1, alsoat;

static bool Fails()
{
	if (failat < 0)
		FailAt(&failat, &alsoat);
	++calls;
	return calls == failat || calls == alsoat;
}

#define PRIMITIVE(result, name, parameters, arguments, failure) \
	result Real##name parameters; \
	result name parameters \
	{ \
		return Fails() ? failure : Real##name arguments; \
	}
#define STEADY(result, name, parameters)
#include "primitives.h"
