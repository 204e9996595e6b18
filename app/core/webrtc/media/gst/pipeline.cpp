/*
 * Wraps one GStreamer pipeline so that every pipeline runs on the engine's shared clock and base
 * time, and tears it down in a fixed order; also builds elements from text descriptions and adds
 * or removes tee branches. Bus messages are handled synchronously on the thread that posts them:
 * latency messages go to the main thread, and errors are logged with the first one kept in
 * `_error` under `_mutex`. Each constructed Pipeline adds one to the engine's `livePipelines`, and
 * `shutDown` takes it back while the engine state still exists.
 */
#include "core/webrtc/media/gst/pipeline.h"

#include "core/webrtc/media/media_engine.h"

namespace lumivex::media::gst {

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards; a null
// error gives "unknown error".
QString errorOf(GError *error)
{
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    if (error)
        g_error_free(error);
    return text;
}

Pipeline::Pipeline(const std::shared_ptr<GstEngineState> &state, GstElement *pipeline, QString name)
    : _state(state), _pipeline(pipeline), _name(std::move(name))
{
    // One clock and one base time for all pipelines make their running times comparable; a start
    // time of NONE keeps the pipeline from choosing a new base time on each change to PLAYING.
    gst_pipeline_use_clock(GST_PIPELINE(_pipeline), state->clock);
    gst_element_set_base_time(_pipeline, state->baseTime);
    gst_element_set_start_time(_pipeline, GST_CLOCK_TIME_NONE);
    GstBus *bus = gst_element_get_bus(_pipeline);
    // The handler gets the raw `this`, so it must be removed before the object dies, which
    // `shutDown` does.
    gst_bus_set_sync_handler(bus, &Pipeline::onMessage, this, nullptr);
    gst_object_unref(bus);
    ++state->livePipelines;
}

QString Pipeline::lastError() const
{
    QMutexLocker lock(&_mutex);
    return _error;
}

void Pipeline::shutDown()
{
    if (!_pipeline)
        return;
    // Moving to NULL first stops the streaming threads, so no handler runs once it is removed and
    // the pipeline unreferenced below.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(_pipeline);
    _pipeline = nullptr;
    // The engine state may already be gone; the counter is then not touched.
    if (auto state = _state.lock())
        --state->livePipelines;
}

GstBusSyncReply Pipeline::onMessage(GstBus *, GstMessage *message, gpointer data)
{
    auto *self = static_cast<Pipeline *>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
        // Latency is recomputed on the main thread, as a bus watch would.
        GstElement *pipeline = GST_ELEMENT(gst_object_ref(self->_pipeline));
        if (auto state = self->_state.lock())
            onMainThread(state, [pipeline] {
                gst_bin_recalculate_latency(GST_BIN(pipeline));
                gst_object_unref(pipeline);
            });
        else
            gst_object_unref(pipeline);
        // Every message is dropped here, so nothing queues on the bus without a watch to drain it.
        return GST_BUS_DROP;
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        if (isError)
            gst_message_parse_error(message, &error, &debug);
        else
            gst_message_parse_warning(message, &error, &debug);
        const QString source = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)));
        const QString text = errorOf(error);
        qCWarning(lcMedia).noquote() << self->_name << (isError ? "error from" : "warning from") << source << ":"
                                     << text << (debug ? debug : "");
        g_free(debug);
        // Only the first error is kept; later errors and all warnings go only to the log.
        if (isError) {
            QMutexLocker lock(&self->_mutex);
            if (self->_error.isEmpty())
                self->_error = text;
        }
    }
    return GST_BUS_DROP;
}
GstElement *parseBin(const QString &description)
{
    GError *error = nullptr;
    // TRUE ghosts the bin's unlinked pads, which gives the bin the "sink" pad that `addTeeBranch`
    // links to.
    GstElement *bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (!bin)
        throw MediaError(QStringLiteral("cannot build \"%1\": %2").arg(description, errorOf(error)));
    return bin;
}

GstElement *parsePipeline(const QString &description)
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    // `gst_parse_launch` can return an element and also set an error for a recoverable problem;
    // both cases count as failure here.
    if (!pipeline || error) {
        if (pipeline)
            gst_object_unref(pipeline);
        throw MediaError(QStringLiteral("cannot build \"%1\": %2").arg(description, errorOf(error)));
    }
    return pipeline;
}

bool hasElement(const char *name)
{
    // Only looks up the factory; no element is created.
    GstElementFactory *factory = gst_element_factory_find(name);
    if (!factory)
        return false;
    gst_object_unref(factory);
    return true;
}

TeeBranch addTeeBranch(GstElement *pipeline, GstElement *tee, GstElement *bin)
{
    // Playing before it is linked: a push into a flushing branch would stop the whole capture.
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    // The request pad comes back with a reference, which the branch holds until `removeTeeBranch`
    // releases it.
    TeeBranch branch{tee, gst_element_request_pad_simple(tee, "src_%u"), bin};
    GstPad *sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(branch.teePad, sink);
    gst_object_unref(sink);
    return branch;
}

void removeTeeBranch(GstElement *pipeline, TeeBranch &branch)
{
    // A branch already reset to `{}` has no bin, so removing it again does nothing.
    if (!branch.bin)
        return;
    if (branch.teePad) {
        GstPad *peer = gst_pad_get_peer(branch.teePad);
        if (peer) {
            gst_pad_unlink(branch.teePad, peer);
            gst_object_unref(peer);
        }
        // Releasing the pad from the tee comes before unreferencing, which drops the reference
        // taken on request.
        gst_element_release_request_pad(branch.tee, branch.teePad);
        gst_object_unref(branch.teePad);
    }
    // The bin goes to NULL before it leaves the pipeline so that its queue thread stops first.
    gst_element_set_state(branch.bin, GST_STATE_NULL);
    if (pipeline)
        gst_bin_remove(GST_BIN(pipeline), branch.bin);
    branch = {};
}

} // namespace lumivex::media::gst
