/*
 * Defines lcHost, the "lumivex.host" category host code logs through.
 */
#include "host_log.h"

namespace lumivex {
Q_LOGGING_CATEGORY(lcHost, "lumivex.host")
}
