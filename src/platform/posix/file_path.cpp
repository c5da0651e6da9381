/*
 * Converts file paths between wide strings and std::filesystem::path, stopping at the first NUL.
 */
#include "platform/file_path.h"

#include "cipc/trace.h"

namespace platform {

std::filesystem::path file_path(const std::wstring& path) { return DBG::narrowText(path.c_str()); }

std::wstring wide_file_path(const std::filesystem::path& path) { return DBG::widenText(path.c_str()); }

}  // namespace platform
