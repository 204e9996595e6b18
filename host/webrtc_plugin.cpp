/*
 * Starts GStreamer when the WebRTC plug-in registers, then looks up each element factory the media
 * pipelines are built from. registerWith ignores the registrar and drops startEngine's result, so
 * a missing element shows only as a log warning.
 */
#include "webrtc_plugin.h"

#include "host_log.h"

#include <gst/gst.h>

namespace lumivex {

namespace {

// Elements every peer connection, capture and renderer is built from.
constexpr const char *requiredElements[] = {
    "webrtcbin", "nicesrc",  "proxysink", "proxysrc",   "rtph264pay", "rtpopuspay",
    "opusenc",   "opusdec",  "decodebin", "ximagesrc",  "qml6glsink", "volume",
};

} // namespace

void WebRtcPlugin::registerWith(const PluginRegistrar &)
{
    startEngine();
}

bool WebRtcPlugin::startEngine()
{
    GError *error = nullptr;
    // With no argv, GStreamer parses no command-line options; the fallback text covers a failure
    // that sets no GError.
    if (!gst_init_check(nullptr, nullptr, &error)) {
        qCWarning(lcHost) << "GStreamer did not start:" << (error ? error->message : "unknown error");
        g_clear_error(&error);
        return false;
    }
    bool complete = true;
    // The loop checks every element rather than stopping at the first gap, so one run logs all the
    // missing ones.
    for (const char *name : requiredElements) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (!factory) {
            qCWarning(lcHost) << "GStreamer element missing:" << name;
            complete = false;
            continue;
        }
        gst_object_unref(factory);
    }
    return complete;
}

} // namespace lumivex
