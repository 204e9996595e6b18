#pragma once

#include "core/webrtc/media/media_engine.h"

#include <QHash>

#include <functional>

namespace lumivex::media::gst {

// A stream is a list of tracks (audio ones listed first); renderers listen for tracks joining.
class GstStream : public MediaStream {
public:
    explicit GstStream(QString id) : _id(std::move(id)) {}
    QString id() const override { return _id; }
    QList<TrackPtr> audioTracks() const override { return ofKind(QStringLiteral("audio")); }
    QList<TrackPtr> videoTracks() const override { return ofKind(QStringLiteral("video")); }
    QCoro::Task<> addTrack(TrackPtr track) override;
    QCoro::Task<> release() override;
    void addNow(TrackPtr track);
    // Renderers follow the stream's tracks as they arrive.
    int listen(std::function<void(const TrackPtr &)> listener);
    void unlisten(int id) { _listeners.remove(id); }

private:
    QList<TrackPtr> ofKind(const QString &kind) const;
    QString _id;
    QList<TrackPtr> _tracks;
    QHash<int, std::function<void(const TrackPtr &)>> _listeners;
    int _nextListener = 0;
};

} // namespace lumivex::media::gst
