/*
 * Shows or counts a remote stream's video by hanging a one-buffer leaky queue and a sink on the
 * tee of its first remote video track. `attach` builds the branch only when none exists and such a
 * track sits in a pipeline; `detach` removes it. The stream's listener runs `attach` again as
 * tracks arrive, and `setView` rebuilds the branch for the new view. Counting and the frame tap
 * run in a pad probe on GStreamer threads, which share `Frames` with this object.
 */
#include "core/webrtc/media/gst/renderer.h"

#include "core/webrtc/media/gst/stream.h"

#include <gst/video/video.h>

namespace lumivex::media::gst {

GstRenderer::~GstRenderer()
{
    // The listener captures `this`, so it is removed before the object goes away.
    if (auto stream = std::dynamic_pointer_cast<GstStream>(_stream))
        stream->unlisten(_listener);
    detach();
}

void GstRenderer::setStream(StreamPtr stream)
{
    if (auto previous = std::dynamic_pointer_cast<GstStream>(_stream))
        previous->unlisten(_listener);
    detach();
    _stream = std::move(stream);
    if (auto gstStream = std::dynamic_pointer_cast<GstStream>(_stream)) {
        _listener = gstStream->listen([this](const TrackPtr &) { attach(); });
    }
    attach();
}

void GstRenderer::setView(QObject *view)
{
    if (_view == view)
        return;
    detach();
    _view = view;
    attach();
}

QCoro::Task<> GstRenderer::dispose()
{
    setStream(nullptr);
    co_return;
}

void GstRenderer::setFrameTap(GstMediaEngine::FrameTap tap)
{
    auto shared = std::make_shared<const GstMediaEngine::FrameTap>(std::move(tap));
    QMutexLocker lock(&_frames->mutex);
    _frames->tap = std::move(shared);
}

void GstRenderer::attach()
{
    // At most one branch at a time; a stream without a remote video track leaves nothing attached.
    if (_branch.bin || !_stream)
        return;
    std::shared_ptr<GstRemoteTrack> video;
    for (const auto &track : _stream->videoTracks())
        if ((video = std::dynamic_pointer_cast<GstRemoteTrack>(track)))
            break;
    if (!video || !video->tee())
        return;
    // `pipeline()` returns a new reference; it is kept in `_pipeline` and dropped in `detach`, or
    // below when parsing fails.
    GstElement *pipeline = video->pipeline();
    if (!pipeline)
        return;
    // I420 goes to the GPU as it is; the conversion for display happens there.
    const bool onScreen = _view && _state->haveQml6;
    // The leaky one-buffer queue drops older frames instead of blocking the tee when the sink
    // falls behind; `async=false` keeps the fakesink from waiting to preroll in a pipeline that is
    // already playing.
    const QString description = onScreen
        ? QStringLiteral("queue max-size-buffers=1 leaky=downstream ! glupload ! glcolorconvert ! "
                         "qml6glsink name=sink sync=false")
        : QStringLiteral("queue max-size-buffers=1 leaky=downstream ! fakesink name=sink sync=false async=false");
    GstElement *bin = nullptr;
    try {
        bin = parseBin(description);
    } catch (const MediaError &error) {
        qCWarning(lcMedia).noquote() << "renderer:" << error.text();
        gst_object_unref(pipeline);
        return;
    }
    if (onScreen) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
        g_object_set(sink, "widget", static_cast<gpointer>(_view.data()), nullptr);
        gst_object_unref(sink);
    }
    GstPad *pad = gst_element_get_static_pad(bin, "sink");
    // The probe holds its own heap copy of the shared pointer, deleted when the probe is removed,
    // so `Frames` stays valid for a buffer still in flight after the renderer is gone.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstRenderer::onFrame, new std::shared_ptr<Frames>(_frames),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Frames> *>(data); });
    gst_object_unref(pad);
    // The widget and the probe are set before linking, so the first frame through is already
    // counted and shown.
    _branch = addTeeBranch(pipeline, video->tee(), bin);
    _pipeline = pipeline;
    _track = video;
}

void GstRenderer::detach()
{
    if (_branch.bin && _pipeline)
        removeTeeBranch(_pipeline, _branch);
    if (_pipeline)
        gst_object_unref(_pipeline);
    _pipeline = nullptr;
    _track.reset();
}

GstPadProbeReturn GstRenderer::onFrame(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    Frames &frames = **static_cast<std::shared_ptr<Frames> *>(data);
    ++frames.count;
    std::shared_ptr<const GstMediaEngine::FrameTap> tap;
    {
        QMutexLocker lock(&frames.mutex);
        // The tap is copied under the lock, so a concurrent `setFrameTap` cannot free it while it
        // runs.
        tap = frames.tap;
    }
    if (tap && *tap)
        tapFrame(pad, GST_PAD_PROBE_INFO_BUFFER(info), *tap);
    return GST_PAD_PROBE_OK;
}

void GstRenderer::tapFrame(GstPad *pad, GstBuffer *buffer, const GstMediaEngine::FrameTap &tap)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    GstVideoInfo info;
    const bool known = buffer && caps && gst_video_info_from_caps(&info, caps);
    if (caps)
        gst_caps_unref(caps);
    // Decoders give planar or semi-planar 8-bit YUV; the first plane is the luma either way.
    if (!known || !GST_VIDEO_INFO_IS_YUV(&info) || GST_VIDEO_INFO_COMP_DEPTH(&info, 0) != 8
        || GST_VIDEO_INFO_N_PLANES(&info) < 2)
        return;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return;
    // The plane pointer is valid only during the call, since the frame is unmapped right after.
    tap({static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
         GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame)});
    gst_video_frame_unmap(&frame);
}

} // namespace lumivex::media::gst
