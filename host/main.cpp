// Lumivex: the host program. Owns the process and the main window, registers the native
// plug-ins, answers App's channel calls, and loads App at run time.
#include "host_log.h"
#include "main_window.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <memory>

#ifdef __APPLE__
namespace lumivex {
void installAppDelegateAnswers();
}
#endif

int main(int argc, char *argv[])
{
    // Video is drawn by qml6glsink, which needs the OpenGL scene graph; it must be chosen
    // before the first window exists.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    // Closing the main window quits the program.
    QGuiApplication::setQuitOnLastWindowClosed(true);
#ifdef __APPLE__
    lumivex::installAppDelegateAnswers();
#endif

    auto window = std::make_unique<lumivex::MainWindow>();
    QString error;
    if (!window->setUp(&error)) {
        qCCritical(lumivex::lcHost).noquote() << error;
        return 1;
    }
    window->show();
    const int status = QGuiApplication::exec();
    // The window and App's items go first, then the engine, while the application still stands.
    const QPointer<lumivex::ViewController> viewController = window->viewController();
    window.reset();
    delete viewController.data();
    return status;
}
