#include "core/webrtc/media/gst/echo_reference.h"

#include "core/webrtc/media/media_engine.h"

#include <QCoro/QCoroTimer>

namespace lumivex::media::gst {

namespace {

std::atomic<int> probeCounter{0};

} // namespace

EchoReference::EchoReference(const std::shared_ptr<GstEngineState> &state)
    : _probeName(QStringLiteral("lumivex-echo-probe-%1").arg(++probeCounter))
{
    // The format of the microphone's webrtcdsp (its rate must match). The sink does not wait
    // for the clock: the probe should hold what was played as soon as it is captured.
    _pipeline = std::make_unique<Pipeline>(
        state,
        parsePipeline(QStringLiteral("pulsesrc device=@DEFAULT_MONITOR@ provide-clock=false ! audioconvert ! audioresample ! "
                                     "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2 ! "
                                     "webrtcechoprobe name=%1 ! fakesink sync=false async=false")
                          .arg(_probeName)),
        _probeName);
    GstElement *probe = _pipeline->byName(_probeName.toUtf8().constData());
    GstPad *pad = gst_element_get_static_pad(probe, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &EchoReference::onBuffer, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(probe);
}

EchoReference::~EchoReference()
{
    // Before the flag the pad probe writes goes.
    _pipeline->shutDown();
}

QCoro::Task<> EchoReference::open(std::chrono::milliseconds timeout)
{
    if (!_pipeline->play())
        throw MediaError(QStringLiteral("the output's monitor cannot start: %1").arg(_pipeline->lastError()));
    for (std::chrono::milliseconds waited{0}; !_flowing.load(); waited += std::chrono::milliseconds(10)) {
        const QString error = _pipeline->lastError();
        if (!error.isEmpty() || waited >= timeout) {
            _pipeline->shutDown();
            throw MediaError(QStringLiteral("the output's monitor gives nothing: %1")
                                 .arg(error.isEmpty() ? QStringLiteral("no data") : error));
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
}

GstPadProbeReturn EchoReference::onBuffer(GstPad *, GstPadProbeInfo *, gpointer data)
{
    static_cast<EchoReference *>(data)->_flowing = true;
    return GST_PAD_PROBE_OK;
}

} // namespace lumivex::media::gst
