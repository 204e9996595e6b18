/*
 * Builds and runs one WebRTC connection as a GStreamer pipeline around a single webrtcbin. Sent
 * tracks arrive from their capture pipelines through a proxysrc, get encoded and payloaded, and
 * enter webrtcbin on a requested sink pad. Received pads are decoded and routed to an audio output
 * with gain, limiter and a peak meter, or to a video tee. Signal handlers run on GStreamer threads
 * and reach the connection only through a weak pointer, hopping to the main thread before touching
 * any state. Negotiation goes through coroutines that await webrtcbin promises, and shutDown
 * unhooks the signals, the capture branches and then the pipeline.
 */
#include "core/webrtc/media/gst/peer_connection.h"

#include "core/webrtc/media/gst/promise.h"

#include <QCoro/QCoroTimer>
#include <QRegularExpression>

#include <chrono>
#include <cmath>

namespace lumivex::media::gst {

GstPeerConnection::GstPeerConnection(std::shared_ptr<GstEngineState> state, const ConstraintMap &configuration)
    : _state(std::move(state))
{
    // The id names the pipeline and later prefixes every remote track id, so remote tracks from
    // different connections do not collide.
    _id = _state->nextId("pc");
    GstElement *pipeline = gst_pipeline_new(_id.toUtf8().constData());
    _webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    if (!_webrtc) {
        gst_object_unref(pipeline);
        // Nothing owns the new pipeline yet, so it is released here before throwing.
        throw MediaError(QStringLiteral("webrtcbin is missing (plug-in webrtc, gstreamer1.0-plugins-bad)"));
    }
    // An extra reference held in _webrtc, released only in shutDown, so the element stays valid
    // after the pipeline is torn down.
    gst_object_ref(_webrtc);
    gst_bin_add(GST_BIN(pipeline), _webrtc);
    _pipeline = std::make_unique<Pipeline>(_state, pipeline, _id);
    gst_util_set_object_arg(G_OBJECT(_webrtc), "bundle-policy", "max-bundle");
    g_object_set(_webrtc, "latency", _state->latencyMs, nullptr);
    // Only the first STUN entry is used; for a server whose "urls" is an array, only its first
    // element is looked at, and TURN entries are ignored.
    const Json servers = configuration.value("iceServers", Json::array());
    for (const auto &server : servers) {
        Json urls = server.value("urls", Json());
        if (urls.is_array())
            urls = urls.empty() ? Json() : urls[0];
        if (urls.is_string() && urls.get<std::string>().starts_with("stun:")) {
            // webrtcbin takes stun://host:port.
            const std::string url = "stun://" + urls.get<std::string>().substr(5);
            g_object_set(_webrtc, "stun-server", url.c_str(), nullptr);
            break;
        }
    }
    if (!_pipeline->play())
        throw MediaError(QStringLiteral("the peer connection cannot start: %1").arg(_pipeline->lastError()));
}

// Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
// object; call it right after creation. Each handler owns its own heap context, which freeContext
// deletes when the handler is disconnected.
void GstPeerConnection::connectSignals()
{
    auto freeContext = [](gpointer data, GClosure *) { delete static_cast<SignalContext *>(data); };
    g_signal_connect_data(_webrtc, "on-ice-candidate", G_CALLBACK(&GstPeerConnection::onIceCandidateSignal),
                          new SignalContext{_state, _id, weak_from_this()}, freeContext, GConnectFlags(0));
    g_signal_connect_data(_webrtc, "pad-added", G_CALLBACK(&GstPeerConnection::onPadAdded),
                          new SignalContext{_state, _id, weak_from_this()}, freeContext, GConnectFlags(0));
}

QCoro::Task<SenderPtr> GstPeerConnection::addTrack(TrackPtr track, StreamPtr stream)
{
    // Only GstLocalTrack has the tee that addProxyBranch branches from.
    auto local = std::dynamic_pointer_cast<GstLocalTrack>(track);
    if (!local)
        throw MediaError(QStringLiteral("only captured tracks can be sent"));
    if (!_pipeline->get())
        throw MediaError(QStringLiteral("the peer connection is closed"));
    const bool video = local->kind() == QLatin1String("video");
    const QString chain = video ? videoChain(local->frameRate()) : audioChain();
    GstElement *bin = parseBin(QStringLiteral("proxysrc name=in ! ") + chain);
    gst_bin_add(GST_BIN(_pipeline->get()), bin);
    // Every sent track gets its own newly requested sink pad, so its own media section.
    GstPad *sinkPad = gst_element_request_pad_simple(_webrtc, "sink_%u");
    GstPad *binSrc = gst_element_get_static_pad(bin, "src");
    const bool linked = gst_pad_link(binSrc, sinkPad) == GST_PAD_LINK_OK;
    gst_object_unref(binSrc);
    // One stream: every sent track carries the same msid.
    if (stream)
        g_object_set(sinkPad, "msid", stream->id().toUtf8().constData(), nullptr);
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        // Video answers NACKs with retransmissions (RTX): on a lossy link a lost packet costs one
        // round trip instead of a broken picture until the next key frame.
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", video,
                     nullptr);
        gst_object_unref(transceiver);
    }
    gst_object_unref(sinkPad);
    // The bin is stopped and removed so a failed link leaves no orphan elements in the pipeline.
    if (!linked) {
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(_pipeline->get()), bin);
        throw MediaError(QStringLiteral("cannot link the %1 track to the peer connection").arg(local->kind()));
    }
    // The bin must be playing before the branch is added, since addProxyBranch requires a proxysrc
    // that is already playing.
    gst_element_sync_state_with_parent(bin);
    GstElement *proxySrc = gst_bin_get_by_name(GST_BIN(bin), "in");
    int branch = 0;
    try {
        branch = local->addProxyBranch(proxySrc);
    } catch (...) {
        gst_object_unref(proxySrc);
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(_pipeline->get()), bin);
        throw;
    }
    gst_object_unref(proxySrc);

    // The sender gets the bin's encoder and videorate elements so later parameter changes reach
    // the running chain.
    auto sender = std::make_shared<GstSender>(track, gst_bin_get_by_name(GST_BIN(bin), "encoder"),
                                              gst_bin_get_by_name(GST_BIN(bin), "rate"));
    // Recorded so shutDown can remove the capture branch and applyAnswer can find the audio
    // senders.
    _sent.append({local, branch, sender});
    _transceivers.append(std::make_shared<GstTransceiver>(sender));
    co_return sender;
}

QCoro::Task<QList<SenderPtr>> GstPeerConnection::senders()
{
    QList<SenderPtr> out;
    for (const auto &sent : _sent)
        out.append(sent.sender);
    co_return out;
}

QCoro::Task<QList<TransceiverPtr>> GstPeerConnection::transceivers()
{
    QList<TransceiverPtr> out;
    for (const auto &transceiver : _transceivers)
        out.append(transceiver);
    co_return out;
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer(ConstraintMap)
{
    // The offer names each section's SSRC only once its stream's caps reached webrtcbin;
    // without it a receiver cannot tell two audio sections apart.
    auto self = shared_from_this();
    // Polls every 5 ms for at most 3000 ms (600 waits), then offers anyway. `self` keeps the
    // connection alive across the sleeps.
    for (int waited = 0; !self->sendersNegotiated() && waited < 3000; waited += 5)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // liveWebrtc throws when closed and returns an owned reference, so webrtcbin survives the
    // await even if shutDown runs meanwhile.
    auto webrtc = liveWebrtc();
    GstStructure *reply = co_await awaitPromise(_state, [webrtc](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    });
    gst_object_unref(webrtc);
    co_return fromReply(reply, "offer");
}

// Unlike createOffer, nothing is awaited before answering.
QCoro::Task<SessionDescription> GstPeerConnection::createAnswer(ConstraintMap)
{
    auto webrtc = liveWebrtc();
    GstStructure *reply = co_await awaitPromise(_state, [webrtc](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
    });
    gst_object_unref(webrtc);
    co_return fromReply(reply, "answer");
}

QCoro::Task<> GstPeerConnection::applyDescription(const char *signal, GstWebRTCSessionDescription *description)
{
    // Owned from here, whether webrtcbin takes it or the connection is gone or refuses it.
    std::unique_ptr<GstWebRTCSessionDescription, void (*)(GstWebRTCSessionDescription *)> owned(
        description, gst_webrtc_session_description_free);
    // The extra reference keeps webrtcbin alive through the await; the deleter drops it on every
    // exit path, including a throw.
    std::unique_ptr<GstElement, void (*)(GstElement *)> webrtc(liveWebrtc(),
                                                                [](GstElement *element) { gst_object_unref(element); });
    GstElement *target = webrtc.get();
    GstStructure *reply = co_await awaitPromise(_state, [target, signal, description](GstPromise *promise) {
        g_signal_emit_by_name(target, signal, description, promise);
    });
    if (reply)
        gst_structure_free(reply);
}

QCoro::Task<> GstPeerConnection::setLocalDescription(SessionDescription description)
{
    co_await applyDescription("set-local-description", toGst(description));
    // The local mids are known only after the description is applied, which is why candidates are
    // held back until now.
    _localMids = mediaIds(description.sdp);
    // Candidates gathered before the mids were known go out now.
    const auto early = std::exchange(_earlyCandidates, {});
    for (const auto &[index, line] : early)
        deliverCandidate(index, line);
}

QCoro::Task<> GstPeerConnection::setRemoteDescription(SessionDescription description)
{
    GstWebRTCSessionDescription *gstDescription = toGst(description);
    // Receivers are prepared before webrtcbin sees the offer so its sections match the recvonly
    // transceivers added there; the SDP is read before applyDescription takes ownership.
    if (description.type == QLatin1String("offer"))
        prepareReceivers(gstDescription->sdp);
    co_await applyDescription("set-remote-description", gstDescription);
    _remoteMids = mediaIds(description.sdp);
    _remoteSdp = description.sdp;
    if (description.type == QLatin1String("answer"))
        applyAnswer(description.sdp);
}

QCoro::Task<> GstPeerConnection::addCandidate(IceCandidate candidate)
{
    if (candidate.candidate.isEmpty())
        co_return; // the end of the remote candidates: nothing to add
    // An explicit sdpMLineIndex wins; otherwise the mid's position in the remote description is
    // used, e.g. mid "1" listed second gives index 1. An unknown mid gives -1 and throws.
    int index = candidate.sdpMLineIndex.value_or(-1);
    if (index < 0 && !candidate.sdpMid.isNull())
        index = int(_remoteMids.indexOf(candidate.sdpMid));
    if (index < 0)
        throw MediaError(QStringLiteral("the candidate names no media section"));
    if (!_pipeline->get())
        throw MediaError(QStringLiteral("the peer connection is closed"));
    g_signal_emit_by_name(_webrtc, "add-ice-candidate", guint(index), candidate.candidate.toUtf8().constData());
    co_return;
}

// Same as release: both run shutDown.
QCoro::Task<> GstPeerConnection::close()
{
    shutDown();
    co_return;
}

QCoro::Task<> GstPeerConnection::release()
{
    shutDown();
    co_return;
}

bool GstPeerConnection::sendersNegotiated() const
{
    if (!_webrtc)
        return true;
    bool all = true;
    // A pad without current caps, or whose caps lack an ssrc field, makes the answer false; with
    // no sink pads the result is true.
    GstIterator *pads = gst_element_iterate_sink_pads(_webrtc);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        GstPad *pad = GST_PAD(g_value_get_object(&item));
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps || !gst_structure_has_field(gst_caps_get_structure(caps, 0), "ssrc"))
            all = false;
        if (caps)
            gst_caps_unref(caps);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return all;
}

// Returns a new reference that the caller must unref; throws once the pipeline is gone.
GstElement *GstPeerConnection::liveWebrtc() const
{
    if (!_pipeline->get())
        throw MediaError(QStringLiteral("the peer connection is closed"));
    return GST_ELEMENT(gst_object_ref(_webrtc));
}

QString GstPeerConnection::videoChain(int frameRate) const
{
    // Latest frame only; zero-latency x264 with a key frame every 2 s; parameter sets with
    // every key frame. The senders' parameters set the bitrate later.
    frameRate = frameRate > 0 ? frameRate : 30;
    // Any other configured encoder is used by element name with only the profile constraint; the
    // bitrate and key-frame settings apply only to x264enc.
    const QString encoder = _state->videoEncoder == QLatin1String("x264enc")
                                ? QStringLiteral("x264enc name=encoder tune=zerolatency speed-preset=ultrafast "
                                                 "bitrate=6000 vbv-buf-capacity=300 key-int-max=%1 ! "
                                                 "video/x-h264,profile=constrained-baseline")
                                      .arg(2 * frameRate)
                                : QStringLiteral("%1 name=encoder ! video/x-h264,profile=constrained-baseline")
                                      .arg(_state->videoEncoder);
    // The first arg fills %1 with the encoder, the second fills %2 with the rate. The one-buffer
    // leaky queue drops older frames when encoding lags.
    return QStringLiteral("queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
                          "videorate name=rate drop-only=true max-rate=%2 ! %1 ! h264parse ! "
                          "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 pt=96 ! "
                          "capsfilter caps=\"application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000\"")
        .arg(encoder)
        .arg(frameRate);
}

QString GstPeerConnection::audioChain()
{
    // The payloader's caps decide the offer's Opus format line: in-band FEC is announced there.
    return QStringLiteral("queue ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
                          "opusenc name=encoder inband-fec=true bitrate=128000 ! rtpopuspay pt=111 ! "
                          "capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                          "clock-rate=48000,encoding-params=(string)2,useinbandfec=(string)1\"");
}

void GstPeerConnection::applyAnswer(const QString &sdp)
{
    // Takes the first maxaveragebitrate anywhere in the answer, e.g. "maxaveragebitrate=192000"
    // sets maxBitrate 192000 on every audio sender; an answer without it changes nothing.
    const auto match = QRegularExpression(QStringLiteral("maxaveragebitrate=(\\d+)")).match(sdp);
    if (!match.hasMatch())
        return;
    for (const auto &sent : _sent) {
        if (sent.track->kind() != QLatin1String("audio"))
            continue;
        RtpParameters parameters = sent.sender->parameters();
        // A sender with no encodings gets one so the limit has somewhere to go.
        if (parameters.encodings.isEmpty())
            parameters.encodings.append(RtpEncoding{});
        parameters.encodings[0].maxBitrate = match.captured(1).toInt();
        sent.sender->setParameters(parameters); // completes at once
    }
}

void GstPeerConnection::prepareReceivers(const GstSDPMessage *offer)
{
    // A connection that already sends adds no receive transceivers.
    if (!_sent.isEmpty())
        return;
    for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
        const GstSDPMedia *media = gst_sdp_message_get_media(offer, i);
        const QString kind = QString::fromUtf8(gst_sdp_media_get_media(media));
        if (kind != QLatin1String("audio") && kind != QLatin1String("video"))
            continue;
        GstCaps *caps = gst_caps_new_empty();
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            // Formats for which no caps can be built are skipped.
            const int pt = QString::fromUtf8(gst_sdp_media_get_format(media, f)).toInt();
            GstCaps *format = gst_sdp_media_get_caps_from_media(media, pt);
            if (!format)
                continue;
            GstStructure *s = gst_caps_get_structure(format, 0);
            const QString name = QString::fromUtf8(gst_structure_get_string(s, "encoding-name")).toUpper();
            const bool decodable = name == QLatin1String("H264") || name == QLatin1String("VP8")
                                   || name == QLatin1String("VP9") || name == QLatin1String("OPUS");
            if (!decodable) {
                gst_caps_unref(format);
                continue;
            }
            // Renames the structure to the RTP media type that webrtcbin matches transceiver caps
            // against.
            gst_structure_set_name(s, "application/x-rtp");
            gst_sdp_media_attributes_to_caps(media, format);
            // Only the codec's own fields: the offer's session attributes (ICE credentials,
            // fingerprint, setup role), SSRCs and other extensions are not ours to answer with.
            gst_structure_filter_and_map_in_place(
                s,
                [](GQuark field, GValue *, gpointer) -> gboolean {
                    const gchar *name = g_quark_to_string(field);
                    return !g_str_has_prefix(name, "a-") && !g_str_has_prefix(name, "ssrc-")
                           && !g_str_has_prefix(name, "extmap-") && !g_str_has_prefix(name, "x-");
                },
                nullptr);
            gst_structure_set(s, "media", G_TYPE_STRING, kind.toUtf8().constData(), nullptr);
            // After the filter dropped every extmap field, only the transport-wide-cc extension is
            // added back: a value "5 <uri>" becomes the field extmap-5 holding the URI, plus
            // transport-cc feedback.
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
                if (g_strcmp0(attribute->key, "extmap") != 0 || !attribute->value)
                    continue;
                const QString value = QString::fromUtf8(attribute->value);
                if (!value.contains(QLatin1String("transport-wide-cc")))
                    continue;
                const QStringList parts = value.split(QLatin1Char(' '));
                const QString field = QStringLiteral("extmap-%1").arg(parts.value(0).toInt());
                gst_structure_set(s, field.toUtf8().constData(), G_TYPE_STRING, parts.value(1).toUtf8().constData(),
                                  "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
            }
            gst_caps_append(caps, format);
            break; // the offer's first codec that decodes here is the one answered
        }
        // A section with no codec decodable here gets no transceiver.
        if (gst_caps_is_empty(caps)) {
            gst_caps_unref(caps);
            continue;
        }
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        // A recvonly transceiver whose caps carry the chosen codec for that section.
        g_signal_emit_by_name(_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                              &transceiver);
        gst_caps_unref(caps);
        if (transceiver) {
            // The jitter buffer asks for lost video packets again while it can still wait for them.
            if (QString::fromUtf8(gst_sdp_media_get_media(media)) == QLatin1String("video"))
                g_object_set(transceiver, "do-nack", TRUE, nullptr);
            gst_object_unref(transceiver);
        }
    }
}

// Runs on a GStreamer thread: the candidate line is copied into a QString before the hop, and the
// connection is reached only if it still exists on the main thread.
void GstPeerConnection::onIceCandidateSignal(GstElement *, guint index, gchar *line, gpointer data)
{
    const auto *context = static_cast<SignalContext *>(data);
    const QString text = QString::fromUtf8(line);
    std::weak_ptr<GstPeerConnection> weak = context->connection;
    onMainThread(context->state, [weak, index, text] {
        if (auto pc = weak.lock())
            pc->deliverCandidate(int(index), text);
    });
}

// Candidates are dropped once closed, queued until the local mids exist, and otherwise passed on
// with the mid at their index (empty when the index is past the list).
void GstPeerConnection::deliverCandidate(int index, const QString &line)
{
    if (!_pipeline->get())
        return;
    if (_localMids.isEmpty()) {
        _earlyCandidates.append({index, line});
        return;
    }
    if (_onCandidate)
        _onCandidate(IceCandidate{line, _localMids.value(index), index});
}

void GstPeerConnection::onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data)
{
    // webrtcbin also adds sink pads; only its source pads carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    const auto *context = static_cast<SignalContext *>(data);
    QString kind;
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        GstWebRTCKind transceiverKind = GST_WEBRTC_KIND_UNKNOWN;
        g_object_get(transceiver, "kind", &transceiverKind, nullptr);
        if (transceiverKind == GST_WEBRTC_KIND_AUDIO)
            kind = QStringLiteral("audio");
        else if (transceiverKind == GST_WEBRTC_KIND_VIDEO)
            kind = QStringLiteral("video");
        gst_object_unref(transceiver);
    }
    // The transceiver's kind is preferred; failing that, the "media" field of the pad's current
    // caps, or of its queried caps.
    GstCaps *caps = kind.isEmpty() ? gst_pad_get_current_caps(pad) : nullptr;
    if (!caps && kind.isEmpty())
        caps = gst_pad_query_caps(pad, nullptr);
    if (caps) {
        const gchar *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        kind = QString::fromUtf8(media);
        gst_caps_unref(caps);
    }
    if (kind != QLatin1String("audio") && kind != QLatin1String("video")) {
        qCWarning(lcMedia) << "remote pad of unknown kind:" << GST_PAD_NAME(pad);
        return;
    }
    gchar *msid = nullptr;
    g_object_get(pad, "msid", &msid, nullptr);
    const QString streamId = QString::fromUtf8(msid);
    g_free(msid);
    gchar *padName = gst_pad_get_name(pad);
    // The track id is the connection id, a dash and the pad name, so it is unique for each pad of
    // each connection.
    const QString trackId = context->id + QLatin1Char('-') + QString::fromUtf8(padName);
    g_free(padName);

    // A new reference to the pipeline, released on every path below; no parent means shutDown
    // already took webrtcbin out.
    GstObject *parent = gst_element_get_parent(webrtc);
    if (!parent)
        return; // released meanwhile
    GstElement *pipeline = GST_ELEMENT(parent);
    GstElement *output = nullptr;
    GstElement *volume = nullptr;
    GstElement *tee = nullptr;
    auto meter = std::make_shared<PlaybackMeter>();
    if (kind == QLatin1String("audio")) {
        // Gain 0..3 followed by a soft limiter, so that boosted audio does not clip harshly.
        QString sink = QStringLiteral("autoaudiosink sync=false async=false");
        // Test sources without a chosen output play into a fakesink; a chosen output always goes
        // to that pulse device; otherwise the default sink is used.
        if (context->state->testSources && context->state->audioOutput.isEmpty())
            sink = QStringLiteral("fakesink sync=false async=false");
        else if (!context->state->audioOutput.isEmpty())
            sink = QStringLiteral("pulsesink sync=false async=false device=%1").arg(context->state->audioOutput);
        GError *error = nullptr;
        // F32LE is forced before the meter because measurePeak reads each buffer as floats.
        output = gst_parse_bin_from_description(
            QStringLiteral("audioconvert ! audioresample ! audio/x-raw,format=F32LE,layout=interleaved ! "
                           "volume name=gain ! "
                           "audiodynamic mode=compressor characteristics=soft-knee threshold=0.7 ratio=0.1 ! "
                           "identity name=meter silent=true ! audioconvert ! queue ! %1")
                .arg(sink).toUtf8().constData(),
            TRUE, &error);
        if (!output) {
            qCWarning(lcMedia).noquote() << "audio output:" << errorOf(error);
            gst_object_unref(pipeline);
            return;
        }
        volume = gst_bin_get_by_name(GST_BIN(output), "gain");
        GstElement *meterElement = gst_bin_get_by_name(GST_BIN(output), "meter");
        GstPad *meterPad = gst_element_get_static_pad(meterElement, "src");
        // The probe owns a heap copy of the shared meter pointer, deleted by the destroy callback
        // when the probe goes away, so the meter outlives the probe.
        gst_pad_add_probe(meterPad, GST_PAD_PROBE_TYPE_BUFFER, &GstPeerConnection::measurePeak,
                          new std::shared_ptr<PlaybackMeter>(meter),
                          [](gpointer data) { delete static_cast<std::shared_ptr<PlaybackMeter> *>(data); });
        gst_object_unref(meterPad);
        gst_object_unref(meterElement);
    } else {
        // The renderers branch from the tee; the newest frame wins.
        GError *error = nullptr;
        // The two-buffer leaky queue drops older frames when a consumer lags; allow-not-linked
        // keeps the tee from failing while no renderer is attached.
        output = gst_parse_bin_from_description(
            "queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
            "tee name=frames allow-not-linked=true",
            TRUE, &error);
        if (!output) {
            qCWarning(lcMedia).noquote() << "video output:" << errorOf(error);
            gst_object_unref(pipeline);
            return;
        }
        tee = gst_bin_get_by_name(GST_BIN(output), "frames");
    }
    GstElement *decoder = gst_element_factory_make("decodebin", nullptr);
    // The output bin is passed as raw data; the pipeline owns it once added below.
    g_signal_connect(decoder, "pad-added", G_CALLBACK(&GstPeerConnection::onDecodedPad), output);
    g_signal_connect(decoder, "deep-element-added", G_CALLBACK(&GstPeerConnection::onDecoderElement), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), decoder, output, nullptr);
    // States are synced after adding so both elements follow the already playing pipeline.
    gst_element_sync_state_with_parent(output);
    gst_element_sync_state_with_parent(decoder);
    GstPad *decoderSink = gst_element_get_static_pad(decoder, "sink");
    gst_pad_link(pad, decoderSink);
    gst_object_unref(decoderSink);
    gst_object_unref(pipeline);

    // Video tracks get a null volume element, and audio tracks a null tee.
    auto track = std::make_shared<GstRemoteTrack>(trackId, kind, volume, tee);
    track->meter = meter;
    std::weak_ptr<GstPeerConnection> weak = context->connection;
    onMainThread(context->state, [weak, track, streamId] {
        if (auto pc = weak.lock())
            pc->deliverTrack(track, streamId);
    });
}

// Stores the largest absolute sample of each buffer, e.g. samples 0.2 and -0.7 give 0.7, and
// counts buffers; unmappable buffers pass untouched.
GstPadProbeReturn GstPeerConnection::measurePeak(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    float peak = 0.0f;
    const auto *samples = reinterpret_cast<const float *>(map.data);
    for (gsize i = 0; i < map.size / sizeof(float); ++i)
        peak = std::max(peak, std::abs(samples[i]));
    gst_buffer_unmap(buffer, &map);
    const auto &meter = *static_cast<std::shared_ptr<PlaybackMeter> *>(data);
    meter->peak.store(peak);
    ++meter->buffers;
    return GST_PAD_PROBE_OK;
}

void GstPeerConnection::onDecodedPad(GstElement *, GstPad *pad, gpointer data)
{
    auto *output = static_cast<GstElement *>(data);
    GstPad *sink = gst_element_get_static_pad(output, "sink");
    // Only the first decoded pad is linked; later ones find the sink already linked and stay
    // unconnected.
    if (sink && !gst_pad_is_linked(sink))
        gst_pad_link(pad, sink);
    if (sink)
        gst_object_unref(sink);
}

void GstPeerConnection::onDecoderElement(GstBin *, GstBin *, GstElement *element, gpointer)
{
    GObjectClass *klass = G_OBJECT_GET_CLASS(element);
    // Only elements named with the avdec prefix that expose thread-type are switched to slice
    // threading.
    if (g_object_class_find_property(klass, "thread-type") && g_str_has_prefix(GST_OBJECT_NAME(element), "avdec"))
        gst_util_set_object_arg(G_OBJECT(element), "thread-type", "slice");
    // A loss the retransmissions could not mend asks the sender for a key frame (PLI) at once,
    // rather than showing a broken picture until the next periodic one.
    if (g_object_class_find_property(klass, "request-keyframe"))
        g_object_set(element, "request-keyframe", TRUE, nullptr);
}

void GstPeerConnection::deliverTrack(const std::shared_ptr<GstRemoteTrack> &track, const QString &streamId)
{
    // Tracks that arrive after close are dropped.
    if (!_pipeline->get())
        return;
    _remoteTracks.append(track);
    QList<StreamPtr> streams;
    if (!streamId.isEmpty()) {
        // Tracks sharing an msid share one stream object, created on the first of them; a track
        // without msid gets no stream.
        auto &stream = _remoteStreams[streamId];
        if (!stream)
            stream = std::make_shared<GstStream>(streamId);
        stream->addNow(track);
        streams.append(stream);
    }
    if (_onTrack)
        _onTrack(TrackEvent{track, streams});
}

void GstPeerConnection::shutDown()
{
    // Disconnecting by callback runs each closure's destroy notify, which frees the SignalContext
    // allocated in connectSignals.
    if (_webrtc)
        g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&GstPeerConnection::onIceCandidateSignal), nullptr);
    if (_webrtc)
        g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&GstPeerConnection::onPadAdded), nullptr);
    // Branches leave their capture tees before this pipeline stops, so no capture keeps pushing
    // into a proxysrc that is going away.
    for (auto &sent : _sent)
        sent.track->removeBranch(sent.branch);
    if (_pipeline)
        _pipeline->shutDown();
    if (_webrtc) {
        // A null _webrtc makes every later shutDown skip this, and makes sendersNegotiated answer
        // true.
        gst_object_unref(_webrtc);
        _webrtc = nullptr;
    }
    // Clearing the handlers drops whatever their callbacks captured, and nothing is reported after
    // close.
    _onCandidate = nullptr;
    _onTrack = nullptr;
    _onStream = nullptr;
}

} // namespace lumivex::media::gst
