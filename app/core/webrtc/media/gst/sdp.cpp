/*
 * Converts session descriptions between the engine's text form and webrtcbin's objects, and reads
 * each media section's mid out of raw SDP text.
 */
#include "core/webrtc/media/gst/sdp.h"

#include "core/webrtc/media/gst/pipeline.h"

namespace lumivex::media::gst {

QString sdpType(GstWebRTCSDPType type) { return QString::fromUtf8(gst_webrtc_sdp_type_to_string(type)); }

GstWebRTCSessionDescription *toGst(const SessionDescription &description)
{
    GstWebRTCSDPType type;
    // The type must match exactly in lower case; any other value throws.
    if (description.type == QLatin1String("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == QLatin1String("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (description.type == QLatin1String("pranswer"))
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else
        throw MediaError(QStringLiteral("unsupported description type \"%1\"").arg(description.type));
    GstSDPMessage *sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.toUtf8().constData(), &sdp) != GST_SDP_OK || !sdp)
        throw MediaError(QStringLiteral("the description's SDP cannot be read"));
    if (gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        throw MediaError(QStringLiteral("the description's SDP has no media"));
    }
    // The description takes ownership of `sdp`.
    return gst_webrtc_session_description_new(type, sdp);
}

SessionDescription fromReply(GstStructure *reply, const char *field)
{
    GstWebRTCSessionDescription *description = nullptr;
    // The reply is freed on every path, including when the field is missing.
    if (reply)
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (reply)
        gst_structure_free(reply);
    if (!description)
        throw MediaError(QStringLiteral("no %1 was made").arg(QLatin1String(field)));
    // The text comes from GLib, so it is freed once copied.
    gchar *text = gst_sdp_message_as_text(description->sdp);
    SessionDescription out{QString::fromUtf8(text), sdpType(description->type)};
    g_free(text);
    gst_webrtc_session_description_free(description);
    return out;
}

QStringList mediaIds(const QString &sdp)
{
    QStringList mids;
    // Stays at -1 until the first `m=` line, so attributes of the session part are ignored.
    int section = -1;
    for (const auto &line : sdp.split(QStringLiteral("\n"))) {
        // Trimming removes the '\r' of CRLF line endings.
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("m="))) {
            ++section;
            // Each section gets a slot even without `a=mid:`; "m=audio…\na=mid:0\nm=video…" gives
            // ["0", ""].
            mids.append(QString());
        } else if (section >= 0 && trimmed.startsWith(QLatin1String("a=mid:"))) {
            // Six characters skip "a=mid:"; a second mid in the same section replaces the first.
            mids[section] = trimmed.mid(6);
        }
    }
    return mids;
}

} // namespace lumivex::media::gst
