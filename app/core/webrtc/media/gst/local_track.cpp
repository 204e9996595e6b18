/*
 * Runs one capture pipeline per local track. The constructor parses the description, which must
 * contain a tee named "t", and puts a buffer probe on that tee's sink pad. open() plays the
 * pipeline and polls every 10 ms until the probe has seen a buffer, failing on a pipeline error or
 * once the count reaches 5000. Each addProxyBranch hangs a queue and proxysink off the tee to feed
 * a given proxysrc and returns an id for removeBranch. shutDown removes every branch, stops the
 * pipeline and drops the held resource.
 */
#include "core/webrtc/media/gst/local_track.h"

#include <QCoro/QCoroTimer>

#include <chrono>
#include <cstring>

namespace lumivex::media::gst {

GstLocalTrack::GstLocalTrack(std::shared_ptr<GstEngineState> state, QString kind, const QString &description, int frameRate)
    : _state(std::move(state))
    , _id(_state->nextId(kind == QLatin1String("audio") ? "audio" : "video"))
    , _kind(std::move(kind))
    , _frameRate(frameRate)
{
    _pipeline = std::make_unique<Pipeline>(_state, parsePipeline(description), _id);
    GstElement *tee = _pipeline->byName("t");
    GstPad *pad = gst_element_get_static_pad(tee, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstLocalTrack::onBuffer, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(tee);
}

QCoro::Task<> GstLocalTrack::open()
{
    if (!_pipeline->play())
        throw MediaError(QStringLiteral("%1 capture cannot start: %2").arg(_kind, _pipeline->lastError()));
    // waited counts sleeps of 10 ms, not elapsed time, so the limit is 500 polls.
    for (int waited = 0; !_flowing.load(); waited += 10) {
        const QString error = _pipeline->lastError();
        if (!error.isEmpty() || waited >= 5000) {
            _pipeline->shutDown();
            throw MediaError(QStringLiteral("%1 capture failed: %2").arg(_kind, error.isEmpty() ? QStringLiteral("no data") : error));
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
}

void GstLocalTrack::setEnabled(bool enabled)
{
    _enabled = enabled;
    // Only a pipeline with an element named gain mutes here; otherwise just the flag changes,
    // which onBuffer reads for video.
    if (GstElement *gain = _pipeline->byName("gain")) {
        g_object_set(gain, "mute", !enabled, nullptr);
        gst_object_unref(gain);
    }
}

QCoro::Task<> GstLocalTrack::stop()
{
    shutDown();
    co_return;
}

QCoro::Task<> GstLocalTrack::setVolume(double gain)
{
    if (GstElement *volume = _pipeline->byName("gain")) {
        g_object_set(volume, "volume", gain, nullptr);
        gst_object_unref(volume);
    }
    co_return;
}

int GstLocalTrack::addProxyBranch(GstElement *proxySrc)
{
    if (!_pipeline->get())
        throw MediaError(QStringLiteral("track %1 is stopped").arg(_id));
    GstElement *tee = _pipeline->byName("t");
    // Video queues at most one buffer and audio ten; leaky=downstream drops the oldest, so a slow
    // consumer does not stall the tee.
    GstElement *bin = parseBin(QStringLiteral("queue max-size-buffers=%1 leaky=downstream ! proxysink name=out")
                                   .arg(_kind == QLatin1String("video") ? 1 : 10));
    GstElement *proxySink = gst_bin_get_by_name(GST_BIN(bin), "out");
    g_object_set(proxySrc, "proxysink", proxySink, nullptr);
    gst_object_unref(proxySink);
    // Ids start at 1 and grow with each branch; they are never reused.
    _branches.insert(++_nextBranch, addTeeBranch(_pipeline->get(), tee, bin));
    gst_object_unref(tee);
    return _nextBranch;
}

void GstLocalTrack::removeBranch(int id)
{
    auto it = _branches.find(id);
    if (it == _branches.end())
        return;
    removeTeeBranch(_pipeline->get(), *it);
    _branches.erase(it);
}

GstPadProbeReturn GstLocalTrack::onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *self = static_cast<GstLocalTrack *>(data);
    self->_flowing = true;
    // Audio and enabled video pass untouched; a disabled video frame is made writable and painted
    // black (luma 16, chroma 128).
    if (self->_enabled.load() || self->_kind != QLatin1String("video"))
        return GST_PAD_PROBE_OK;
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        // I420: the luma plane is the first two thirds.
        const gsize luma = map.size * 2 / 3;
        memset(map.data, 16, luma);
        memset(map.data + luma, 128, map.size - luma);
        gst_buffer_unmap(buffer, &map);
    }
    Q_UNUSED(pad);
    return GST_PAD_PROBE_OK;
}

void GstLocalTrack::shutDown()
{
    for (auto &branch : _branches)
        removeTeeBranch(_pipeline->get(), branch);
    _branches.clear();
    _pipeline->shutDown();
    _resource.reset();
}

} // namespace lumivex::media::gst
