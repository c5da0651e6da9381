/*
 * Runs helper programs through CreateProcessA, which takes one command line and one environment
 * block, so a start first flattens the arguments and variables into those forms. The process
 * handle then serves wait and kill and stays open until the object is destroyed. Once a child is
 * finished, its stored exit code answers further waits and kill does nothing.
 */
#include "child_process.h"

#include <windows.h>

#include <cstring>

namespace cipc_test {

std::string self_dir() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string path(buf, n);
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string(".\\") : path.substr(0, cut + 1);
}

std::string helper_path(const std::string& name) { return self_dir() + name + ".exe"; }

// Quotes one argument so that the C runtime's command-line parsing gives it back unchanged.
// Backslashes are special there only in front of a quote, so they are counted first and written
// once the next character is known.
static std::string quote(const std::string& arg) {
  // An empty argument needs quotes or it would vanish from the command line. One like \\hostb\pipe
  // has nothing to protect and passes as it is.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Doubles the pending backslashes and adds one to escape the quote itself: one backslash
    // before a quote becomes three.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// True when extra_env sets the variable of entry ("NAME=value", names compared without case as Windows does).
static bool overridden(const char* entry, const std::vector<std::string>& extra_env) {
  // Windows keeps entries such as "=C:=C:\dir" whose name itself starts with '='; the search skips
  // that first character so the name is not taken as empty.
  const char* eq = std::strchr(entry[0] == '=' ? entry + 1 : entry, '=');
  size_t len = eq ? static_cast<size_t>(eq - entry) : std::strlen(entry);
  for (const auto& e : extra_env)
    if (e.size() > len && e[len] == '=' && _strnicmp(e.c_str(), entry, len) == 0) return true;
  return false;
}

ChildProcess::~ChildProcess() {
  kill();
  if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// An inheritable handle of a file that the child writes to, or none.
static HANDLE output_file(const std::string& path) {
  if (path.empty()) return INVALID_HANDLE_VALUE;
  // Without the inherit flag, the handle would mean nothing in the child.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, const std::string& stdout_path,
                         const std::string& stderr_path) {
  std::string cmd = quote(program);
  for (const auto& a : args) cmd += " " + quote(a);

  // The child gets this process's environment plus extra_env.
  std::string block;
  // With nothing to add, block stays empty and a null pointer is passed below, which gives the
  // child this process's environment as it is.
  if (!extra_env.empty()) {
    char* env = GetEnvironmentStringsA();
    for (char* p = env; *p; p += std::strlen(p) + 1)
      if (!overridden(p, extra_env)) block.append(p).push_back('\0');
    FreeEnvironmentStringsA(env);
    for (const auto& e : extra_env) block.append(e).push_back('\0');
    // The block is a run of terminated strings closed by an additional zero byte, as in A=1, zero,
    // B=2, zero, zero.
    block.push_back('\0');
  }

  STARTUPINFOA si{};
  si.cb = sizeof si;
  const HANDLE out = output_file(stdout_path);
  const HANDLE err = output_file(stderr_path);
  // The flag applies to all three standard handles at once, so those without a file are filled
  // with this process's own.
  const bool redirected = out != INVALID_HANDLE_VALUE || err != INVALID_HANDLE_VALUE;
  if (redirected) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out != INVALID_HANDLE_VALUE ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = err != INVALID_HANDLE_VALUE ? err : GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  // The command line parameter is a writable buffer, hence the copy. Handle inheritance is turned
  // on only for redirected output, since it passes on every inheritable handle of this process.
  std::string mutable_cmd = cmd;
  const BOOL created = CreateProcessA(program.c_str(), mutable_cmd.data(), nullptr, nullptr, redirected ? TRUE : FALSE,
                                      0, block.empty() ? nullptr : block.data(), nullptr, &si, &pi);
  // The child has its own copies by now; closing these before the result is checked covers a
  // failed start too.
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!created) return false;
  CloseHandle(pi.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  started_ = true;
  finished_ = false;
  return true;
}

bool ChildProcess::wait(int timeout_ms, int* exit_code) {
  if (!started_) return false;
  if (!finished_) {
    // After a time-out the child is left running and can be waited for again.
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
      return false;
    DWORD code = 0;
    GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
    // The cast keeps the bits, so an exit code of 0xC0000005 reads as -1073741819.
    exit_code_ = static_cast<int>(code);
    finished_ = true;
  }
  if (exit_code) *exit_code = exit_code_;
  return true;
}

void ChildProcess::kill() {
  if (!started_ || finished_) return;
  TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
  // TerminateProcess only begins the ending, so the child is given up to five seconds to be gone.
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 5000);
  finished_ = true;
  exit_code_ = -1;
}

bool ChildProcess::interrupt() { return false; }

// A failed start and a time-out both give -1, which a child can also return itself by exiting with
// 0xFFFFFFFF.
int run_child(const std::string& program, const std::vector<std::string>& args, int timeout_ms,
              const std::vector<std::string>& extra_env) {
  ChildProcess child;
  if (!child.start(program, args, extra_env)) return -1;
  int code = -1;
  if (!child.wait(timeout_ms, &code)) {
    child.kill();
    return -1;
  }
  return code;
}

}  // namespace cipc_test
