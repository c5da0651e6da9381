// Values: type checks on every read, the sizes every write stores, buffers too small, bad input.
#include <cstring>
#include <string>

#include "registry_fixture.h"

using namespace registry_test;

// C linkage keeps the name unmangled so a definition in a C source can link. The linker then
// matches the name alone, so this hand-written declaration must be changed together with the
// definition's parameters and return type.
extern "C" int registry_c_round_trip(HKEY key);

namespace {

// GoogleTest builds a new fixture object for each test, so a test starts with its own freshly
// opened key and can't rely on a handle from an earlier one.
class RegistryValues : public RegistryTest {
 protected:
  void SetUp() override {
    // The base setup must finish before a key is opened; teardown mirrors this, closing the key
    // before the base cleans up.
    RegistryTest::SetUp();
    key_ = open();
  }
  void TearDown() override {
    close_key(key_);
    RegistryTest::TearDown();
  }
  HKEY key_ = nullptr;
};

// The last byte is zero, so a full-length comparison also shows that binary data doesn't end at a
// zero. Tests store prefixes of 3 or 4 bytes as well as all ten.
const unsigned char kTenBytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
// sizeof gives 9: "one" and "two" with a zero after each make 8, plus the zero that the literal
// adds.
const char kMulti[] = "one\0two\0";  // with the array's own zero: the double terminator

}  // namespace

TEST_F(RegistryValues, EveryReadChecksTheType) {
  ASSERT_EQ(set_dword_value(key_, "dword", 42), kOk);
  ASSERT_EQ(set_sz_value(key_, "sz", "text"), kOk);
  ASSERT_EQ(set_expand_sz_value(key_, "expand", "%HOME%"), kOk);
  ASSERT_EQ(set_multi_sz_value(key_, "multi", kMulti, sizeof kMulti), kOk);
  ASSERT_EQ(set_bin_value(key_, "bin", kTenBytes, 4), kOk);
  ASSERT_EQ(set_wcs_value(key_, CIPC_WTEXT("wide"), CIPC_WTEXT("w")), kOk);

  char text[64];
  cipc_wchar_t wide[32];
  unsigned char bytes[64];
  uint32_t number = 0, size = sizeof bytes;
  // The buffers in this group are larger than the stored values, so the status can come only from
  // the type.
  EXPECT_EQ(get_sz_value(key_, "dword", text, sizeof text), kInvalidDatatype);
  EXPECT_EQ(get_sz_value(key_, "expand", text, sizeof text), kInvalidDatatype);
  EXPECT_EQ(get_expand_sz_value(key_, "sz", text, sizeof text), kInvalidDatatype);
  EXPECT_EQ(get_multi_sz_value(key_, "sz", text, sizeof text), kInvalidDatatype);
  EXPECT_EQ(get_wcs_value(key_, CIPC_WTEXT("multi"), wide, sizeof wide), kInvalidDatatype);
  EXPECT_EQ(get_dword_value(key_, "bin", &number), kInvalidDatatype);  // 4 bytes, but binary
  // "text" takes 5 bytes with its terminator, and a number has room for 4. The value also has the
  // wrong type, yet the size failure is the one reported.
  EXPECT_EQ(get_dword_value(key_, "sz", &number), kMoreData);          // 5 bytes do not fit
  EXPECT_EQ(get_bin_value(key_, "dword", bytes, &size), kInvalidDatatype);
  EXPECT_EQ(size, 4u);  // the read itself succeeded

  // And each helper reads its own kind.
  EXPECT_EQ(get_dword_value(key_, "dword", &number), kOk);
  EXPECT_EQ(number, 42u);
  EXPECT_EQ(get_sz_value(key_, "sz", text, sizeof text), kOk);
  EXPECT_STREQ(text, "text");
  EXPECT_EQ(get_expand_sz_value(key_, "expand", text, sizeof text), kOk);
  EXPECT_STREQ(text, "%HOME%");  // not expanded
  // The filler makes the comparison meaningful: the zeros inside and at the end of the list must
  // come from the read, not from earlier contents.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(get_multi_sz_value(key_, "multi", text, sizeof text), kOk);
  EXPECT_EQ(std::memcmp(text, kMulti, sizeof kMulti), 0);
  EXPECT_EQ(get_wcs_value(key_, CIPC_WTEXT("wide"), wide, sizeof wide), kOk);
  EXPECT_EQ(wide[0], CIPC_WTEXT('w'));
  EXPECT_EQ(wide[1], 0);
}

TEST_F(RegistryValues, BinaryReadReportsTheStoredSize) {
  ASSERT_EQ(set_bin_value(key_, "bin", kTenBytes, sizeof kTenBytes), kOk);
  unsigned char bytes[32] = {};
  // The size goes in as the buffer's capacity and comes out as the stored length, even on failure:
  // 4 goes in, 10 comes back with kMoreData. It therefore has to be set again before the next
  // read.
  uint32_t size = 4;
  EXPECT_EQ(get_bin_value(key_, "bin", bytes, &size), kMoreData);
  EXPECT_EQ(size, 10u);
  size = sizeof bytes;
  EXPECT_EQ(get_bin_value(key_, "bin", bytes, &size), kOk);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::memcmp(bytes, kTenBytes, 10), 0);
  // With no buffer and a capacity of 0, the call answers kOk rather than kMoreData, so a caller
  // can ask for the size first and allocate afterwards.
  size = 0;
  EXPECT_EQ(get_bin_value(key_, "bin", nullptr, &size), kOk);  // size only
  EXPECT_EQ(size, 10u);
  size = 7;
  EXPECT_EQ(get_bin_value(key_, "missing", bytes, &size), kNotFound);
  EXPECT_EQ(get_bin_value(key_, "bin", bytes, nullptr), kInvalidParameter);
}

TEST_F(RegistryValues, TextsAreStoredWithTheirTerminator) {
  // A 3-character text is 4 bytes, a 3-character wide text 8: one byte (or character) less does not fit.
  ASSERT_EQ(set_sz_value(key_, "narrow", "abc"), kOk);
  ASSERT_EQ(set_wcs_value(key_, CIPC_WTEXT("wide"), CIPC_WTEXT("abc")), kOk);
  char text[16];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(get_sz_value(key_, "narrow", text, 3), kMoreData);
  EXPECT_EQ(get_sz_value(key_, "narrow", text, 4), kOk);
  // The fifth byte compared is still the 'x' from the fill, which proves the read stopped after
  // the terminator.
  EXPECT_EQ(std::memcmp(text, "abc\0x", 5), 0);  // exactly 4 bytes written
  unsigned char bytes[16];
  uint32_t size = sizeof bytes;
  // A binary read of another type fails but still reports the length, so it serves here as a probe
  // for the stored size: three letters and a zero.
  EXPECT_EQ(get_bin_value(key_, "narrow", bytes, &size), kInvalidDatatype);
  EXPECT_EQ(size, 4u);

  cipc_wchar_t wide[8];
  // The wide size counts bytes, not characters: 6 holds the three letters but not the two-byte
  // terminator, and 8 holds both.
  EXPECT_EQ(get_wcs_value(key_, CIPC_WTEXT("wide"), wide, 6), kMoreData);
  EXPECT_EQ(get_wcs_value(key_, CIPC_WTEXT("wide"), wide, 8), kOk);
  EXPECT_EQ(std::memcmp(wide, CIPC_WTEXT("abc"), 8), 0);

  // Narrow and wide calls see the same text.
  EXPECT_EQ(get_sz_value(key_, "wide", text, sizeof text), kOk);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(get_wcs_value(key_, CIPC_WTEXT("narrow"), wide, sizeof wide), kOk);
  EXPECT_EQ(std::memcmp(wide, CIPC_WTEXT("abc"), 8), 0);

  ASSERT_EQ(set_sz_value(key_, "empty", ""), kOk);
  // An empty text still occupies one byte, its terminator, so a one-byte buffer is just enough.
  EXPECT_EQ(get_sz_value(key_, "empty", text, 1), kOk);
  EXPECT_EQ(text[0], '\0');
}

TEST_F(RegistryValues, WritesStoreExactlyTheGivenSize) {
  ASSERT_EQ(set_bin_value(key_, "bin", kTenBytes, 3), kOk);
  ASSERT_EQ(set_multi_sz_value(key_, "multi", kMulti, 4), kOk);  // "one\0" only
  // Null data is accepted when the size is 0 and stores an empty value; with a size of 4 the same
  // null gives kNoAccess.
  ASSERT_EQ(set_bin_value(key_, "none", nullptr, 0), kOk);
  unsigned char bytes[16];
  uint32_t size = sizeof bytes;
  EXPECT_EQ(get_bin_value(key_, "bin", bytes, &size), kOk);
  EXPECT_EQ(size, 3u);
  size = sizeof bytes;
  EXPECT_EQ(get_bin_value(key_, "multi", bytes, &size), kInvalidDatatype);
  EXPECT_EQ(size, 4u);
  // A multi-text cut short, with a zero right after it in memory: still exactly the size given.
  ASSERT_EQ(set_multi_sz_value(key_, "cut", "ab\0cd", 5), kOk);
  size = sizeof bytes;
  EXPECT_EQ(get_bin_value(key_, "cut", bytes, &size), kInvalidDatatype);
  // The bytes are 'a', 'b', 0, 'c', 'd'. The literal's closing zero would be the sixth, and it
  // must not be added.
  EXPECT_EQ(size, 5u);
  size = sizeof bytes;
  EXPECT_EQ(get_bin_value(key_, "none", bytes, &size), kOk);
  EXPECT_EQ(size, 0u);
  size = sizeof bytes;
  EXPECT_EQ(get_bin_value(key_, "dword", bytes, &size), kNotFound);
  ASSERT_EQ(set_dword_value(key_, "dword", 0xA1B2C3D4u), kOk);
  size = sizeof bytes;
  EXPECT_EQ(get_bin_value(key_, "dword", bytes, &size), kInvalidDatatype);
  // An assertion rather than an expectation, because the comparison below reads four bytes that
  // must have been filled.
  ASSERT_EQ(size, 4u);
  const unsigned char little_endian[4] = {0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(std::memcmp(bytes, little_endian, 4), 0);
}

TEST_F(RegistryValues, WritingAgainReplacesTypeAndData) {
  ASSERT_EQ(set_sz_value(key_, "v", "a long first text"), kOk);
  ASSERT_EQ(set_dword_value(key_, "V", 5), kOk);  // names ignore case
  uint32_t number = 0;
  // The first text took 18 bytes; if any of that length survived the second write, this read would
  // give kMoreData.
  EXPECT_EQ(get_dword_value(key_, "v", &number), kOk);
  EXPECT_EQ(number, 5u);
  char text[32];
  EXPECT_EQ(get_sz_value(key_, "v", text, sizeof text), kInvalidDatatype);
}

TEST_F(RegistryValues, DeleteValue) {
  ASSERT_EQ(set_dword_value(key_, "v", 1), kOk);
  EXPECT_EQ(delete_value(key_, "v"), kOk);
  uint32_t number = 0;
  EXPECT_EQ(get_dword_value(key_, "v", &number), kNotFound);
  EXPECT_EQ(delete_value(key_, "v"), kNotFound);
}

TEST_F(RegistryValues, AbsentNameIsTheKeysDefaultValue) {
  ASSERT_EQ(set_dword_value(key_, nullptr, 9), kOk);
  uint32_t number = 0;
  // Null and the empty string name the same value: it is written through one, read through the
  // other and deleted through null again.
  EXPECT_EQ(get_dword_value(key_, "", &number), kOk);
  EXPECT_EQ(number, 9u);
  EXPECT_EQ(delete_value(key_, nullptr), kOk);
}

TEST_F(RegistryValues, BadInputGivesAStatus) {
  EXPECT_EQ(set_sz_value(key_, "v", nullptr), kInvalidParameter);
  EXPECT_EQ(set_expand_sz_value(key_, "v", nullptr), kInvalidParameter);
  EXPECT_EQ(set_wcs_value(key_, CIPC_WTEXT("v"), nullptr), kInvalidParameter);
  // Calls that take a size report null data as kNoAccess, while the text calls above, which take
  // no size, report kInvalidParameter.
  EXPECT_EQ(set_bin_value(key_, "v", nullptr, 4), kNoAccess);
  EXPECT_EQ(set_multi_sz_value(key_, "v", nullptr, 4), kNoAccess);
  EXPECT_EQ(get_dword_value(key_, "v", nullptr), kInvalidParameter);
  uint32_t number = 0;
  EXPECT_EQ(get_dword_value(key_, "v", &number), kNotFound);  // nothing was stored

  char text[8];
  EXPECT_EQ(get_sz_value(key_, "missing", text, sizeof text), kNotFound);
  cipc_wchar_t wide[8];
  EXPECT_EQ(get_wcs_value(key_, CIPC_WTEXT("missing"), wide, sizeof wide), kNotFound);
  EXPECT_EQ(get_multi_sz_value(key_, "missing", text, sizeof text), kNotFound);
  EXPECT_EQ(get_expand_sz_value(key_, "missing", text, sizeof text), kNotFound);
}

// Windows takes value names of up to 16383 characters; the Linux store took any length.
TEST_F(RegistryValues, AValueNameLongerThanWindowsTakesIsRefused) {
  const std::string longest(16383, 'n'), too_long(16384, 'n');
  EXPECT_EQ(set_dword_value(key_, longest.c_str(), 1), kOk);
  uint32_t number = 0;
  EXPECT_EQ(get_dword_value(key_, longest.c_str(), &number), kOk);
  EXPECT_EQ(set_dword_value(key_, too_long.c_str(), 1), kInvalidParameter);
  EXPECT_EQ(set_sz_value(key_, too_long.c_str(), "x"), kInvalidParameter);
  // Each character is one UTF-16 unit but two bytes in UTF-8, so the name is one character over
  // the limit while its UTF-8 form is 32768 bytes.
  const std::u16string wide_too_long(16384, u'\u00E9');
  EXPECT_EQ(set_wcs_value(key_, reinterpret_cast<const cipc_wchar_t*>(wide_too_long.c_str()), CIPC_WTEXT("x")),
            kInvalidParameter);
  // Reading under an overlong name reports kNotFound, unlike writing, which rejects the name as a
  // bad parameter.
  EXPECT_EQ(get_dword_value(key_, too_long.c_str(), &number), kNotFound);
}

TEST_F(RegistryValues, UsableFromC) { EXPECT_EQ(registry_c_round_trip(key_), 77); }
