#include "main_window.h"

#include "permissions_channel.h"
#include "plugin_registrant.h"
#include "window_channel.h"

#include <QCoreApplication>

namespace lumivex {

MainWindow::MainWindow(QObject *engineOwner)
    : _engineOwner(engineOwner ? engineOwner : QCoreApplication::instance())
{
    // The window's defaults; set-up keeps this frame whatever size the content asks for.
    setTitle(QStringLiteral("Lumivex"));
    setGeometry(90, 60, 1100, 680);
    setMinimumSize(QSize(640, 480));
    setColor(QColor(0x30, 0x30, 0x30));
}

bool MainWindow::setUp(QString *error)
{
    if (_viewController) {
        *error = QStringLiteral("the window is already set up");
        return false;
    }
    _viewController = new ViewController(_engineOwner);
    const QRect frame = geometry();
    _viewController->attachTo(contentItem());
    setGeometry(frame);
    registerPlugins(*_viewController);
    WindowChannelHandler::install(_viewController->messenger(), this);
    PermissionsChannelHandler::install(_viewController->messenger());
    // Everything App may call on is in place; now the engine runs it.
    return _viewController->runApp(error);
}

} // namespace lumivex
