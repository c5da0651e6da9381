// The platform-free rules of the crash report, from tables of cases.
#include <gtest/gtest.h>

#include "cipc/crash.h"
#include "crash/crash_rules.h"
#include "crash/line_buffer.h"

namespace {

// Codes without a name, 0 included, must get the fallback text instead of a null pointer or an
// empty string.
TEST(CrashRules, ExceptionNames) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x40010005, "DBG CONTROL C "},      {0x80000003, "BREAKPOINT"},
      {0xC0000005, "ACCESS VIOLATION"},    {0xC000001D, "ILLEGAL INSTRUCTION"},
      {0xC000008C, "ARRAY BOUNDS EXCEEDED"}, {0xC000008E, "FLT DIVIDE BY ZERO"},
      {0xC0000093, "FLT UNDERFLOW"},       {0xC0000094, "INT DIVIDE BY ZERO"},
      {0xC0000096, "PRIV INSTRUCTION"},    {0xC00000FD, "STACK OVERFLOW"},
      {0xC0000097, "<unkown exception>"},  {0, "<unkown exception>"},
      {0xE2000001, "<unkown exception>"},
  };
  // The text is compared character by character, so the space that ends "DBG CONTROL C " counts. A
  // failure prints the code in hex, as the table writes it.
  for (const auto& c : cases) EXPECT_STREQ(UnhandledException::exceptionName(c.code), c.name) << std::hex << c.code;
}

// The window is half-open, from base + 0x1000 up to but not including base + 0x1000 + size, and
// offsets count from its start. For base 0x400000 and size 0x5000 it covers 0x401000 to 0x405FFF,
// so 0x403F4A gives 0x2F4A.
TEST(CrashRules, ModuleWindowStartsAPageAboveTheLoadAddress) {
  const struct {
    uint64_t base, size, address;
    bool inside;
    uint64_t offset;
  } cases[] = {
      {0x400000, 0x5000, 0x401000, true, 0},             // exactly at the window start
      {0x400000, 0x5000, 0x403F4A, true, 0x2F4A},
      {0x400000, 0x5000, 0x405FFF, true, 0x4FFF},        // last byte of the window
      {0x400000, 0x5000, 0x406000, false, 0},            // one past it
      {0x400000, 0x5000, 0x400FFF, false, 0},            // the first page is outside
      {0x7F0000000000, 0x1000, 0x7F0000001800, true, 0x800},
      {0, 0x1000, 0, false, 0},                          // address 0 is never in a window
  };
  for (const auto& c : cases) {
    // A preset that no case expects: a call that returns true without writing the offset fails
    // below, even where the right offset is 0.
    uint64_t offset = 12345;
    EXPECT_EQ(crash::inModuleWindow(c.base, c.size, c.address, &offset), c.inside) << std::hex << c.address;
    // For an address outside, only the result is checked; the 0 in those rows is a filler.
    if (c.inside) {
      EXPECT_EQ(offset, c.offset) << std::hex << c.address;
    }
  }
}

// The name starts after the last backslash, slash or colon and ends before its last dot, whatever
// system the test runs on. When nothing is left, as with ".exe", the fallback name stands in, so
// the report files still get a usable name.
TEST(CrashRules, ApplicationName) {
  const struct {
    const char* file;
    const char* name;
  } cases[] = {
      {"C:\\Apps\\Srv\\imaging.exe", "imaging"},
      {"C:\\Apps\\srv", "srv"},                  // no extension
      {"C:\\a.b\\srv", "srv"},                   // a dot in a folder does not cut
      {"/usr/local/bin/crash_child", "crash_child"},
      {"/opt/x.y/tool.bin", "tool"},
      {"D:imaging.exe", "imaging"},
      {"archive.tar.gz", "archive.tar"},
      {"", "UnknownApplication"},
      {"C:\\Apps\\", "UnknownApplication"},
      {"C:\\Apps\\.exe", "UnknownApplication"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash::applicationName(c.file), c.name) << c.file;
}

// The caller passes the separator, so both path styles are checked on one system.
TEST(CrashRules, ReportPaths) {
  crash::ReportPaths p;
  ASSERT_TRUE(crash::reportPaths("D:\\Logs", "imaging", '\\', &p));
  EXPECT_EQ(p.directory, "D:\\Logs\\_Exceptions");
  EXPECT_EQ(p.log, "D:\\Logs\\_Exceptions\\imaging_exceptions.log");
  EXPECT_EQ(p.dump, "D:\\Logs\\_Exceptions\\imaging_minidump.dmp");
  ASSERT_TRUE(crash::reportPaths("/var/log/x", "srv", '/', &p));
  EXPECT_EQ(p.log, "/var/log/x/_Exceptions/srv_exceptions.log");

  // An empty folder is refused; it does not turn into a path at the root.
  EXPECT_FALSE(crash::reportPaths("", "srv", '/', &p));
  // The log and its rotated name must fit the fixed path buffer.
  const std::string app = "a";
  // The ".old" name is the longest one built from the folder, so it sets the limit: 13 + 1 + 19 =
  // 33 characters besides the folder.
  const size_t fixed = std::string("/_Exceptions/").size() + app.size() + std::string("_exceptions.log.old").size();
  // The longest folder that fits: the full name has kPathSize - 1 characters, which leaves one for
  // the terminator. One more character must be refused, not cut.
  EXPECT_TRUE(crash::reportPaths(std::string(crash::kPathSize - 1 - fixed, 'f'), app, '/', &p));
  EXPECT_FALSE(crash::reportPaths(std::string(crash::kPathSize - fixed, 'f'), app, '/', &p));
}

// The parts keep a fixed order: working folder, the executable's folder, then the three optional
// ones. Null or empty parts add no stray semicolon.
TEST(CrashRules, SymbolSearchPath) {
  const struct {
    const char *cwd, *exe, *sym, *alt, *root, *path;
  } cases[] = {
      {"C:\\Work", "C:\\Apps\\srv.exe", nullptr, nullptr, "C:\\Windows", "C:\\Work;C:\\Apps;C:\\Windows"},
      {"C:\\Work", "C:srv.exe", nullptr, nullptr, nullptr, "C:\\Work;C:"},       // a final ':' stays
      {"C:\\Work", "srv.exe", nullptr, nullptr, nullptr, "C:\\Work"},            // no folder
      {"C:\\Work", "\\srv.exe", nullptr, nullptr, nullptr, "C:\\Work"},          // separator at the first position
      {"", "C:\\Apps\\srv.exe", "S1", "S2", "R", "C:\\Apps;S1;S2;R"},
      {"", "", nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crash::symbolSearchPath(c.cwd, c.exe, c.sym, c.alt, c.root), c.path) << c.exe;
  // An overlong path is cut to 8095 characters, not refused.
  EXPECT_EQ(crash::symbolSearchPath(std::string(9000, 'c'), "", nullptr, nullptr, nullptr).size(), 8095u);
}

// The cut comes at the parenthesis that opens the parameter list, which is neither simply the
// first nor the last one: "(anonymous namespace)" and "operator()" keep theirs, while "g(void
// (*)(int))" ends at its first.
TEST(CrashRules, FunctionNameOnly) {
  const struct {
    const char *demangled, *name;
  } cases[] = {
      {"Worker::run(int) const", "Worker::run"},
      {"main", "main"},
      {"crash_null_read()", "crash_null_read"},
      {"(anonymous namespace)::f(std::vector<int, std::allocator<int> >&)", "(anonymous namespace)::f"},
      {"Foo::operator()(int)", "Foo::operator()"},
      {"g(void (*)(int))", "g"},
      {"h() [clone .cold]", "h"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash::functionNameOnly(c.demangled), c.name) << c.demangled;
}

TEST(CrashRules, LineBufferFormats) {
  crash::LineBuffer<64> b;
  // Hex is padded to 8 digits but never cut to them, so a 64-bit address keeps all 12 of its
  // digits.
  b.hex(0).ch(' ').hex(0x2F4A).ch(' ').hex(0x7F0012345678ull).ch(' ').dec(0).ch(' ').dec(4294967295u);
  // The signed form writes a sign even for zero, as in "+0".
  b.ch(' ').signedDec(5).ch(' ').signedDec(-3).ch(' ').signedDec(0);
  EXPECT_STREQ(b.c_str(), "00000000 00002F4A 7F0012345678 0 4294967295 +5 -3 +0");
  // The size includes the terminator, so 8 leaves room for 7 characters.
  crash::LineBuffer<8> small;
  small.text("0123456789");
  EXPECT_STREQ(small.c_str(), "0123456");  // cut, terminated
}

}  // namespace
