// The figures the tests make, such as "Replace: 20 failures injected":
// printed, and where the build names a file for them (DRVMOV_FIGURES), added
// there, a line each, for the check that docs/reliability.md gives the
// figures the run made (tests/figures.cmake).
#pragma once

#include <string>

void Figure(const std::string &line);
