// The Linux store lives wherever CIPC_REGISTRY_DIR points; every right is enforced there.
#include <cstdlib>

#include "registry_fixture.h"

namespace registry_test {

void use_store_folder(const std::string& folder) { setenv("CIPC_REGISTRY_DIR", folder.c_str(), 1); }

bool enforces_create_right() { return true; }

}  // namespace registry_test
