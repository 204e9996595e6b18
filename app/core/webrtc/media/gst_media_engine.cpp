#include "core/webrtc/media/gst_media_engine.h"

#include "core/webrtc/media/gst/echo_reference.h"
#include "core/webrtc/media/gst/engine_state.h"
#include "core/webrtc/media/gst/local_track.h"
#include "core/webrtc/media/gst/peer_connection.h"
#include "core/webrtc/media/gst/pipeline.h"
#include "core/webrtc/media/gst/remote_track.h"
#include "core/webrtc/media/gst/renderer.h"
#include "core/webrtc/media/gst/stream.h"
#include "core/webrtc/media/screencast_portal.h"
#include "core/webrtc/media/x11_monitors.h"

#include <gst/gst.h>

#include <QDateTime>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace lumivex::media {

using namespace gst;

namespace {

#ifdef __APPLE__
constexpr bool macOs = true;
#else
constexpr bool macOs = false;
#endif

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

// The screen a video constraint asks for with "deviceId" (a text, or {"exact": text}); none
// when it names none.
std::optional<QString> requestedScreen(const Json &video)
{
    const Json deviceId = constraintValue(video, "deviceId");
    if (deviceId.is_null())
        return std::nullopt;
    const Json exact = deviceId.is_object() ? deviceId.value("exact", Json()) : deviceId;
    if (!exact.is_string())
        throw MediaError(QStringLiteral("deviceId is not a text"));
    return QString::fromStdString(exact.get<std::string>());
}

#ifndef __APPLE__
// The capture attempts that follow a cancelled portal dialog fail at once for this long,
// instead of showing the dialog again after each.
constexpr qint64 refusalMemoryMs = 10000;

QString screenCastSourceId(const ScreenCastStream &stream) { return QStringLiteral("screen:pipewire-%1").arg(stream.nodeId); }

// Shows the portal's dialog; a cancellation is remembered for the attempts that follow.
QCoro::Task<std::shared_ptr<ScreenCastSession>> openScreenCast(std::shared_ptr<GstEngineState> state)
{
    ScreenCastPortal portal(state->portalBus.isEmpty()
                                ? QDBusConnection::sessionBus()
                                : QDBusConnection::connectToBus(state->portalBus,
                                                                QStringLiteral("lumivex-portal ") + state->portalBus));
    try {
        co_return co_await portal.open();
    } catch (const ScreenCastCancelled &) {
        state->screenCastRefusedAt = QDateTime::currentMSecsSinceEpoch();
        throw;
    }
}
#endif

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
#ifndef __APPLE__
    // Wayland sessions capture screens from the portal's PipeWire streams.
    static const QList<Requirement> wayland = list + QList<Requirement>{{"pipewiresrc", "pipewire", "gstreamer1.0-pipewire"}};
    if (waylandSession())
        return wayland;
#endif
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
    // The sinks do not wait for their clock, so packets that arrive in order pass the jitter
    // buffer at once whatever its latency; the latency is how long a missing packet is waited
    // for (its retransmission). Measured with 1-3 % packet loss (media_latency --udp-loss):
    // 10 ms gave up on too many retransmissions (twice the broken frames), 80 ms stalled the
    // picture for longer (p95 about 90 ms against 50), and 20-40 ms were best, 40 ms breaking
    // the fewest frames and leaving a round trip of room on a busy Wi-Fi.
    _state->latencyMs = truthy(options.value("zeroPlayoutDelay", Json(false))) ? 40 : 200;
    if (options.contains("jitterBufferMs") && options["jitterBufferMs"].is_number_integer()
        && options["jitterBufferMs"].get<long long>() >= 0)
        _state->latencyMs = unsigned(std::min<long long>(options["jitterBufferMs"].get<long long>(), 10'000));
#ifndef __APPLE__
    // "screenCapture": "portal" or "x11" instead of what the session is (for tests and odd setups).
    const std::string capture = options.value("screenCapture", Json("")).is_string()
                                    ? options.value("screenCapture", Json("")).get<std::string>()
                                    : std::string();
    _state->wayland = !_state->testSources && (capture == "portal" || (capture != "x11" && waylandSession()));
    if (options.contains("portalBus") && options["portalBus"].is_string())
        _state->portalBus = QString::fromStdString(options["portalBus"].get<std::string>());
    if (_state->wayland && !hasElement("pipewiresrc"))
        throw MediaError(QStringLiteral("missing GStreamer elements: pipewiresrc (plug-in pipewire, package gstreamer1.0-pipewire)"));
#endif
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
    } else if (_state->wayland) {
#ifndef __APPLE__
        // Wayland lets no application enumerate or read the monitors: the portal's own picker
        // asks the user, and the screens granted there are the sources. Each listing asks anew
        // (a grant not captured from yet is closed); the capture takes the grant over.
        const auto state = _state;
        state->screenCast.reset();
        state->screenCastRefusedAt = 0;
        auto session = co_await openScreenCast(state);
        state->screenCast = session;
        for (const auto &stream : session->streams()) {
            const QString name = stream.size.isValid()
                                     ? QStringLiteral("%1×%2").arg(stream.size.width()).arg(stream.size.height())
                                     : QStringLiteral("PipeWire %1").arg(stream.nodeId);
            out.append({screenCastSourceId(stream), name, DesktopSource::Type::Screen});
        }
        co_return out;
#endif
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
    std::shared_ptr<ScreenCastSession> screenCast;
    if (state->testSources) {
        description = QStringLiteral("videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=%1/1");
        description = description.arg(frameRate);
    } else if (state->wayland) {
#ifndef __APPLE__
        // A screen granted by the last listing, else the portal asks now.
        if (!state->screenCast) {
            if (state->screenCastRefusedAt
                && QDateTime::currentMSecsSinceEpoch() - state->screenCastRefusedAt < refusalMemoryMs)
                throw ScreenCastCancelled();
            state->screenCast = co_await openScreenCast(state);
        }
        screenCast = state->screenCast;
        ScreenCastStream granted = screenCast->streams().first();
        if (const auto id = requestedScreen(video)) {
            const auto &streams = screenCast->streams();
            auto found = std::find_if(streams.begin(), streams.end(),
                                      [&](const ScreenCastStream &s) { return screenCastSourceId(s) == *id; });
            if (found == streams.end())
                throw MediaError(QStringLiteral("no screen \"%1\"").arg(*id));
            granted = *found;
        }
        // The compositor sends a frame only when the screen changes: the source repeats the
        // last one meanwhile, and videorate turns that into the steady rate asked for.
        description = QStringLiteral("pipewiresrc fd=%1 path=%2 do-timestamp=true keepalive-time=%3 ! videorate ! "
                                     "video/x-raw,framerate=%4/1")
                          .arg(screenCast->pipeWireFd())
                          .arg(granted.nodeId)
                          .arg(std::max(1, 1000 / frameRate))
                          .arg(frameRate);
#endif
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
        if (const auto requested = requestedScreen(video)) {
            const QString id = *requested;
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
    if (screenCast)
        videoTrack->keepWhileCapturing(screenCast);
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
    // The capture holds the portal session now: it ends with the capture. (Until here a failed
    // attempt leaves the grant for the caller's next, less demanding one.)
    if (screenCast && state->screenCast == screenCast)
        state->screenCast.reset();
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

    // The default input, with the processing asked for where webrtcdsp exists: noise
    // suppression, gain control and echo cancellation. The echo's far end is what this machine
    // plays, the default output's monitor (which the system-audio capture also sends): without
    // the canceller, the speakers' sound reaches the receiver a second time through the
    // microphone. The monitor is a capture of the playback, not the playback itself, so the
    // delay between the two is unknown: the canceller estimates it (delay-agnostic) and uses
    // its longer filter (extended-filter). Measured on a monitor's echo: aligned by timestamps
    // instead, the canceller removed nothing; estimating, it removed 11-18 dB within seconds.
    const bool echo = truthy(constraintValue(audio, "googEchoCancellation")) || truthy(constraintValue(audio, "echoCancellation"));
    const bool noise = truthy(constraintValue(audio, "googNoiseSuppression")) || truthy(constraintValue(audio, "noiseSuppression"));
    const bool gain = truthy(constraintValue(audio, "googAutoGainControl")) || truthy(constraintValue(audio, "autoGainControl"));
    // Without echo cancellation the microphone still works; the log says why, once.
    const auto withoutEchoCancellation = [state](const QString &reason) {
        if (!state->echoCancelWarned)
            qCWarning(lcMedia).noquote() << "microphone without echo cancellation:" << reason;
        state->echoCancelWarned = true;
    };
    std::shared_ptr<EchoReference> reference;
    if (echo && !state->testSources) {
        if (macOs) {
            withoutEchoCancellation(QStringLiteral("the output cannot be captured on this system"));
        } else if (!state->haveWebrtcDsp || !hasElement("webrtcechoprobe")) {
            withoutEchoCancellation(QStringLiteral("webrtcdsp and webrtcechoprobe are missing (plug-in webrtcdsp, package "
                                                   "gstreamer1.0-plugins-bad)"));
        } else {
            QString failure;
            try {
                reference = std::make_shared<EchoReference>(state);
                co_await reference->open();
            } catch (const MediaError &error) {
                failure = error.text();
            }
            if (!failure.isEmpty()) {
                reference.reset();
                withoutEchoCancellation(failure);
            }
        }
    }
    const QString source = state->testSources ? QStringLiteral("audiotestsrc is-live=true wave=sine freq=880 volume=0.3")
                           : macOs            ? QStringLiteral("osxaudiosrc")
                                              : QStringLiteral("pulsesrc provide-clock=false");
    const auto describe = [&](const EchoReference *canceller) {
        QString processing;
        if (state->haveWebrtcDsp && (noise || gain || canceller))
            processing = QStringLiteral("audioconvert ! audio/x-raw,format=S16LE ! webrtcdsp %1 noise-suppression=%2 "
                                        "gain-control=%3 ! audioconvert ! ")
                             .arg(canceller ? QStringLiteral("echo-cancel=true probe=%1 delay-agnostic=true extended-filter=true")
                                                  .arg(canceller->probeName())
                                            : QStringLiteral("echo-cancel=false"),
                                  noise ? QStringLiteral("true") : QStringLiteral("false"),
                                  gain ? QStringLiteral("true") : QStringLiteral("false"));
        return source + QStringLiteral(" ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! ") + processing
               + QStringLiteral("volume name=gain ! tee name=t allow-not-linked=true");
    };
    std::shared_ptr<GstLocalTrack> track;
    if (reference) {
        // The reference ends after the microphone's pipeline, whose webrtcdsp holds its probe.
        QString failure;
        try {
            track = std::make_shared<GstLocalTrack>(state, QStringLiteral("audio"), describe(reference.get()));
            track->keepWhileCapturing(reference);
            co_await track->open();
        } catch (const MediaError &error) {
            failure = error.text();
        }
        if (!failure.isEmpty()) {
            track.reset();
            reference.reset();
            withoutEchoCancellation(failure);
        }
    }
    if (!track) {
        track = std::make_shared<GstLocalTrack>(state, QStringLiteral("audio"), describe(nullptr));
        co_await track->open();
    }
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
