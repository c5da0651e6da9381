/*
 * Paths are natively wide on Windows, so both conversions keep the text unchanged.
 */
#include "platform/file_path.h"

namespace platform {

std::filesystem::path file_path(const std::wstring& path) { return path; }

std::wstring wide_file_path(const std::filesystem::path& path) { return path.wstring(); }

}  // namespace platform
