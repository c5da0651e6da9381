// What the crash report tests expect that differs between Windows and Linux.
#pragma once

#include <string>
#include <vector>

namespace crash_test {

// The crash child's module name as the report shows it.
std::string childModuleName();

// Whether this build's crashing children can run (sanitizer builds replace the fault handling).
bool crashChildrenSupported();

// The crash child's modes that clobber a register the unwinder reads through before they fail.
std::vector<std::string> clobberedModes();

// A crash child's mode whose report takes a while between the first line of its entry and its walk.
std::string slowReportMode();

}  // namespace crash_test
