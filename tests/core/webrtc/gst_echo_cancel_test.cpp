// The microphone's echo canceller on a real sound server (the private PulseAudio of
// test_devices.h). The machine plays noise into its default output; the same noise, 30 ms
// later and at half the amplitude, is what the microphone hears, as speakers and a microphone
// in one room would. (The microphone here is the monitor of a second null sink, "room": the
// pipe source of test_devices.h runs slower than real time, which no canceller can follow.)
// What the microphone's track sends is measured through a branch of its own capture, once
// with echo cancellation asked for and once without.

#include "core/webrtc/coro_run.h"
#include "core/webrtc/media/gst/local_track.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/test_devices.h"
#include "support/qt_wait.h"

#include <gst/gst.h>

#include <QMutex>
#include <QStringList>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace lumivex;
using namespace lumivex::media;
using lumivex::test::Devices;
using lumivex::test::run;
using lumivex::test::spin;

namespace {

Devices *devices = nullptr;
QProcess *player = nullptr;

void end(QProcess *process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(3000)) {
        process->kill();
        process->waitForFinished(3000);
    }
}

bool pactl(const QString &command)
{
    QProcess process;
    process.setProcessEnvironment(devices->environment());
    process.start(QStringLiteral("pactl"), command.split(QLatin1Char(' ')));
    return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QProcess *launch(const QString &pipeline)
{
    auto *process = new QProcess;
    process->setProcessEnvironment(devices->environment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral("gst-launch-1.0"), (QStringLiteral("-q ") + pipeline).split(QLatin1Char(' ')));
    return process;
}

// What a local audio track sends, read from a branch of its own capture: the mean square of
// its samples since the last reset, in dB below full scale.
class SentLevel {
public:
    explicit SentLevel(std::shared_ptr<gst::GstLocalTrack> track) : _track(std::move(track))
    {
        _pipeline = gst_parse_launch("proxysrc name=in ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! "
                                     "fakesink name=out sync=false async=false",
                                     nullptr);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(_pipeline), "out");
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &SentLevel::onBuffer, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
        gst_element_set_state(_pipeline, GST_STATE_PLAYING);
        GstElement *in = gst_bin_get_by_name(GST_BIN(_pipeline), "in");
        _branch = _track->addProxyBranch(in);
        gst_object_unref(in);
    }
    ~SentLevel()
    {
        _track->removeBranch(_branch);
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_object_unref(_pipeline);
    }

    void reset()
    {
        QMutexLocker lock(&_mutex);
        _sum = 0;
        _samples = 0;
    }
    quint64 samples() const
    {
        QMutexLocker lock(&_mutex);
        return _samples;
    }
    double dbfs() const
    {
        QMutexLocker lock(&_mutex);
        return _samples ? 10 * std::log10(std::max(_sum / double(_samples), 1e-12)) : -120;
    }

private:
    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<SentLevel *>(data);
        GstMapInfo map;
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto *samples = reinterpret_cast<const float *>(map.data);
            const size_t count = map.size / sizeof(float);
            double sum = 0;
            for (size_t i = 0; i < count; ++i)
                sum += double(samples[i]) * samples[i];
            gst_buffer_unmap(buffer, &map);
            QMutexLocker lock(&self->_mutex);
            self->_sum += sum;
            self->_samples += count;
        }
        return GST_PAD_PROBE_OK;
    }

    std::shared_ptr<gst::GstLocalTrack> _track;
    GstElement *_pipeline = nullptr;
    int _branch = 0;
    mutable QMutex _mutex;
    double _sum = 0;
    quint64 _samples = 0;
};

class GstEchoCancel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        devices = new Devices;
        devices->start();
        if (!devices->skipReason.isEmpty())
            return;
        // Noise in place of the steady tones: one process plays it into the default output and,
        // through the room, into the microphone.
        end(&devices->tone);
        end(&devices->microphone);
        for (const QString &command : {QStringLiteral("load-module module-null-sink sink_name=room"),
                                       QStringLiteral("set-default-source room.monitor")}) {
            if (!pactl(command)) {
                devices->skipReason = QStringLiteral("pactl %1 failed").arg(command);
                return;
            }
        }
        player = launch(QStringLiteral("audiotestsrc is-live=true wave=pink-noise volume=0.3 ! audio/x-raw,rate=48000,channels=2 ! "
                                       "tee name=t t. ! queue ! pulsesink device=system_out t. ! queue ! volume volume=0.5 ! "
                                       "pulsesink device=room ts-offset=30000000"));
        spin(500);
    }
    static void TearDownTestSuite()
    {
        end(player);
        delete player;
        player = nullptr;
        devices->stop();
        delete devices;
        devices = nullptr;
    }
    void SetUp() override
    {
        if (!devices->skipReason.isEmpty())
            GTEST_SKIP() << devices->skipReason.toStdString();
        engine = std::make_shared<GstMediaEngine>();
        run(engine->initialize(Json::object()));
    }
    std::shared_ptr<GstMediaEngine> engine;
};

// Noise suppression and gain control stay off in both runs, so only the echo canceller differs.
TEST_F(GstEchoCancel, TheMicrophoneSendsFarLessOfWhatTheMachinePlaysWithEchoCancellation)
{
    struct Case {
        const char *echoCancellation;
        int pipelines; // the microphone's, and the far end's when cancelling
        int settleMs;  // the canceller estimates the delay and converges; measured here: 2-7 s
        double level = 0;
    };
    Case cases[] = {{"false", 1, 1000}, {"true", 2, 6000}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.echoCancellation);
        Json constraints = Json::parse(R"({"audio":{"mandatory":{"googNoiseSuppression":"false","googAutoGainControl":"false"},
                                           "optional":[]},"video":false})");
        constraints["audio"]["mandatory"]["googEchoCancellation"] = c.echoCancellation;
        auto stream = run(engine->getUserMedia(constraints));
        ASSERT_EQ(stream->audioTracks().size(), 1);
        auto track = std::dynamic_pointer_cast<gst::GstLocalTrack>(stream->audioTracks()[0]);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(engine->livePipelines(), c.pipelines);
        {
            SentLevel sent(track);
            spin(c.settleMs);
            sent.reset();
            spin(3000);
            EXPECT_GT(sent.samples(), 2u * 48000u) << "the microphone sent too little";
            c.level = sent.dbfs();
        }
        run(track->stop());
        EXPECT_EQ(engine->livePipelines(), 0);
    }
    std::printf("microphone level: without echo cancellation %.1f dBFS, with %.1f dBFS (%.1f dB lower)\n", cases[0].level,
                cases[1].level, cases[0].level - cases[1].level);
    EXPECT_GT(cases[0].level, -40) << "the echo should be loud without the canceller";
    EXPECT_GE(cases[0].level - cases[1].level, 6.0);
}

QStringList mediaWarnings;

void keepMediaWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && QLatin1String(context.category) == QLatin1String("lumivex.media"))
        mediaWarnings.append(message);
}

// A default output whose monitor gives nothing (suspended by its user): the microphone comes
// without the canceller, still capturing, and the log says so once for both captures.
TEST_F(GstEchoCancel, WithoutAMonitorTheMicrophoneWorksWithoutTheCancellerLoggedOnce)
{
    ASSERT_TRUE(pactl(QStringLiteral("suspend-sink system_out 1")));
    mediaWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepMediaWarnings);
    const Json constraints = Json::parse(
        R"({"audio":{"mandatory":{"googEchoCancellation":"true","googNoiseSuppression":"true","googAutoGainControl":"true"},"optional":[]},"video":false})");
    for (int capture = 0; capture < 2; ++capture) {
        auto stream = run(engine->getUserMedia(constraints));
        ASSERT_EQ(stream->audioTracks().size(), 1);
        auto track = std::dynamic_pointer_cast<gst::GstLocalTrack>(stream->audioTracks()[0]);
        EXPECT_EQ(engine->livePipelines(), 1); // no far end
        {
            SentLevel sent(track);
            EXPECT_TRUE(lumivex::test::waitUntil([&] { return sent.samples() >= 48000u; }, 5000));
        }
        run(track->stop());
        EXPECT_EQ(engine->livePipelines(), 0);
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(pactl(QStringLiteral("suspend-sink system_out 0")));
    EXPECT_EQ(mediaWarnings.filter(QStringLiteral("without echo cancellation")).size(), 1) << mediaWarnings.join(QLatin1Char('\n')).toStdString();
}

} // namespace
