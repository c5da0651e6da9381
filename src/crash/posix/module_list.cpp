// The modules of this process as the dynamic loader sees them: one record per loaded object, with the range of
// its loadable segments and its build id (the minidump's module identity). No allocation: safe in the handler.
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "crash/crash_rules.h"
#include "crash/posix/crash_posix.h"

namespace crash {

namespace {

char g_executablePath[PATH_MAX];

void findBuildId(const dl_phdr_info* info, ModuleRecord* r) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + ((note->n_namesz + 3) & ~3u);
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        r->buildId = reinterpret_cast<const uint8_t*>(desc);
        r->buildIdSize = note->n_descsz;
        return;
      }
      p = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
}

int addModule(dl_phdr_info* info, size_t, void* arg) {
  auto* list = static_cast<ModuleList*>(arg);
  if (list->count >= kMaxModules) return 1;
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + ph.p_vaddr;
    if (start < low) low = start;
    if (start + ph.p_memsz > high) high = start + ph.p_memsz;
  }
  if (high <= low) return 0;
  const long page = 4096;
  low &= ~static_cast<uint64_t>(page - 1);

  ModuleRecord& r = list->records[list->count];
  r = ModuleRecord{};
  // The loader names the executable "" (it comes first).
  r.imagePath = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : executablePath();
  r.moduleName = pathTail(r.imagePath);
  r.loadAddress = low;
  r.imageSize = high - low;
  findBuildId(info, &r);
  ++list->count;
  return 0;
}

}  // namespace

const char* executablePath() {
  if (!g_executablePath[0]) rememberExecutablePath();
  return g_executablePath;
}

void rememberExecutablePath() {
  ssize_t n = readlink("/proc/self/exe", g_executablePath, sizeof g_executablePath - 1);
  g_executablePath[n > 0 ? n : 0] = '\0';
}

}  // namespace crash

namespace MemLeakCheck {

bool listModulesLoader(crash::ModuleList* list) {
  list->count = 0;
  dl_iterate_phdr(crash::addModule, list);
  return list->count > 0;
}

}  // namespace MemLeakCheck
