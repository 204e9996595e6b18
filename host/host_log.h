/*
 * Declares lcHost so any host file can log under "lumivex.host".
 */
#pragma once

#include <QLoggingCategory>

namespace lumivex {
Q_DECLARE_LOGGING_CATEGORY(lcHost)
}
