/*
 * The answer is fixed when the program is compiled for its platform; nothing is probed at run
 * time.
 */
#include "platform/trust_store.h"

namespace quillan::platform {

bool has_system_trust_store() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

}  // namespace quillan::platform
