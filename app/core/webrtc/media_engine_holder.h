#pragma once

#include "core/webrtc/media/media_engine.h"

#include <QObject>
#include <QString>

#include <memory>

namespace lumivex {

// The program's one media engine, initialised once at start-up and owned by the window's
// content (a Qt parent). The role screens take the engine from here; every WebRtcManager
// they build shares it. When initialisation failed, the engine is still handed out and its
// users meet their own errors when they use it; `initError` says what failed.
class MediaEngineHolder : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString initError READ initError CONSTANT)
public:
    MediaEngineHolder(std::shared_ptr<media::MediaEngine> engine, QString initError, QObject *parent = nullptr);

    const std::shared_ptr<media::MediaEngine> &engine() const { return _engine; }
    QString initError() const { return _initError; }

private:
    std::shared_ptr<media::MediaEngine> _engine;
    QString _initError;
};

} // namespace lumivex
