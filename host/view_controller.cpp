/*
 * Owns the QML engine, the channel messenger and the container item App builds under, and loads
 * App at run time. The order is attachTo() to make the container, registrarForPlugin() for each
 * plug-in, then runApp(), which hands the messenger, engine and container to App's entry. Every
 * registrar points at the same messenger.
 */
#include "view_controller.h"

#include "host_log.h"

#include <QCoreApplication>
#include <QDir>

namespace lumivex {

ViewController::ViewController(QObject *parent) : QObject(parent), _engine(std::make_unique<QQmlEngine>()) {}

ViewController::~ViewController()
{
    // App's items go before the engine that made them.
    delete _container.data();
}

void ViewController::attachTo(QQuickItem *content)
{
    // A second call replaces the previous container. Deleting through the QPointer does nothing if
    // the container is already gone.
    delete _container.data();
    auto *container = new QQuickItem(content);
    const auto fill = [container, content] { container->setSize(content->size()); };
    connect(content, &QQuickItem::widthChanged, container, fill);
    connect(content, &QQuickItem::heightChanged, container, fill);
    fill();
    _container = container;
}

PluginRegistrar ViewController::registrarForPlugin(const QString &pluginKey)
{
    _registeredPlugins.append(pluginKey);
    return PluginRegistrar{pluginKey, &_messenger};
}

bool ViewController::runApp(QString *error)
{
    // App is looked up beside the executable; QLibrary adds the platform's library prefix and
    // suffix.
    _app.setFileName(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("App")));
    if (!_app.load()) {
        *error = QStringLiteral("cannot load App: %1").arg(_app.errorString());
        return false;
    }
    const auto entry = reinterpret_cast<bridge::AppEntry>(_app.resolve(bridge::appEntryName));
    if (!entry) {
        *error = QStringLiteral("App has no entry %1").arg(QLatin1String(bridge::appEntryName));
        return false;
    }
    // The context lives on the stack, so App may use its pointers but must not keep the struct
    // itself.
    const bridge::HostContext context{1, &_messenger, _engine.get(), _container.data()};
    if (const int status = entry(&context); status != 0) {
        *error = QStringLiteral("App's entry failed with %1").arg(status);
        return false;
    }
    qCInfo(lcHost) << "App started from" << _app.fileName();
    return true;
}

} // namespace lumivex
