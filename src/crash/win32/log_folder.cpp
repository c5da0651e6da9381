// Where the Windows reports go: the common documents folder, and creating the report directory, through
// shell32.dll loaded at run time.
#include "crash/win32/crash_win32.h"

namespace crash {

namespace {
using GetFolderFn = BOOL(WINAPI*)(HWND, LPSTR, int, BOOL);
using CreateDirectoryFn = int(WINAPI*)(HWND, LPCSTR, const SECURITY_ATTRIBUTES*);
constexpr int kCommonDocuments = 0x2E;
}  // namespace

std::string defaultLogFolder(const char* caller) {
  LibraryHandle shell;
  GetFolderFn getFolder = nullptr;
  if (!shell.load("shell32.dll", caller) || !shell.getProc(&getFolder, "SHGetSpecialFolderPathA", caller)) return "";
  char folder[MAX_PATH] = {};
  if (!getFolder(nullptr, folder, kCommonDocuments, TRUE)) return "";
  return std::string(folder) + "\\Brenmoor\\LogFiles";
}

bool createDirectory(const std::string& path, const char* caller) {
  LibraryHandle shell;
  CreateDirectoryFn create = nullptr;
  if (!shell.load("shell32.dll", caller) || !shell.getProc(&create, "SHCreateDirectoryExA", caller)) return false;
  const int rc = create(nullptr, path.c_str(), nullptr);
  return rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS;
}

}  // namespace crash
