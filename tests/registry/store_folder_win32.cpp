// The native registry: the tests use a key of their own under HKEY_CURRENT_USER\Software.
#include "registry_fixture.h"

namespace registry_test {

void use_store_folder(const std::string&) {}

// The tests run under Wine, which lets any handle create sub-keys.
bool enforces_create_right() { return false; }

}  // namespace registry_test
