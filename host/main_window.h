#pragma once

#include "view_controller.h"

#include <QPointer>
#include <QQuickWindow>

namespace lumivex {

// The one main window. setUp() wires it once: the view controller with its engine, the
// content, the plug-ins and the two channel handlers, then starts App.
class MainWindow : public QQuickWindow {
    Q_OBJECT
public:
    // The view controller (and with it the engine and the channels) is owned by
    // `engineOwner`, so it can outlive the window; the application by default.
    explicit MainWindow(QObject *engineOwner = nullptr);

    bool setUp(QString *error);

    ViewController *viewController() const { return _viewController; }

private:
    QObject *_engineOwner;
    QPointer<ViewController> _viewController;
};

} // namespace lumivex
