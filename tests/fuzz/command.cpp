// The command itself, with its main renamed so the fuzzer can call it.
#define main DrvmovMain
#include "drvmov.cpp"
