// Windows reaches other machines' pipes itself; the bridge of the Linux remote nodes has no part here.
#include "platform/platform.h"

namespace platform {

uint32_t bridge_pipe(const char*, bool, int, int) { return kErrorNotSupported; }

}  // namespace platform
