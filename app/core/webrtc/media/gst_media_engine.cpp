#include "core/webrtc/media/gst_media_engine.h"

#include "core/webrtc/media/x11_monitors.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>

#include <atomic>
#include <chrono>

namespace lumivex::media {

Q_LOGGING_CATEGORY(lcMedia, "lumivex.media")

// ------------------------------------------------------------------ engine-wide state

struct GstEngineState {
    // Main-thread target of every hop from a GStreamer thread.
    QObject context;
    bool initialized = false;
    bool testSources = false;
    QString audioOutput; // a sound-server sink name; empty: the default output
    unsigned latencyMs = 200;
    QString videoEncoder = QStringLiteral("x264enc");
    bool haveWebrtcDsp = false;
    bool haveQml6 = false;
    // One clock and one base time for every pipeline, so running times agree across the
    // proxysink/proxysrc joints.
    GstClock *clock = nullptr;
    GstClockTime baseTime = 0;
    QList<X11Monitor> monitors;
    int counter = 0;
    // Pipelines built and not yet torn down.
    std::atomic<int> livePipelines{0};

    QString nextId(const char *prefix) { return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(++counter); }

    ~GstEngineState()
    {
        if (clock)
            gst_object_unref(clock);
    }
};

namespace {

#ifdef __APPLE__
constexpr bool macOs = true;
#else
constexpr bool macOs = false;
#endif

// Runs `fn` on the main thread, unless the engine is gone by then.
template <typename Fn>
void onMainThread(const std::shared_ptr<GstEngineState> &state, Fn fn)
{
    QMetaObject::invokeMethod(&state->context, std::move(fn), Qt::QueuedConnection);
}

QString errorOf(GError *error)
{
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    if (error)
        g_error_free(error);
    return text;
}

// One pipeline, its last error (set from GStreamer threads), and a clean teardown.
class Pipeline {
public:
    Pipeline(const std::shared_ptr<GstEngineState> &state, GstElement *pipeline, QString name)
        : _state(state), _pipeline(pipeline), _name(std::move(name))
    {
        gst_pipeline_use_clock(GST_PIPELINE(_pipeline), state->clock);
        gst_element_set_base_time(_pipeline, state->baseTime);
        gst_element_set_start_time(_pipeline, GST_CLOCK_TIME_NONE);
        GstBus *bus = gst_element_get_bus(_pipeline);
        gst_bus_set_sync_handler(bus, &Pipeline::onMessage, this, nullptr);
        gst_object_unref(bus);
        ++state->livePipelines;
    }
    ~Pipeline() { shutDown(); }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    GstElement *get() const { return _pipeline; }
    GstElement *byName(const char *name) const { return _pipeline ? gst_bin_get_by_name(GST_BIN(_pipeline), name) : nullptr; }

    QString lastError() const
    {
        QMutexLocker lock(&_mutex);
        return _error;
    }

    bool play() { return _pipeline && gst_element_set_state(_pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }

    // Main thread only. Idempotent.
    void shutDown()
    {
        if (!_pipeline)
            return;
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        GstBus *bus = gst_element_get_bus(_pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
        if (auto state = _state.lock())
            --state->livePipelines;
    }

private:
    static GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data)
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
            if (isError) {
                QMutexLocker lock(&self->_mutex);
                if (self->_error.isEmpty())
                    self->_error = text;
            }
        }
        return GST_BUS_DROP;
    }

    std::weak_ptr<GstEngineState> _state;
    GstElement *_pipeline;
    QString _name;
    mutable QMutex _mutex;
    QString _error;
};

GstElement *parseBin(const QString &description)
{
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (!bin)
        throw MediaError(QStringLiteral("cannot build \"%1\": %2").arg(description, errorOf(error)));
    return bin;
}

GstElement *parsePipeline(const QString &description)
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline || error) {
        if (pipeline)
            gst_object_unref(pipeline);
        throw MediaError(QStringLiteral("cannot build \"%1\": %2").arg(description, errorOf(error)));
    }
    return pipeline;
}

bool hasElement(const char *name)
{
    GstElementFactory *factory = gst_element_factory_find(name);
    if (!factory)
        return false;
    gst_object_unref(factory);
    return true;
}

// A constraint value may be a text "true"/"false" (legacy keys) or a boolean.
bool truthy(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_string())
        return value.get<std::string>() == "true";
    return false;
}

// Looks a key up in the map itself and in its "mandatory" part.
Json constraintValue(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    if (map.contains(key))
        return map[key];
    if (map.contains("mandatory") && map["mandatory"].is_object() && map["mandatory"].contains(key))
        return map["mandatory"][key];
    return nullptr;
}

bool wants(const Json &constraint)
{
    return constraint.is_object() || (constraint.is_boolean() && constraint.get<bool>());
}

// ------------------------------------------------------------------ streams and tracks

class GstStream : public MediaStream {
public:
    explicit GstStream(QString id) : _id(std::move(id)) {}
    QString id() const override { return _id; }
    QList<TrackPtr> audioTracks() const override { return ofKind(QStringLiteral("audio")); }
    QList<TrackPtr> videoTracks() const override { return ofKind(QStringLiteral("video")); }
    QCoro::Task<> addTrack(TrackPtr track) override
    {
        addNow(std::move(track));
        co_return;
    }
    QCoro::Task<> release() override
    {
        _tracks.clear();
        co_return;
    }
    void addNow(TrackPtr track)
    {
        for (const auto &held : _tracks)
            if (held->id() == track->id())
                return;
        _tracks.append(track);
        const auto listeners = _listeners;
        for (const auto &listener : listeners)
            listener(track);
    }
    // Renderers follow the stream's tracks as they arrive.
    int listen(std::function<void(const TrackPtr &)> listener)
    {
        _listeners.insert(++_nextListener, std::move(listener));
        return _nextListener;
    }
    void unlisten(int id) { _listeners.remove(id); }

private:
    QList<TrackPtr> ofKind(const QString &kind) const
    {
        QList<TrackPtr> out;
        for (const auto &track : _tracks)
            if (track->kind() == kind)
                out.append(track);
        return out;
    }
    QString _id;
    QList<TrackPtr> _tracks;
    QHash<int, std::function<void(const TrackPtr &)>> _listeners;
    int _nextListener = 0;
};

// A tee's branch: request pad, and the elements hung on it.
struct TeeBranch {
    GstElement *tee = nullptr;
    GstPad *teePad = nullptr;
    GstElement *bin = nullptr;
};

TeeBranch addTeeBranch(GstElement *pipeline, GstElement *tee, GstElement *bin)
{
    // Playing before it is linked: a push into a flushing branch would stop the whole capture.
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    TeeBranch branch{tee, gst_element_request_pad_simple(tee, "src_%u"), bin};
    GstPad *sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(branch.teePad, sink);
    gst_object_unref(sink);
    return branch;
}

// Main thread. Releasing the tee's pad first means no buffer enters the branch afterwards.
void removeTeeBranch(GstElement *pipeline, TeeBranch &branch)
{
    if (!branch.bin)
        return;
    if (branch.teePad) {
        GstPad *peer = gst_pad_get_peer(branch.teePad);
        if (peer) {
            gst_pad_unlink(branch.teePad, peer);
            gst_object_unref(peer);
        }
        gst_element_release_request_pad(branch.tee, branch.teePad);
        gst_object_unref(branch.teePad);
    }
    gst_element_set_state(branch.bin, GST_STATE_NULL);
    if (pipeline)
        gst_bin_remove(GST_BIN(pipeline), branch.bin);
    branch = {};
}

// A captured track: its own pipeline, ending in a tee that peer connections branch from.
class GstLocalTrack : public MediaStreamTrack {
public:
    GstLocalTrack(std::shared_ptr<GstEngineState> state, QString kind, const QString &description, int frameRate = 0)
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
    ~GstLocalTrack() override { shutDown(); }

    // Starts the capture; fails when the device cannot open or gives nothing in time.
    QCoro::Task<> open()
    {
        if (!_pipeline->play())
            throw MediaError(QStringLiteral("%1 capture cannot start: %2").arg(_kind, _pipeline->lastError()));
        for (int waited = 0; !_flowing.load(); waited += 10) {
            const QString error = _pipeline->lastError();
            if (!error.isEmpty() || waited >= 5000) {
                _pipeline->shutDown();
                throw MediaError(QStringLiteral("%1 capture failed: %2").arg(_kind, error.isEmpty() ? QStringLiteral("no data") : error));
            }
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        }
    }

    QString id() const override { return _id; }
    QString kind() const override { return _kind; }
    // The capture's frame rate (video).
    int frameRate() const { return _frameRate; }
    bool enabled() const override { return _enabled.load(); }
    void setEnabled(bool enabled) override
    {
        _enabled = enabled;
        if (GstElement *gain = _pipeline->byName("gain")) {
            g_object_set(gain, "mute", !enabled, nullptr);
            gst_object_unref(gain);
        }
    }
    QCoro::Task<> stop() override
    {
        shutDown();
        co_return;
    }
    QCoro::Task<> setVolume(double gain) override
    {
        if (GstElement *volume = _pipeline->byName("gain")) {
            g_object_set(volume, "volume", gain, nullptr);
            gst_object_unref(volume);
        }
        co_return;
    }

    // A branch that ends in a proxysink, for a peer connection's proxysrc.
    // Gives the branch's number. `proxySrc` must be playing already: a push into a flushing
    // proxysrc would stop the branch's queue for good.
    int addProxyBranch(GstElement *proxySrc)
    {
        if (!_pipeline->get())
            throw MediaError(QStringLiteral("track %1 is stopped").arg(_id));
        GstElement *tee = _pipeline->byName("t");
        GstElement *bin = parseBin(QStringLiteral("queue max-size-buffers=%1 leaky=downstream ! proxysink name=out")
                                       .arg(_kind == QLatin1String("video") ? 1 : 10));
        GstElement *proxySink = gst_bin_get_by_name(GST_BIN(bin), "out");
        g_object_set(proxySrc, "proxysink", proxySink, nullptr);
        gst_object_unref(proxySink);
        _branches.insert(++_nextBranch, addTeeBranch(_pipeline->get(), tee, bin));
        gst_object_unref(tee);
        return _nextBranch;
    }
    // Does nothing for a branch already gone (also after stop()).
    void removeBranch(int id)
    {
        auto it = _branches.find(id);
        if (it == _branches.end())
            return;
        removeTeeBranch(_pipeline->get(), *it);
        _branches.erase(it);
    }

private:
    // Marks the capture as flowing; a disabled video track sends black frames.
    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<GstLocalTrack *>(data);
        self->_flowing = true;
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

    // Branches go before the pipeline, while their tee still exists.
    void shutDown()
    {
        for (auto &branch : _branches)
            removeTeeBranch(_pipeline->get(), branch);
        _branches.clear();
        _pipeline->shutDown();
    }

    std::shared_ptr<GstEngineState> _state;
    QString _id;
    QString _kind;
    int _frameRate;
    std::unique_ptr<Pipeline> _pipeline;
    QHash<int, TeeBranch> _branches;
    int _nextBranch = 0;
    std::atomic<bool> _enabled{true};
    std::atomic<bool> _flowing{false};
};

struct PlaybackMeter {
    std::atomic<float> peak{0.0f};
    std::atomic<quint64> buffers{0};
};

// A track received by a peer connection; its elements live in that connection's pipeline.
class GstRemoteTrack : public MediaStreamTrack {
public:
    GstRemoteTrack(QString id, QString kind, GstElement *volume, GstElement *tee)
        : _id(std::move(id)), _kind(std::move(kind)), _volume(volume), _tee(tee)
    {
    }
    ~GstRemoteTrack() override
    {
        if (_volume)
            gst_object_unref(_volume);
        if (_tee)
            gst_object_unref(_tee);
    }
    QString id() const override { return _id; }
    QString kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool enabled) override
    {
        _enabled = enabled;
        if (_volume)
            g_object_set(_volume, "mute", !enabled, nullptr);
    }
    QCoro::Task<> stop() override
    {
        setEnabled(false);
        co_return;
    }
    QCoro::Task<> setVolume(double gain) override
    {
        if (!_volume)
            throw MediaError(QStringLiteral("not an audio track"));
        // The volume element goes to 10; the product's gain stays within 0..3.
        g_object_set(_volume, "volume", std::clamp(gain, 0.0, 3.0), nullptr);
        co_return;
    }
    GstElement *tee() const { return _tee; }
    GstElement *pipeline() const { return _tee ? GST_ELEMENT(gst_element_get_parent(_tee)) : nullptr; }
    // What was played last, after gain and limiter.
    std::shared_ptr<PlaybackMeter> meter = std::make_shared<PlaybackMeter>();

private:
    QString _id;
    QString _kind;
    bool _enabled = true;
    GstElement *_volume;
    GstElement *_tee;
};

// ------------------------------------------------------------------ promise replies

// Wakes the awaiting coroutine once webrtcbin has answered a promise.
class Completion : public QObject {
    Q_OBJECT
public:
    GstStructure *reply = nullptr;
    bool answered = false;
    ~Completion() override
    {
        if (reply)
            gst_structure_free(reply);
    }
signals:
    void done();
};

struct PromiseTarget {
    std::shared_ptr<GstEngineState> state;
    QPointer<Completion> completion;
};

void onPromiseReplied(GstPromise *promise, gpointer data)
{
    auto *target = static_cast<PromiseTarget *>(data);
    const GstStructure *reply = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED
                                    ? gst_promise_get_reply(promise)
                                    : nullptr;
    GstStructure *copy = reply ? gst_structure_copy(reply) : nullptr;
    QPointer<Completion> completion = target->completion;
    onMainThread(target->state, [completion, copy] {
        if (!completion) {
            if (copy)
                gst_structure_free(copy);
            return;
        }
        completion->reply = copy;
        completion->answered = true;
        emit completion->done();
    });
}

// Emits `signal` on webrtcbin with a promise as its last argument and waits for the reply.
// Gives the reply (owned by the caller), or throws the error it carries.
template <typename Emit>
QCoro::Task<GstStructure *> awaitPromise(std::shared_ptr<GstEngineState> state, Emit emitWithPromise)
{
    Completion completion;
    auto *target = new PromiseTarget{state, &completion};
    GstPromise *promise = gst_promise_new_with_change_func(
        onPromiseReplied, target, [](gpointer data) { delete static_cast<PromiseTarget *>(data); });
    emitWithPromise(promise);
    gst_promise_unref(promise);
    if (!completion.answered)
        co_await qCoro(&completion, &Completion::done);
    GstStructure *reply = std::exchange(completion.reply, nullptr);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError *error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        gst_structure_free(reply);
        throw MediaError(errorOf(error));
    }
    co_return reply;
}

// ------------------------------------------------------------------ SDP helpers

QString sdpType(GstWebRTCSDPType type) { return QString::fromUtf8(gst_webrtc_sdp_type_to_string(type)); }

GstWebRTCSessionDescription *toGst(const SessionDescription &description)
{
    GstWebRTCSDPType type;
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
    return gst_webrtc_session_description_new(type, sdp);
}

SessionDescription fromReply(GstStructure *reply, const char *field)
{
    GstWebRTCSessionDescription *description = nullptr;
    if (reply)
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (reply)
        gst_structure_free(reply);
    if (!description)
        throw MediaError(QStringLiteral("no %1 was made").arg(QLatin1String(field)));
    gchar *text = gst_sdp_message_as_text(description->sdp);
    SessionDescription out{QString::fromUtf8(text), sdpType(description->type)};
    g_free(text);
    gst_webrtc_session_description_free(description);
    return out;
}

// The value of `a=mid:` of each media section, in order.
QStringList mediaIds(const QString &sdp)
{
    QStringList mids;
    int section = -1;
    for (const auto &line : sdp.split(QStringLiteral("\n"))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("m="))) {
            ++section;
            mids.append(QString());
        } else if (section >= 0 && trimmed.startsWith(QLatin1String("a=mid:"))) {
            mids[section] = trimmed.mid(6);
        }
    }
    return mids;
}

// ------------------------------------------------------------------ senders

class GstSender : public RtpSender {
public:
    GstSender(TrackPtr track, GstElement *encoder, GstElement *rate)
        : _track(std::move(track)), _encoder(encoder), _rate(rate)
    {
        if (_track && _track->kind() == QLatin1String("video"))
            _parameters.encodings.append(RtpEncoding{});
    }
    ~GstSender() override
    {
        if (_encoder)
            gst_object_unref(_encoder);
        if (_rate)
            gst_object_unref(_rate);
    }
    TrackPtr track() const override { return _track; }
    RtpParameters parameters() const override { return _parameters; }
    QCoro::Task<> setParameters(RtpParameters parameters) override
    {
        _parameters = parameters;
        if (!_encoder || parameters.encodings.isEmpty())
            co_return;
        const RtpEncoding &encoding = parameters.encodings.first();
        const bool video = _track && _track->kind() == QLatin1String("video");
        // x264 holds its bitrate (it never skips frames, so the frame rate is kept); it has
        // no floor, so the minimum is only the level it never needs to go under.
        if (encoding.maxBitrate) {
            const int rate = *encoding.maxBitrate;
            if (video && g_object_class_find_property(G_OBJECT_GET_CLASS(_encoder), "bitrate"))
                g_object_set(_encoder, "bitrate", guint(std::max(1, rate / 1000)), nullptr);
            else if (!video)
                g_object_set(_encoder, "bitrate", std::clamp(rate, 4000, 650000), nullptr);
        }
        if (encoding.maxFramerate && _rate)
            g_object_set(_rate, "max-rate", std::max(1, *encoding.maxFramerate), nullptr);
    }

private:
    TrackPtr _track;
    GstElement *_encoder;
    GstElement *_rate;
    RtpParameters _parameters;
};

class GstTransceiver : public RtpTransceiver {
public:
    explicit GstTransceiver(SenderPtr sender) : _sender(std::move(sender)) {}
    SenderPtr sender() const override { return _sender; }
    QCoro::Task<> setCodecPreferences(QList<RtpCodecCapability> codecs) override
    {
        // The video chain sends H.264 only (a capsfilter before webrtcbin decides the offer);
        // webrtcbin's own codec-preferences break negotiation when the profile differs.
        const bool h264 = std::any_of(codecs.begin(), codecs.end(), [](const RtpCodecCapability &codec) {
            return codec.mimeType.compare(QLatin1String("video/H264"), Qt::CaseInsensitive) == 0;
        });
        if (!codecs.isEmpty() && !h264)
            throw MediaError(QStringLiteral("this engine sends H.264 only"));
        co_return;
    }

private:
    SenderPtr _sender;
};

// ------------------------------------------------------------------ peer connection

class GstPeerConnection : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
public:
    GstPeerConnection(std::shared_ptr<GstEngineState> state, const ConstraintMap &configuration)
        : _state(std::move(state))
    {
        _id = _state->nextId("pc");
        GstElement *pipeline = gst_pipeline_new(_id.toUtf8().constData());
        _webrtc = gst_element_factory_make("webrtcbin", "webrtc");
        if (!_webrtc) {
            gst_object_unref(pipeline);
            throw MediaError(QStringLiteral("webrtcbin is missing (plug-in webrtc, gstreamer1.0-plugins-bad)"));
        }
        gst_object_ref(_webrtc);
        gst_bin_add(GST_BIN(pipeline), _webrtc);
        _pipeline = std::make_unique<Pipeline>(_state, pipeline, _id);
        gst_util_set_object_arg(G_OBJECT(_webrtc), "bundle-policy", "max-bundle");
        g_object_set(_webrtc, "latency", _state->latencyMs, nullptr);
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

    // What a handler on a GStreamer thread may use. It never takes a strong reference to the
    // connection there: dropping the last one would tear the pipeline down from its own thread.
    struct SignalContext {
        std::shared_ptr<GstEngineState> state;
        QString id;
        std::weak_ptr<GstPeerConnection> connection;
    };

    void connectSignals()
    {
        auto freeContext = [](gpointer data, GClosure *) { delete static_cast<SignalContext *>(data); };
        g_signal_connect_data(_webrtc, "on-ice-candidate", G_CALLBACK(&GstPeerConnection::onIceCandidateSignal),
                              new SignalContext{_state, _id, weak_from_this()}, freeContext, GConnectFlags(0));
        g_signal_connect_data(_webrtc, "pad-added", G_CALLBACK(&GstPeerConnection::onPadAdded),
                              new SignalContext{_state, _id, weak_from_this()}, freeContext, GConnectFlags(0));
    }

    ~GstPeerConnection() override { shutDown(); }

    void setOnIceCandidate(CandidateHandler handler) override { _onCandidate = std::move(handler); }
    void setOnTrack(TrackHandler handler) override { _onTrack = std::move(handler); }
    void setOnAddStream(StreamHandler handler) override { _onStream = std::move(handler); }

    QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) override
    {
        auto local = std::dynamic_pointer_cast<GstLocalTrack>(track);
        if (!local)
            throw MediaError(QStringLiteral("only captured tracks can be sent"));
        if (!_pipeline->get())
            throw MediaError(QStringLiteral("the peer connection is closed"));
        const bool video = local->kind() == QLatin1String("video");
        const QString chain = video ? videoChain(local->frameRate()) : audioChain();
        GstElement *bin = parseBin(QStringLiteral("proxysrc name=in ! ") + chain);
        gst_bin_add(GST_BIN(_pipeline->get()), bin);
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
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            gst_object_unref(transceiver);
        }
        gst_object_unref(sinkPad);
        if (!linked) {
            gst_element_set_state(bin, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(_pipeline->get()), bin);
            throw MediaError(QStringLiteral("cannot link the %1 track to the peer connection").arg(local->kind()));
        }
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

        auto sender = std::make_shared<GstSender>(track, gst_bin_get_by_name(GST_BIN(bin), "encoder"),
                                                  gst_bin_get_by_name(GST_BIN(bin), "rate"));
        _sent.append({local, branch, sender});
        _transceivers.append(std::make_shared<GstTransceiver>(sender));
        co_return sender;
    }

    QCoro::Task<QList<SenderPtr>> senders() override
    {
        QList<SenderPtr> out;
        for (const auto &sent : _sent)
            out.append(sent.sender);
        co_return out;
    }

    QCoro::Task<QList<TransceiverPtr>> transceivers() override
    {
        QList<TransceiverPtr> out;
        for (const auto &transceiver : _transceivers)
            out.append(transceiver);
        co_return out;
    }

    QCoro::Task<SessionDescription> createOffer(ConstraintMap) override
    {
        // The offer names each section's SSRC only once its stream's caps reached webrtcbin;
        // without it a receiver cannot tell two audio sections apart.
        auto self = shared_from_this();
        for (int waited = 0; !self->sendersNegotiated() && waited < 3000; waited += 5)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        auto webrtc = liveWebrtc();
        GstStructure *reply = co_await awaitPromise(_state, [webrtc](GstPromise *promise) {
            g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
        });
        gst_object_unref(webrtc);
        co_return fromReply(reply, "offer");
    }

    QCoro::Task<SessionDescription> createAnswer(ConstraintMap) override
    {
        auto webrtc = liveWebrtc();
        GstStructure *reply = co_await awaitPromise(_state, [webrtc](GstPromise *promise) {
            g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
        });
        gst_object_unref(webrtc);
        co_return fromReply(reply, "answer");
    }

    QCoro::Task<> setLocalDescription(SessionDescription description) override
    {
        GstWebRTCSessionDescription *gstDescription = toGst(description);
        auto webrtc = liveWebrtc();
        GstStructure *reply = co_await awaitPromise(_state, [webrtc, gstDescription](GstPromise *promise) {
            g_signal_emit_by_name(webrtc, "set-local-description", gstDescription, promise);
        });
        gst_webrtc_session_description_free(gstDescription);
        gst_object_unref(webrtc);
        if (reply)
            gst_structure_free(reply);
        _localMids = mediaIds(description.sdp);
        // Candidates gathered before the mids were known go out now.
        const auto early = std::exchange(_earlyCandidates, {});
        for (const auto &[index, line] : early)
            deliverCandidate(index, line);
    }

    QCoro::Task<> setRemoteDescription(SessionDescription description) override
    {
        GstWebRTCSessionDescription *gstDescription = toGst(description);
        if (description.type == QLatin1String("offer"))
            prepareReceivers(gstDescription->sdp);
        auto webrtc = liveWebrtc();
        GstStructure *reply = co_await awaitPromise(_state, [webrtc, gstDescription](GstPromise *promise) {
            g_signal_emit_by_name(webrtc, "set-remote-description", gstDescription, promise);
        });
        gst_webrtc_session_description_free(gstDescription);
        gst_object_unref(webrtc);
        if (reply)
            gst_structure_free(reply);
        _remoteMids = mediaIds(description.sdp);
        _remoteSdp = description.sdp;
        if (description.type == QLatin1String("answer"))
            applyAnswer(description.sdp);
    }

    QCoro::Task<> addCandidate(IceCandidate candidate) override
    {
        if (candidate.candidate.isEmpty())
            co_return; // the end of the remote candidates: nothing to add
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

    QCoro::Task<> close() override
    {
        shutDown();
        co_return;
    }

    QCoro::Task<> release() override
    {
        shutDown();
        co_return;
    }

private:
    struct Sent {
        std::shared_ptr<GstLocalTrack> track;
        int branch;
        SenderPtr sender;
    };

    bool sendersNegotiated() const
    {
        if (!_webrtc)
            return true;
        bool all = true;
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

    GstElement *liveWebrtc() const
    {
        if (!_pipeline->get())
            throw MediaError(QStringLiteral("the peer connection is closed"));
        return GST_ELEMENT(gst_object_ref(_webrtc));
    }

    QString videoChain(int frameRate) const
    {
        // Latest frame only; zero-latency x264 with a key frame every 2 s; parameter sets with
        // every key frame. The senders' parameters set the bitrate later.
        frameRate = frameRate > 0 ? frameRate : 30;
        const QString encoder = _state->videoEncoder == QLatin1String("x264enc")
                                    ? QStringLiteral("x264enc name=encoder tune=zerolatency speed-preset=ultrafast "
                                                     "bitrate=6000 vbv-buf-capacity=300 key-int-max=%1 ! "
                                                     "video/x-h264,profile=constrained-baseline")
                                          .arg(2 * frameRate)
                                    : QStringLiteral("%1 name=encoder ! video/x-h264,profile=constrained-baseline")
                                          .arg(_state->videoEncoder);
        return QStringLiteral("queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
                              "videorate name=rate drop-only=true max-rate=%2 ! %1 ! h264parse ! "
                              "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 pt=96 ! "
                              "capsfilter caps=\"application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000\"")
            .arg(encoder)
            .arg(frameRate);
    }

    static QString audioChain()
    {
        // The payloader's caps decide the offer's Opus format line: in-band FEC is announced there.
        return QStringLiteral("queue ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
                              "opusenc name=encoder inband-fec=true bitrate=128000 ! rtpopuspay pt=111 ! "
                              "capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                              "clock-rate=48000,encoding-params=(string)2,useinbandfec=(string)1\"");
    }

    // The answer's Opus limit sets the encoders' bitrate (192 kbit/s for the product's edit).
    void applyAnswer(const QString &sdp)
    {
        const auto match = QRegularExpression(QStringLiteral("maxaveragebitrate=(\\d+)")).match(sdp);
        if (!match.hasMatch())
            return;
        for (const auto &sent : _sent) {
            if (sent.track->kind() != QLatin1String("audio"))
                continue;
            RtpParameters parameters = sent.sender->parameters();
            if (parameters.encodings.isEmpty())
                parameters.encodings.append(RtpEncoding{});
            parameters.encodings[0].maxBitrate = match.captured(1).toInt();
            sent.sender->setParameters(parameters); // completes at once
        }
    }

    // Receivers answer with what they decode. A recvonly transceiver per media section of the
    // offer, whose caps carry the offer's transport-wide-cc extension, keeps that extension
    // in the answer (webrtcbin drops every extmap otherwise, and the sender gets no feedback).
    void prepareReceivers(const GstSDPMessage *offer)
    {
        if (!_sent.isEmpty())
            return;
        for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
            const GstSDPMedia *media = gst_sdp_message_get_media(offer, i);
            const QString kind = QString::fromUtf8(gst_sdp_media_get_media(media));
            if (kind != QLatin1String("audio") && kind != QLatin1String("video"))
                continue;
            GstCaps *caps = gst_caps_new_empty();
            for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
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
            if (gst_caps_is_empty(caps)) {
                gst_caps_unref(caps);
                continue;
            }
            GstWebRTCRTPTransceiver *transceiver = nullptr;
            g_signal_emit_by_name(_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                                  &transceiver);
            gst_caps_unref(caps);
            if (transceiver)
                gst_object_unref(transceiver);
        }
    }

    static void onIceCandidateSignal(GstElement *, guint index, gchar *line, gpointer data)
    {
        const auto *context = static_cast<SignalContext *>(data);
        const QString text = QString::fromUtf8(line);
        std::weak_ptr<GstPeerConnection> weak = context->connection;
        onMainThread(context->state, [weak, index, text] {
            if (auto pc = weak.lock())
                pc->deliverCandidate(int(index), text);
        });
    }

    void deliverCandidate(int index, const QString &line)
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

    // A streaming thread: only links the new pad's branch (data is already flowing).
    static void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data)
    {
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
        const QString trackId = context->id + QLatin1Char('-') + QString::fromUtf8(padName);
        g_free(padName);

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
            if (context->state->testSources && context->state->audioOutput.isEmpty())
                sink = QStringLiteral("fakesink sync=false async=false");
            else if (!context->state->audioOutput.isEmpty())
                sink = QStringLiteral("pulsesink sync=false async=false device=%1").arg(context->state->audioOutput);
            GError *error = nullptr;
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
            gst_pad_add_probe(meterPad, GST_PAD_PROBE_TYPE_BUFFER, &GstPeerConnection::measurePeak,
                              new std::shared_ptr<PlaybackMeter>(meter),
                              [](gpointer data) { delete static_cast<std::shared_ptr<PlaybackMeter> *>(data); });
            gst_object_unref(meterPad);
            gst_object_unref(meterElement);
        } else {
            // The renderers branch from the tee; the newest frame wins.
            GError *error = nullptr;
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
        g_signal_connect(decoder, "pad-added", G_CALLBACK(&GstPeerConnection::onDecodedPad), output);
        g_signal_connect(decoder, "deep-element-added", G_CALLBACK(&GstPeerConnection::onDecoderElement), nullptr);
        gst_bin_add_many(GST_BIN(pipeline), decoder, output, nullptr);
        gst_element_sync_state_with_parent(output);
        gst_element_sync_state_with_parent(decoder);
        GstPad *decoderSink = gst_element_get_static_pad(decoder, "sink");
        gst_pad_link(pad, decoderSink);
        gst_object_unref(decoderSink);
        gst_object_unref(pipeline);

        auto track = std::make_shared<GstRemoteTrack>(trackId, kind, volume, tee);
        track->meter = meter;
        std::weak_ptr<GstPeerConnection> weak = context->connection;
        onMainThread(context->state, [weak, track, streamId] {
            if (auto pc = weak.lock())
                pc->deliverTrack(track, streamId);
        });
    }

    static GstPadProbeReturn measurePeak(GstPad *, GstPadProbeInfo *info, gpointer data)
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

    // A streaming thread: links decodebin's output to the branch prepared for it.
    static void onDecodedPad(GstElement *, GstPad *pad, gpointer data)
    {
        auto *output = static_cast<GstElement *>(data);
        GstPad *sink = gst_element_get_static_pad(output, "sink");
        if (sink && !gst_pad_is_linked(sink))
            gst_pad_link(pad, sink);
        if (sink)
            gst_object_unref(sink);
    }

    // Decoders work frame by frame: frame threading would add a frame of delay per thread.
    static void onDecoderElement(GstBin *, GstBin *, GstElement *element, gpointer)
    {
        GObjectClass *klass = G_OBJECT_GET_CLASS(element);
        if (g_object_class_find_property(klass, "thread-type") && g_str_has_prefix(GST_OBJECT_NAME(element), "avdec"))
            gst_util_set_object_arg(G_OBJECT(element), "thread-type", "slice");
    }

    void deliverTrack(const std::shared_ptr<GstRemoteTrack> &track, const QString &streamId)
    {
        if (!_pipeline->get())
            return;
        _remoteTracks.append(track);
        QList<StreamPtr> streams;
        if (!streamId.isEmpty()) {
            auto &stream = _remoteStreams[streamId];
            if (!stream)
                stream = std::make_shared<GstStream>(streamId);
            stream->addNow(track);
            streams.append(stream);
        }
        if (_onTrack)
            _onTrack(TrackEvent{track, streams});
    }

    // Main thread. Idempotent; what was sent is unhooked from its capture first.
    void shutDown()
    {
        if (_webrtc)
            g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(&GstPeerConnection::onIceCandidateSignal), nullptr);
        if (_webrtc)
            g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(&GstPeerConnection::onPadAdded), nullptr);
        for (auto &sent : _sent)
            sent.track->removeBranch(sent.branch);
        if (_pipeline)
            _pipeline->shutDown();
        if (_webrtc) {
            gst_object_unref(_webrtc);
            _webrtc = nullptr;
        }
        _onCandidate = nullptr;
        _onTrack = nullptr;
        _onStream = nullptr;
    }

    std::shared_ptr<GstEngineState> _state;
    QString _id;
    std::unique_ptr<Pipeline> _pipeline;
    GstElement *_webrtc = nullptr;
    CandidateHandler _onCandidate;
    TrackHandler _onTrack;
    StreamHandler _onStream;
    QList<Sent> _sent;
    QList<std::shared_ptr<GstTransceiver>> _transceivers;
    QStringList _localMids;
    QStringList _remoteMids;
    QString _remoteSdp;
    QList<std::pair<int, QString>> _earlyCandidates;
    QList<std::shared_ptr<GstRemoteTrack>> _remoteTracks;
    QHash<QString, std::shared_ptr<GstStream>> _remoteStreams;
};

// ------------------------------------------------------------------ renderer

class GstRenderer : public VideoRenderer {
public:
    explicit GstRenderer(std::shared_ptr<GstEngineState> state) : _state(std::move(state)) {}
    ~GstRenderer() override
    {
        if (auto stream = std::dynamic_pointer_cast<GstStream>(_stream))
            stream->unlisten(_listener);
        detach();
    }

    QCoro::Task<> initialize() override { co_return; }
    StreamPtr stream() const override { return _stream; }
    void setStream(StreamPtr stream) override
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
    void setView(QObject *view) override
    {
        if (_view == view)
            return;
        detach();
        _view = view;
        attach();
    }
    QCoro::Task<> dispose() override
    {
        setStream(nullptr);
        co_return;
    }
    quint64 framesRendered() const override { return _frames->count.load(); }
    void setFrameTap(GstMediaEngine::FrameTap tap)
    {
        auto shared = std::make_shared<const GstMediaEngine::FrameTap>(std::move(tap));
        QMutexLocker lock(&_frames->mutex);
        _frames->tap = std::move(shared);
    }

private:
    void attach()
    {
        if (_branch.bin || !_stream)
            return;
        std::shared_ptr<GstRemoteTrack> video;
        for (const auto &track : _stream->videoTracks())
            if ((video = std::dynamic_pointer_cast<GstRemoteTrack>(track)))
                break;
        if (!video || !video->tee())
            return;
        GstElement *pipeline = video->pipeline();
        if (!pipeline)
            return;
        // I420 goes to the GPU as it is; the conversion for display happens there.
        const bool onScreen = _view && _state->haveQml6;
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
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstRenderer::onFrame, new std::shared_ptr<Frames>(_frames),
                          [](gpointer data) { delete static_cast<std::shared_ptr<Frames> *>(data); });
        gst_object_unref(pad);
        _branch = addTeeBranch(pipeline, video->tee(), bin);
        _pipeline = pipeline;
        _track = video;
    }

    void detach()
    {
        if (_branch.bin && _pipeline)
            removeTeeBranch(_pipeline, _branch);
        if (_pipeline)
            gst_object_unref(_pipeline);
        _pipeline = nullptr;
        _track.reset();
    }

    static GstPadProbeReturn onFrame(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        Frames &frames = **static_cast<std::shared_ptr<Frames> *>(data);
        ++frames.count;
        std::shared_ptr<const GstMediaEngine::FrameTap> tap;
        {
            QMutexLocker lock(&frames.mutex);
            tap = frames.tap;
        }
        if (tap && *tap)
            tapFrame(pad, GST_PAD_PROBE_INFO_BUFFER(info), *tap);
        return GST_PAD_PROBE_OK;
    }

    static void tapFrame(GstPad *pad, GstBuffer *buffer, const GstMediaEngine::FrameTap &tap)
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
        tap({static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
             GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame)});
        gst_video_frame_unmap(&frame);
    }

    std::shared_ptr<GstEngineState> _state;
    StreamPtr _stream;
    QPointer<QObject> _view;
    int _listener = 0;
    TeeBranch _branch;
    GstElement *_pipeline = nullptr;
    std::shared_ptr<GstRemoteTrack> _track;
    // Shared with the sink pad's probe, which may outlive a detach by one buffer.
    struct Frames {
        std::atomic<quint64> count{0};
        QMutex mutex;
        std::shared_ptr<const GstMediaEngine::FrameTap> tap;
    };
    std::shared_ptr<Frames> _frames = std::make_shared<Frames>();
};

} // namespace

// ------------------------------------------------------------------ engine

const QList<GstMediaEngine::Requirement> &GstMediaEngine::requirements()
{
    static const QList<Requirement> list = {
        {"webrtcbin", "webrtc", "gstreamer1.0-plugins-bad"},
        {"nicesrc", "nice", "gstreamer1.0-nice"},
        {"dtlssrtpenc", "dtls", "gstreamer1.0-plugins-bad"},
        {"srtpenc", "srtp", "gstreamer1.0-plugins-bad"},
        {"rtpbin", "rtpmanager", "gstreamer1.0-plugins-good"},
        {"proxysink", "proxy", "gstreamer1.0-plugins-bad"},
        {"proxysrc", "proxy", "gstreamer1.0-plugins-bad"},
#ifdef __APPLE__
        {"avfvideosrc", "applemedia", "gst-plugins-bad"},
        {"osxaudiosrc", "osxaudio", "gst-plugins-good"},
#else
        {"ximagesrc", "ximagesrc", "gstreamer1.0-x"},
        {"pulsesrc", "pulseaudio", "gstreamer1.0-pulseaudio"},
#endif
        {"videoconvert", "videoconvertscale", "gstreamer1.0-plugins-base"},
        {"videorate", "videorate", "gstreamer1.0-plugins-base"},
        {"x264enc", "x264", "gstreamer1.0-plugins-ugly"},
        {"h264parse", "videoparsersbad", "gstreamer1.0-plugins-bad"},
        {"rtph264pay", "rtp", "gstreamer1.0-plugins-good"},
        {"opusenc", "opus", "gstreamer1.0-plugins-base"},
        {"rtpopuspay", "rtp", "gstreamer1.0-plugins-good"},
        {"audioconvert", "audioconvert", "gstreamer1.0-plugins-base"},
        {"audioresample", "audioresample", "gstreamer1.0-plugins-base"},
        {"volume", "volume", "gstreamer1.0-plugins-base"},
        {"audiodynamic", "audiofx", "gstreamer1.0-plugins-good"},
        {"level", "level", "gstreamer1.0-plugins-good"},
        {"decodebin", "playback", "gstreamer1.0-plugins-base"},
        {"avdec_h264", "libav", "gstreamer1.0-libav"},
        {"vp8dec", "vpx", "gstreamer1.0-plugins-good"},
        {"vp9dec", "vpx", "gstreamer1.0-plugins-good"},
        {"opusdec", "opus", "gstreamer1.0-plugins-base"},
        {"autoaudiosink", "autodetect", "gstreamer1.0-plugins-good"},
        {"glupload", "opengl", "gstreamer1.0-gl"},
        {"qml6glsink", "qml6", "gstreamer1.0-qt6"},
    };
    return list;
}

GstMediaEngine::GstMediaEngine() : _state(std::make_shared<GstEngineState>()) {}

GstMediaEngine::~GstMediaEngine() = default;

unsigned GstMediaEngine::jitterLatencyMs() const { return _state->latencyMs; }

int GstMediaEngine::livePipelines() const { return _state->livePipelines.load(); }

QString GstMediaEngine::videoEncoder() const { return _state->videoEncoder; }

QCoro::Task<> GstMediaEngine::initialize(ConstraintMap options)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    QStringList missing;
    for (const auto &requirement : requirements())
        if (!hasElement(requirement.element))
            missing.append(QStringLiteral("%1 (plug-in %2, package %3)")
                               .arg(QLatin1String(requirement.element), QLatin1String(requirement.plugin),
                                    QLatin1String(requirement.package)));
    if (!missing.isEmpty())
        throw MediaError(QStringLiteral("missing GStreamer elements: ") + missing.join(QStringLiteral(", ")));

    _state->testSources = truthy(options.value("testSources", Json(false)));
    if (options.contains("audioOutput") && options["audioOutput"].is_string())
        _state->audioOutput = QString::fromStdString(options["audioOutput"].get<std::string>());
    // Zero playout delay: what a LAN needs to absorb its jitter and the encoder's frame pacing.
    _state->latencyMs = truthy(options.value("zeroPlayoutDelay", Json(false))) ? 40 : 200;
    if (options.contains("jitterBufferMs") && options["jitterBufferMs"].is_number_unsigned())
        _state->latencyMs = options["jitterBufferMs"].get<unsigned>();
    _state->haveWebrtcDsp = hasElement("webrtcdsp");
    _state->haveQml6 = hasElement("qml6glsink");
    if (_state->haveQml6) {
        // Loading the element registers its QML item type; QML that shows video needs it first.
        if (GstElement *sink = gst_element_factory_make("qml6glsink", nullptr))
            gst_object_unref(sink);
    }
    for (const char *hardware : {"vah264enc", "vaapih264enc", "nvh264enc", "vtenc_h264_hw"}) {
        if (hasElement(hardware)) {
            _state->videoEncoder = QString::fromLatin1(hardware);
            break;
        }
    }
    if (!_state->clock) {
        _state->clock = gst_system_clock_obtain();
        _state->baseTime = gst_clock_get_time(_state->clock);
    }
    _state->initialized = true;
    qCDebug(lcMedia) << "engine ready; encoder" << _state->videoEncoder << "jitter buffer" << _state->latencyMs << "ms";
    co_return;
}

QCoro::Task<QList<DesktopSource>> GstMediaEngine::desktopSources(QList<DesktopSource::Type> types)
{
    QList<DesktopSource> out;
    if (!types.contains(DesktopSource::Type::Screen))
        co_return out;
    if (_state->testSources) {
        _state->monitors = {{QStringLiteral("test"), 0, 0, 1280, 720, true}};
    } else if (macOs) {
        // avfvideosrc numbers the displays; the main one comes first.
        _state->monitors.clear();
        const auto screens = qGuiApp ? QGuiApplication::screens() : QList<QScreen *>{};
        for (qsizetype i = 0; i < screens.size(); ++i)
            _state->monitors.append({QString::number(i), 0, 0, screens[i]->size().width(), screens[i]->size().height(), i == 0});
        if (_state->monitors.isEmpty())
            _state->monitors.append({QStringLiteral("0"), 0, 0, 0, 0, true});
    } else {
        auto monitors = x11Monitors();
        if (!monitors)
            throw MediaError(QStringLiteral("no X display to list screens on"));
        _state->monitors = *monitors;
    }
    for (const auto &monitor : _state->monitors)
        out.append({QStringLiteral("screen:") + monitor.name, monitor.name, DesktopSource::Type::Screen});
    co_return out;
}

QCoro::Task<StreamPtr> GstMediaEngine::getDisplayMedia(ConstraintMap constraints)
{
    if (!_state->initialized)
        throw MediaError(QStringLiteral("the engine is not initialised"));
    const auto state = _state;
    const Json video = constraints.value("video", Json(false));
    if (!wants(video))
        throw MediaError(QStringLiteral("display capture needs video"));
    int frameRate = 30;
    const Json rate = constraintValue(video, "frameRate");
    if (rate.is_number())
        frameRate = std::clamp(rate.get<int>(), 1, 60);

    QString description;
    if (state->testSources) {
        description = QStringLiteral("videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=%1/1");
        description = description.arg(frameRate);
    } else {
        // The chosen monitor, cropped out of the X screen; without a choice, the primary one.
        if (state->monitors.isEmpty() && !macOs)
            if (auto monitors = x11Monitors())
                state->monitors = *monitors;
        if (state->monitors.isEmpty() && macOs)
            state->monitors.append({QStringLiteral("0"), 0, 0, 0, 0, true});
        if (state->monitors.isEmpty())
            throw MediaError(QStringLiteral("no X display to capture"));
        X11Monitor monitor = state->monitors.first();
        const Json deviceId = constraintValue(video, "deviceId");
        if (!deviceId.is_null()) {
            const Json exact = deviceId.is_object() ? deviceId.value("exact", Json()) : deviceId;
            if (!exact.is_string())
                throw MediaError(QStringLiteral("deviceId is not a text"));
            const QString id = QString::fromStdString(exact.get<std::string>());
            auto found = std::find_if(state->monitors.begin(), state->monitors.end(),
                                      [&](const X11Monitor &m) { return QStringLiteral("screen:") + m.name == id; });
            if (found == state->monitors.end())
                throw MediaError(QStringLiteral("no screen \"%1\"").arg(id));
            monitor = *found;
        }
        if (macOs)
            description = QStringLiteral("avfvideosrc capture-screen=true capture-screen-cursor=true device-index=%1 ! "
                                         "video/x-raw,framerate=%2/1")
                              .arg(monitor.name.toInt())
                              .arg(frameRate);
        else
            description = QStringLiteral("ximagesrc use-damage=false show-pointer=true startx=%1 starty=%2 endx=%3 endy=%4 ! "
                                         "video/x-raw,framerate=%5/1")
                              .arg(monitor.x)
                              .arg(monitor.y)
                              .arg(monitor.x + monitor.width - 1)
                              .arg(monitor.y + monitor.height - 1)
                              .arg(frameRate);
    }
    auto videoTrack = std::make_shared<GstLocalTrack>(
        state, QStringLiteral("video"), description + QStringLiteral(" ! videoconvert ! video/x-raw,format=I420 ! "
                                                                      "tee name=t allow-not-linked=true"),
        frameRate);
    co_await videoTrack->open();

    auto stream = std::make_shared<GstStream>(state->nextId("display"));
    if (wants(constraints.value("audio", Json(false)))) {
        // System audio: the monitor of the default output.
        // (macOS has no monitor of its output: the call fails and the caller falls back.)
        if (macOs && !state->testSources)
            throw MediaError(QStringLiteral("system audio cannot be captured on this system"));
        const QString source = state->testSources
                                   ? QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=0.3")
                                   : QStringLiteral("pulsesrc device=@DEFAULT_MONITOR@ provide-clock=false");
        auto audioTrack = std::make_shared<GstLocalTrack>(
            state, QStringLiteral("audio"),
            source + QStringLiteral(" ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
                                    "volume name=gain ! tee name=t allow-not-linked=true"));
        co_await audioTrack->open(); // no system audio fails the call: the caller asks again without
        stream->addNow(audioTrack);
    }
    stream->addNow(videoTrack);
    co_return stream;
}

QCoro::Task<StreamPtr> GstMediaEngine::getUserMedia(ConstraintMap constraints)
{
    if (!_state->initialized)
        throw MediaError(QStringLiteral("the engine is not initialised"));
    const auto state = _state;
    if (wants(constraints.value("video", Json(false))))
        throw MediaError(QStringLiteral("camera capture is not supported"));
    const Json audio = constraints.value("audio", Json(false));
    if (!wants(audio))
        throw MediaError(QStringLiteral("user media needs audio"));

    // The default input. Noise suppression and gain control as asked, where webrtcdsp exists;
    // echo cancellation stays off: nothing is played on the capturing side to cancel.
    QString processing;
    const bool noise = truthy(constraintValue(audio, "googNoiseSuppression")) || truthy(constraintValue(audio, "noiseSuppression"));
    const bool gain = truthy(constraintValue(audio, "googAutoGainControl")) || truthy(constraintValue(audio, "autoGainControl"));
    if (state->haveWebrtcDsp && (noise || gain))
        processing = QStringLiteral("audioconvert ! audio/x-raw,format=S16LE ! webrtcdsp echo-cancel=false noise-suppression=%1 "
                                    "gain-control=%2 ! audioconvert ! ")
                         .arg(noise ? QStringLiteral("true") : QStringLiteral("false"),
                              gain ? QStringLiteral("true") : QStringLiteral("false"));
    const QString source = state->testSources ? QStringLiteral("audiotestsrc is-live=true wave=sine freq=880 volume=0.3")
                           : macOs            ? QStringLiteral("osxaudiosrc")
                                              : QStringLiteral("pulsesrc provide-clock=false");
    auto track = std::make_shared<GstLocalTrack>(
        state, QStringLiteral("audio"),
        source + QStringLiteral(" ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! ") + processing
            + QStringLiteral("volume name=gain ! tee name=t allow-not-linked=true"));
    co_await track->open();
    auto stream = std::make_shared<GstStream>(state->nextId("user"));
    stream->addNow(track);
    co_return stream;
}

QCoro::Task<PeerConnectionPtr> GstMediaEngine::createPeerConnection(ConstraintMap configuration)
{
    if (!_state->initialized)
        throw MediaError(QStringLiteral("the engine is not initialised"));
    auto pc = std::make_shared<GstPeerConnection>(_state, configuration);
    pc->connectSignals();
    co_return pc;
}

QCoro::Task<RtpCapabilities> GstMediaEngine::senderCapabilities(QString kind)
{
    RtpCapabilities capabilities;
    if (kind == QLatin1String("video"))
        capabilities.codecs.append({QStringLiteral("video/H264"), 90000, std::nullopt,
                                    QStringLiteral("packetization-mode=1;profile-level-id=42e01f")});
    else if (kind == QLatin1String("audio"))
        capabilities.codecs.append({QStringLiteral("audio/opus"), 48000, 2, QStringLiteral("minptime=10;useinbandfec=1")});
    co_return capabilities;
}

QCoro::Task<StreamPtr> GstMediaEngine::createLocalMediaStream(QString label)
{
    co_return std::make_shared<GstStream>(label);
}

RendererPtr GstMediaEngine::createVideoRenderer() { return std::make_shared<GstRenderer>(_state); }

std::optional<GstMediaEngine::Playback> GstMediaEngine::playback(const TrackPtr &track)
{
    auto remote = std::dynamic_pointer_cast<GstRemoteTrack>(track);
    if (!remote || remote->kind() != QLatin1String("audio"))
        return std::nullopt;
    return Playback{remote->meter->peak.load(), remote->meter->buffers.load()};
}

void GstMediaEngine::setFrameTap(const RendererPtr &renderer, FrameTap tap)
{
    if (auto gstRenderer = std::dynamic_pointer_cast<GstRenderer>(renderer))
        gstRenderer->setFrameTap(std::move(tap));
}

} // namespace lumivex::media

#include "gst_media_engine.moc"
