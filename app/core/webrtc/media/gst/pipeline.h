#pragma once

// One GStreamer pipeline with a clean teardown, the parse helpers that build pipelines and
// bins from descriptions, and the tee branches that captures and renderers hang off.

#include "core/webrtc/media/gst/engine_state.h"

#include <gst/gst.h>

#include <QMutex>
#include <QString>

#include <memory>

namespace lumivex::media::gst {

// The message of `error`, which it frees.
QString errorOf(GError *error);

// One pipeline, its last error (set from GStreamer threads), and a clean teardown.
class Pipeline {
public:
    Pipeline(const std::shared_ptr<GstEngineState> &state, GstElement *pipeline, QString name);
    ~Pipeline() { shutDown(); }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    GstElement *get() const { return _pipeline; }
    GstElement *byName(const char *name) const { return _pipeline ? gst_bin_get_by_name(GST_BIN(_pipeline), name) : nullptr; }

    QString lastError() const;

    bool play() { return _pipeline && gst_element_set_state(_pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }

    // Main thread only. Idempotent.
    void shutDown();

private:
    static GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data);

    std::weak_ptr<GstEngineState> _state;
    GstElement *_pipeline;
    QString _name;
    mutable QMutex _mutex;
    QString _error;
};

// Both throw MediaError with the description and GStreamer's reason.
GstElement *parseBin(const QString &description);
GstElement *parsePipeline(const QString &description);
bool hasElement(const char *name);

// A tee's branch: request pad, and the elements hung on it.
struct TeeBranch {
    GstElement *tee = nullptr;
    GstPad *teePad = nullptr;
    GstElement *bin = nullptr;
};

TeeBranch addTeeBranch(GstElement *pipeline, GstElement *tee, GstElement *bin);
// Main thread. Releasing the tee's pad first means no buffer enters the branch afterwards.
void removeTeeBranch(GstElement *pipeline, TeeBranch &branch);

} // namespace lumivex::media::gst
