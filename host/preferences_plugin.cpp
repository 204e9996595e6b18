/*
 * Sets the organization and application names under which default-constructed QSettings find the
 * app's stored values.
 */
#include "preferences_plugin.h"

#include <QCoreApplication>

namespace lumivex {

void PreferencesPlugin::registerWith(const PluginRegistrar &)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Lumivex"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("lumivex.app"));
    QCoreApplication::setApplicationName(QStringLiteral("Lumivex"));
}

} // namespace lumivex
