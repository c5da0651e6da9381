// The legacy print functions take formats written for the Windows run-time, whose integer size prefixes I64,
// I32 and I (pointer-sized) the C library of other platforms reads as something else. They are rewritten to the
// standard ll, nothing and z before formatting, on every platform, so that one call gives the same bytes
// everywhere.
#pragma once

#include <string>

namespace DBG::debugprint {

// format with each I64, I32 or I that stands as the size prefix of a conversion replaced; all else unchanged.
std::string standardFormat(const char* format);

}  // namespace DBG::debugprint
