// How the legacy print functions cut a text into pipe messages; pure, so the rules are tested from tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DBG::debugprint {

// DebugPrint: each piece runs up to and including the first CR or LF; a run of more than 250 characters
// without a break goes as 250 characters and then a piece of a single line feed. An empty text is one empty
// piece.
std::vector<std::string> plainPieces(const std::string& text);

// DebugPrintC: each piece runs up to and including the first CR or LF, or up to the text's terminating zero
// byte (which then belongs to the piece); a run of 120 characters or more goes as 120 characters.
std::vector<std::string> levelPieces(const std::string& text);

// The header of every DebugPrintC message: "<time>\t[<pid>] <module, right-aligned in 45>::<file tail>::
// <line>(<line in 4>), <level text>".
std::string levelHeader(uint64_t time, uint32_t pid, int level, const char* name, const char* file, int line);

}  // namespace DBG::debugprint
