// Helper process for the platform contract tests.
//   platform_peer write-close PATH TEXT   open PATH as a client, write TEXT, close; exit 0 on success
//   platform_peer serve PATH MS           hold one server instance of PATH (limit 1) for MS milliseconds
// A failure exits with the platform's error code (cut to 8 bits by the system).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

int failed(const char* what) {
  const uint32_t err = platform::get_last_error();
  fprintf(stderr, "platform_peer: %s failed (%u)\n", what, err);
  return err ? static_cast<int>(err & 0x7F) | 0x80 : 1;
}

int write_close(const char* path, const char* text) {
  platform::Handle h = platform::create_file(path, platform::kGenericWrite, 0);
  if (!platform::is_valid(h)) return failed("create_file");
  uint32_t written = 0;
  const bool ok = platform::write_file(h, text, static_cast<uint32_t>(strlen(text)), &written);
  platform::close_handle(h);
  return ok ? 0 : failed("write_file");
}

int serve(const char* path, uint32_t ms) {
  platform::Handle h = platform::create_named_pipe(path, platform::kPipeAccessDuplex | platform::kFileFlagOverlapped,
                                                   platform::kPipeTypeByteWait, 1, 4096, 4096, 30000,
                                                   platform::pipe_security());
  if (!platform::is_valid(h)) return failed("create_named_pipe");
  platform::sleep_ms(ms);
  platform::close_handle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write-close" && argc == 4) return write_close(argv[2], argv[3]);
  if (command == "serve" && argc == 4) return serve(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
  fprintf(stderr, "usage: platform_peer write-close PATH TEXT | serve PATH MS\n");
  return 2;
}
