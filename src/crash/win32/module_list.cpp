// The modules of this process, through the toolhelp snapshot or through psapi, both loaded at run time.
#include <windows.h>

#include <tlhelp32.h>
#include <psapi.h>

#include <vector>

#include "crash/crash_rules.h"
#include "crash/win32/crash_win32.h"

namespace MemLeakCheck {

namespace {

// A size in bytes, not a count of handles: EnumProcessModules takes the array's size in bytes, and
// the path buffer has the same length.
constexpr DWORD kBufferSize = 8096;
constexpr DWORD kMaxHandles = kBufferSize / sizeof(HMODULE);  // 1012 on 64-bit

}  // namespace

// Appends without clearing, and the result only tells whether the list holds anything at the end,
// so the caller passes an empty list. On false, loadModuleSymbols turns to listModulesPsapi.
bool listModulesToolhelp(DWORD processId, std::list<ModuleRecord>* list) {
  using Snapshot = HANDLE(WINAPI*)(DWORD, DWORD);
  using ModuleWalk = BOOL(WINAPI*)(HANDLE, MODULEENTRY32*);
  Snapshot snapshot = nullptr;
  ModuleWalk first = nullptr, next = nullptr;
  HMODULE library = nullptr;
  for (const char* name : {"kernel32.dll", "tlhelp32.dll"}) {
    library = LoadLibraryA(name);
    if (!library) continue;
    snapshot = reinterpret_cast<Snapshot>(reinterpret_cast<void*>(GetProcAddress(library, "CreateToolhelp32Snapshot")));
    first = reinterpret_cast<ModuleWalk>(reinterpret_cast<void*>(GetProcAddress(library, "Module32First")));
    next = reinterpret_cast<ModuleWalk>(reinterpret_cast<void*>(GetProcAddress(library, "Module32Next")));
    // All three functions must come from the same library; otherwise it is freed and the next name
    // is tried. The one kept stays loaded until the walk is over, because the pointers lead into
    // it.
    if (snapshot && first && next) break;
    FreeLibrary(library);
    library = nullptr;
  }
  if (!library) return false;

  HANDLE snap = snapshot(TH32CS_SNAPMODULE, processId);
  if (snap == INVALID_HANDLE_VALUE) {
    FreeLibrary(library);
    return false;
  }
  MODULEENTRY32 entry;
  // Module32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = first(snap, &entry); more; more = next(snap, &entry)) {
    ModuleRecord r;
    r.imagePath = entry.szExePath;
    r.moduleName = entry.szModule;
    r.loadAddress = reinterpret_cast<uint64_t>(entry.modBaseAddr);
    r.imageSize = entry.modBaseSize;
    list->push_back(r);
  }
  CloseHandle(snap);
  FreeLibrary(library);
  return !list->empty();
}

// Clears the list first, so every failure returns false with an empty list. The FILE receives only
// the two diagnostic lines, numbered with the current walk.
bool listModulesPsapi(FILE* out, std::list<ModuleRecord>* list, HANDLE process) {
  using Enum = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
  using FileName = DWORD(WINAPI*)(HANDLE, HMODULE, char*, DWORD);
  using Information = BOOL(WINAPI*)(HANDLE, HMODULE, MODULEINFO*, DWORD);
  list->clear();
  HMODULE library = LoadLibraryA("psapi.dll");
  if (!library) return false;
  auto enumModules = reinterpret_cast<Enum>(reinterpret_cast<void*>(GetProcAddress(library, "EnumProcessModules")));
  auto fileName = reinterpret_cast<FileName>(reinterpret_cast<void*>(GetProcAddress(library, "GetModuleFileNameExA")));
  auto baseName = GetProcAddress(library, "GetModuleBaseNameA");
  auto information =
      reinterpret_cast<Information>(reinterpret_cast<void*>(GetProcAddress(library, "GetModuleInformation")));
  if (!enumModules || !fileName || !baseName || !information) {
    FreeLibrary(library);
    return false;
  }
  std::vector<HMODULE> handles(kMaxHandles);
  std::vector<char> name(kBufferSize);
  DWORD needed = 0;
  if (!enumModules(process, handles.data(), kBufferSize, &needed)) {
    std::fprintf(out, "%lu: EPM failed, GetLastError = %lu\n", walkNumber(), GetLastError());
  } else if (needed > kBufferSize) {
    std::fprintf(out, "%lu: More than %lu module handles. Huh?\n", walkNumber(), static_cast<unsigned long>(kMaxHandles));
  } else {
    // EnumProcessModules succeeds even when the array is too small and reports the bytes required,
    // hence the size check above. With 8-byte handles, needed = 80 gives 10 modules, 8096 just
    // fits with 1012, and 8104 leaves the list empty.
    for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
      MODULEINFO info{};
      information(process, handles[i], &info, sizeof info);
      // The buffer is shared by all rounds: emptied here, it cannot pass the previous module's
      // path to one whose lookup fails.
      name[0] = '\0';
      fileName(process, handles[i], name.data(), kBufferSize);
      ModuleRecord r;
      r.imagePath = name.data();
      r.moduleName = crash::pathTail(name.data());
      r.loadAddress = reinterpret_cast<uint64_t>(info.lpBaseOfDll);
      r.imageSize = info.SizeOfImage;
      list->push_back(r);
    }
  }
  FreeLibrary(library);
  return !list->empty();
}

}  // namespace MemLeakCheck
