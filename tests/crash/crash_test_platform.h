// What the crash report tests expect that differs between Windows and Linux.
#pragma once

#include <string>

namespace crash_test {

// The crash child's module name as the report shows it.
std::string childModuleName();

// Whether this build's crashing children can run (sanitizer builds replace the fault handling).
bool crashChildrenSupported();

}  // namespace crash_test
