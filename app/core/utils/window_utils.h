#pragma once

#include "bridge/method_channel.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace lumivex {

// The app side of the host's window channel: puts the main window into the system's
// full-screen mode and takes it out. Every failure (no host, no window, no handler) is
// swallowed: callers behave the same whether or not the window changed.
class WindowUtils : public QObject {
    Q_OBJECT
public:
    // `messenger` may be null (no host): every call is then a swallowed failure.
    explicit WindowUtils(const bridge::ChannelMessenger *messenger, QObject *parent = nullptr);

    QCoro::Task<> setFullScreen(bool enable);
    QCoro::Task<> exitFullScreen();

private:
    const bridge::ChannelMessenger *_messenger;
};

} // namespace lumivex
