#pragma once

#include "bridge/method_channel.h"

#include <QLibrary>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStringList>

#include <memory>

namespace lumivex {

// What a plug-in gets when it registers: its key and the messenger to install channels on.
struct PluginRegistrar {
    QString pluginKey;
    bridge::ChannelMessenger *messenger = nullptr;
};

// The toolkit's view controller: owns the QML engine that runs App and the messenger
// both sides talk through, acts as the plug-in registry, and puts App's content into
// the window. It lives as long as the engine, which may outlive the window.
class ViewController : public QObject {
    Q_OBJECT
public:
    explicit ViewController(QObject *parent = nullptr);
    ~ViewController() override;

    QQmlEngine *engine() const { return _engine.get(); }
    bridge::ChannelMessenger &messenger() { return _messenger; }

    // Gives the view controller its place in a window: a container that fills `content`
    // and dies with it.
    void attachTo(QQuickItem *content);
    QQuickItem *container() const { return _container; }

    PluginRegistrar registrarForPlugin(const QString &pluginKey);
    // Keys in the order the plug-ins registered.
    QStringList registeredPlugins() const { return _registeredPlugins; }

    // Loads App from the program's own directory and runs its entry. On failure returns
    // false and says why in `error`.
    bool runApp(QString *error);

private:
    bridge::ChannelMessenger _messenger;
    std::unique_ptr<QQmlEngine> _engine;
    QPointer<QQuickItem> _container;
    QLibrary _app;
    QStringList _registeredPlugins;
};

} // namespace lumivex
