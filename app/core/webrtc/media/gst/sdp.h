#pragma once

// Session descriptions between the engine API's text form and webrtcbin's.

#include "core/webrtc/media/media_engine.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QStringList>

namespace lumivex::media::gst {

QString sdpType(GstWebRTCSDPType type);
// Throws MediaError for an unknown type or an SDP that cannot be read or has no media.
GstWebRTCSessionDescription *toGst(const SessionDescription &description);
// The description under `field` of a promise reply, which it frees; throws when there is none.
SessionDescription fromReply(GstStructure *reply, const char *field);
// The value of `a=mid:` of each media section, in order.
QStringList mediaIds(const QString &sdp);

} // namespace lumivex::media::gst
