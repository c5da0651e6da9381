// cipc ls: the cipc pipes open on this machine.
//
// Windows lists the \\.\pipe\ directory, whose entries carry the pipe's current number of instances in their
// size field.
// Linux has no such directory: the platform layer serves each pipe name through one listening socket in the
// abstract namespace, "cipc.pipe/" + the name folded to lower case (a name too long for a socket address keeps
// its start and ends in "#" and a hash), plus a marker "cipc.pipe.i/NAME" when the pipe is inbound only. The
// kernel lists them in /proc/net/unix; accepted connections appear there under the listener's name. So Linux
// tells the pipes, their direction and their open connections, not their instances.
#include <cstdio>
#include <map>
#include <string>

#include "cli.h"
#include "commands.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <fstream>
#  include <sstream>
#endif

namespace {

struct PipeEntry {
  std::string name;
  bool inbound_only = false;
  int connections = -1;    // -1: not told
  int instances = -1;      // -1: not told
};

#if defined(_WIN32)
uint32_t list_pipes(std::vector<PipeEntry>* pipes) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA("\\\\.\\pipe\\*", &entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES ? 0 : code;
  }
  do {
    PipeEntry p;
    p.name = entry.cFileName;
    p.instances = int(entry.nFileSizeLow);
    pipes->push_back(p);
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return 0;
}
#else
constexpr char kListenerPrefix[] = "@cipc.pipe/";
constexpr char kInboundPrefix[] = "@cipc.pipe.i/";
constexpr unsigned kAcceptingFlag = 0x10000;  // __SO_ACCEPTCON: a listening socket
constexpr int kConnected = 3;                 // SS_CONNECTED

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

uint32_t list_pipes(std::vector<PipeEntry>* pipes) {
  std::ifstream table("/proc/net/unix");
  if (!table) return 2;
  std::map<std::string, PipeEntry> byName;
  std::map<std::string, int> connections;
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, path;
    unsigned flags = 0, type = 0;
    int state = 0;
    unsigned long inode = 0;
    fields >> slot >> refs >> protocol >> std::hex >> flags >> type >> state >> std::dec >> inode;
    // The name is the rest of the line after one space: pipe names may hold spaces of their own.
    std::getline(fields, path);
    if (!path.empty() && path[0] == ' ') path.erase(0, 1);
    if (starts_with(path, kInboundPrefix)) {
      byName[path.substr(sizeof kInboundPrefix - 1)].inbound_only = true;
    } else if (starts_with(path, kListenerPrefix)) {
      const std::string name = path.substr(sizeof kListenerPrefix - 1);
      if (flags & kAcceptingFlag)
        byName[name].name = name;
      else if (state == kConnected)
        ++connections[name];
    }
  }
  for (auto& [name, entry] : byName) {
    if (entry.name.empty()) continue;  // a marker without its listener: going away
    entry.connections = connections[name];
    pipes->push_back(entry);
  }
  return 0;
}
#endif

}  // namespace

int run_ls(int argc, char** argv) {
  const cli::Spec spec{"ls", "",
                       "Lists the pipes open on this machine. Linux: cipc pipes, by name folded to lower case, with "
                       "direction and open connections; Windows: every pipe, with its instances.",
                       "", {}, ""};
  cli::Context ctx;
  std::vector<std::string> operands;
  if (int rc = cli::parse(spec, argc, argv, &ctx, nullptr, &operands); rc != cli::kProceed) return rc;
  if (!operands.empty()) return cli::usage_error(ctx, "unexpected argument '" + operands[0] + "'");
  std::vector<PipeEntry> pipes;
  if (uint32_t rc = list_pipes(&pipes)) return cli::fail(ctx, "cannot list the pipes", rc);
  for (const PipeEntry& p : pipes) {
    cli::Json json;
    json.str("event", "pipe").str("name", p.name).str("path", "\\\\.\\pipe\\" + p.name);
    std::string text = "\\\\.\\pipe\\" + p.name;
#if defined(_WIN32)
    json.num("instances", p.instances);
    text += "\tinstances " + std::to_string(p.instances);
#else
    json.str("direction", p.inbound_only ? "inbound" : "duplex").num("connections", p.connections);
    text += std::string("\t") + (p.inbound_only ? "inbound" : "duplex") + "\tconnections " +
            std::to_string(p.connections);
#endif
    cli::emit(ctx, json, text);
  }
  return cli::kExitOk;
}
