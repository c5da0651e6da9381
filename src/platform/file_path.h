// Wide file names as the system names its files. Windows names files in wide text already. Posix names them
// in bytes: a wide name there was widened from narrow bytes through the current C locale (the trace's
// conversion), so it goes back to bytes the same way, and a character that locale cannot convert becomes
// one '?'. std::filesystem's own conversion uses the C++ global locale instead and throws on such a
// character, which would let a non-ASCII trace name escape from the trace configuration as an exception.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path file_path(const std::wstring& path);

// A path the system gave, as wide text, converted the same way back.
std::wstring wide_file_path(const std::filesystem::path& path);

}  // namespace platform
