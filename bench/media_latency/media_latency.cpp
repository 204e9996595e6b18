// Media latency benchmark: capture-to-decoded latency read from a time code drawn on the
// captured X screen, delivered frame rate, CPU and memory, per resolution, frame rate and scene.
//
//   media_latency [--baseline-only | --engine-only] [--seconds S] [--warmup S] [--bitrate KBIT]
//                 [--sizes 1280x720,1920x1080] [--rates 30,60] [--scenes still,busy]
//                 [--multi N@SIZE@RATE@SCENE] [--jitter-ms MS] [--draw-rate HZ] [--convert-threads N]
//
// For each size it starts its own Xvfb on a free display and timecode_drawer (from its own
// directory) on it, then for each scene and rate runs two cases, each in child processes so
// that their CPU and memory are their own:
// - the baseline, one process without webrtcbin: ximagesrc → videoconvert → I420 → leaky queue
//   → x264enc (zerolatency, ultrafast) → h264parse → avdec_h264 → appsink, which reads the
//   time code from every decoded frame;
// - the engine (engine_case.h): sender and receiver processes running the product's media path,
//   paired through its signaling server; the receiver reads the code from what its renderers get.
// Last, the many-senders case (default 4 × 1920x1080 at 30 fps into one receiver).
// Run it through the isolated network namespace.
//
// Internal roles: --role baseline | engine-receiver | engine-sender; each prints "measuring"
// when the measured window opens and "result key=value ..." lines.
#include "bench_util.h"
#include "engine_case.h"
#include "timecode.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace lumivex::bench;

namespace {

// ---------------------------------------------------------------------------------------------
// Receiving end: reads the time code of every decoded frame.

// Stage stamps ride on each buffer as reference-timestamp metas (the video encoder and decoder
// carry untagged metas from input to output frame), so stages are matched per frame without
// relying on timestamps, which the encoder rebases.
enum Stage { Captured, EncoderIn, Encoded, StageCount };

// Returns the caps that tag one stage's reference-timestamp meta, so that the three stamps on a
// buffer can be told apart. The caps are created once per process and shared by every caller;
// callers must not unref them. stage must lie in 0..StageCount-1, as nothing here checks it.
GstCaps *stageCaps(int stage)
{
    // A function-local static, so the array is built once, even when probes on different streaming
    // threads make the first call at the same moment.
    static GstCaps *caps[StageCount] = {gst_caps_new_empty_simple("timestamp/x-lumivex-captured"),
                                        gst_caps_new_empty_simple("timestamp/x-lumivex-encoder-in"),
                                        gst_caps_new_empty_simple("timestamp/x-lumivex-encoded")};
    return caps[stage];
}

// Pad probe installed once per stage by runBaseline, with the stage index carried in the data
// pointer. It stamps the buffer passing the pad with the current time, in nanoseconds, under that
// stage's caps. Non-buffer probe data passes through untouched.
GstPadProbeReturn stampStage(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    const int stage = GPOINTER_TO_INT(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    // gst_buffer_make_writable can return a copy when the buffer is shared, so from here on only
    // the returned pointer may be changed.
    buffer = gst_buffer_make_writable(buffer);
    // Taken from the same timecode::nowMicros clock that LatencyProbe uses for arrival times. That
    // is what makes the stamps comparable with the decoded code and with one another. The value is
    // scaled to nanoseconds because the meta holds a GstClockTime.
    const GstClockTime now = timecode::nowMicros() * 1000;
    // ximagesrc recycles its buffers with their metas: overwrite a stamp left from a past frame.
    if (GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, stageCaps(stage)))
        meta->timestamp = now;
    else
        gst_buffer_add_reference_timestamp_meta(buffer, stageCaps(stage), now, GST_CLOCK_TIME_NONE);
    // Hands the possibly new buffer back to the pad; without this the meta would land on a copy
    // that never travels downstream.
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// Reads one stage's stamp back in microseconds, for example 1 234 567 000 ns → 1 234 567 µs. It is
// empty when that stage's meta is not on the buffer.
std::optional<std::uint64_t> stageMicros(GstBuffer *buffer, int stage)
{
    GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, stageCaps(stage));
    if (!meta)
        return std::nullopt;
    return meta->timestamp / 1000;
}


// Reader for the baseline's appsink. onFrame runs on the sink's streaming thread, while
// setMeasuring, figures and stageMs are called from the main thread. The mutex guards only
// _stageMs. Each decoded frame is passed to LatencyLog, and its per-stage durations are kept for
// the stage medians.
class LatencyProbe
{
public:
    // block is passed unchanged to the TimecodeReader.
    explicit LatencyProbe(int block) : _reader(block) {}

    // Handles one decoded sample: it takes the arrival time, reads the time code from plane 0,
    // hands the result to the log, and, for frames whose code was read and that the log accepts,
    // records five durations.
    void onFrame(GstSample *sample)
    {
        // Taken before the mapping and the code reading, so their cost is not counted as latency.
        const std::uint64_t now = timecode::nowMicros();
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstVideoInfo info;
        // A sample without a buffer, or with caps that are not video, returns here before reaching
        // the log, so it is not counted at all.
        if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
            return;
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
            return;
        FrameView view;
        // The reader only sees plane 0. For the four YUV formats that plane is 8-bit luma, which
        // is why they are all read as I420. BGRx and BGRA are read as BGRx. Any other format is
        // read as RGBx.
        switch (GST_VIDEO_INFO_FORMAT(&info)) {
        case GST_VIDEO_FORMAT_I420:
        case GST_VIDEO_FORMAT_NV12:
        case GST_VIDEO_FORMAT_Y42B:
        case GST_VIDEO_FORMAT_Y444:
            view.format = PixelFormat::I420;
            break;
        case GST_VIDEO_FORMAT_BGRx:
        case GST_VIDEO_FORMAT_BGRA:
            view.format = PixelFormat::BGRx;
            break;
        default:
            view.format = PixelFormat::RGBx;
            break;
        }
        // Only the first plane and its own stride are passed; width and height come from the
        // mapped frame, not from the options.
        view.data = static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        view.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        view.width = GST_VIDEO_FRAME_WIDTH(&frame);
        view.height = GST_VIDEO_FRAME_HEIGHT(&frame);
        const std::optional<std::uint64_t> code = _reader.read(view);
        // The frame is unmapped right after reading. The stage stamps below are metas on the
        // buffer, not on its mapped memory, so they can still be read afterwards.
        gst_video_frame_unmap(&frame);
        // Each stage left unstamped stays empty; for example, a meta that the encoder did not
        // carry to its output.
        std::optional<std::uint64_t> stamps[StageCount];
        for (int stage = 0; stage < StageCount; ++stage)
            stamps[stage] = stageMicros(buffer, stage);

        // The log is given every readable sample, even one with no code, so it decides what
        // counts. Stage figures are added only for a frame the log accepts and whose code was
        // read.
        if (!_log.record(code, now) || !code)
            return;
        // Converts to double before subtracting, so an earlier-than-expected stamp gives a
        // negative duration instead of wrapping around as uint64. For example, later 1000 µs and
        // earlier 1500 µs give -0.5 ms.
        auto ms = [](std::uint64_t later, std::uint64_t earlier) {
            return (static_cast<double>(later) - static_cast<double>(earlier)) / 1000.0;
        };
        // Only frames with all three stamps add values, and each adds to all five vectors. This
        // keeps the vectors the same length, with index i being the same frame in each.
        if (stamps[Captured] && stamps[EncoderIn] && stamps[Encoded]) {
            std::lock_guard lock(_mutex);
            // The code age when grabbed is the capture stamp minus the code, which is read as a
            // microsecond time on the same clock. For example, code 10 000 µs and capture at 12
            // 500 µs give 2.5 ms.
            _stageMs[0].push_back(ms(*stamps[Captured], *code));
            _stageMs[1].push_back(ms(*stamps[EncoderIn], *stamps[Captured]));
            _stageMs[2].push_back(ms(*stamps[Encoded], *stamps[EncoderIn]));
            _stageMs[3].push_back(ms(now, *stamps[Encoded]));
            // Grab to decoded equals the sum of the three stages before it, because all of them
            // share the same stamps. For example, 2.0 + 8.0 + 5.0 gives 15.0 ms.
            _stageMs[4].push_back(ms(now, *stamps[Captured]));
        }
    }

    // Opens or closes the measured window in the log; stage durations are still collected outside
    // it.
    void setMeasuring(bool on) { _log.setMeasuring(on); }

    // The figures come entirely from LatencyLog; this class adds only the stage vectors.
    LatencyLog::Figures figures() const { return _log.figures(); }
    // Per frame: code age when grabbed, grab → encoder input (convert, queue), encode,
    // encoder output → decoded (parse, queue, decode); and grab → decoded.
    std::array<std::vector<double>, 5> stageMs() const
    {
        // The lock keeps the copy from racing with push_back on the streaming thread; the caller
        // gets a snapshot.
        std::lock_guard lock(_mutex);
        return _stageMs;
    }

private:
    TimecodeReader _reader;
    LatencyLog _log;
    // mutable so that the const stageMs can lock it.
    mutable std::mutex _mutex;
    // Five index-aligned vectors, in the order described above stageMs, filled only under _mutex.
    std::array<std::vector<double>, 5> _stageMs;
};

// appsink new-sample callback; data is the LatencyProbe registered by runBaseline. A null pull
// ends the flow with EOS. The sample is unreffed right after onFrame, so onFrame must not keep it.
GstFlowReturn onNewSample(GstAppSink *sink, gpointer data)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    static_cast<LatencyProbe *>(data)->onFrame(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Adds each buffer's byte size to the counter behind data. The counter is atomic because the
// streaming thread adds to it while the main thread reads it.
GstPadProbeReturn countBytes(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info))
        static_cast<std::atomic<std::uint64_t> *>(data)->fetch_add(gst_buffer_get_size(buffer));
    return GST_PAD_PROBE_OK;
}

// Runs the bus until the deadline; false on an error or end of stream.
bool runFor(GstBus *bus, double seconds)
{
    // The deadline is in milliseconds; a warm-up of 0 s expires at once, and the function returns
    // true without polling.
    QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    while (!deadline.hasExpired()) {
        // Waits at most 100 ms per pop, so the deadline is checked again regularly. For example,
        // 0.25 s is polled as 100, 100 and 50 ms. Only errors and end of stream are taken off the
        // bus.
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, std::min<qint64>(100, deadline.remainingTime()) * GST_MSECOND,
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        // A timeout with no message just loops back to check the deadline.
        if (!message)
            continue;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *error = nullptr;
            gchar *debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            std::fprintf(stderr, "media_latency: pipeline error from %s: %s (%s)\n", GST_OBJECT_NAME(message->src),
                         error ? error->message : "?", debug ? debug : "");
            g_clear_error(&error);
            g_free(debug);
        } else {
            std::fprintf(stderr, "media_latency: pipeline ended early\n");
        }
        gst_message_unref(message);
        // The first error or end of stream ends the run at once, with false, after it has been
        // logged.
        return false;
    }
    return true;
}

// The baseline's settings, set by main and passed to the child role as arguments.
struct CaseOptions {
    QString display;
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrateKbit = 6000;
    // There is no command-line option for block, so both the parent and the child use the default.
    int block = timecode::kDefaultBlock;
    double warmup = 3;
    double seconds = 10;
    // Thread count of the baseline's videoconvert; main clamps it to at least 1.
    int convertThreads = 1;
};

// The baseline: encoder → decoder in one process, the same x264 settings the engine sends with.
int runBaseline(const CaseOptions &options)
{
    // The baseline child initialises GStreamer itself; the parent process never builds a pipeline.
    gst_init(nullptr, nullptr);
    // QString::arg replaces the lowest-numbered placeholder first, so the .arg calls fill %1 to %7
    // by number, even though %7 appears before %5 in the text. ximagesrc's end coordinates are
    // inclusive, so 1280x720 gives endx=1279 and endy=719. key-int-max is twice the fps, for
    // example 60 at 30 fps. The one-buffer leaky queue drops older frames while the encoder is
    // busy. sync=false hands each frame to the appsink as soon as it is decoded.
    const QString description =
        QStringLiteral(
            "ximagesrc name=capture display-name=%1 use-damage=false show-pointer=false startx=0 starty=0 endx=%2 endy=%3 "
            "! video/x-raw,framerate=%4/1 ! videoconvert n-threads=%7 ! video/x-raw,format=I420 "
            "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream "
            "! x264enc name=encoder tune=zerolatency speed-preset=ultrafast bitrate=%5 vbv-buf-capacity=300 key-int-max=%6 "
            "! video/x-h264,profile=constrained-baseline ! h264parse name=parse "
            "! queue max-size-buffers=8 max-size-bytes=0 max-size-time=0 "
            "! avdec_h264 ! appsink name=sink sync=false")
            .arg(options.display)
            .arg(options.width - 1)
            .arg(options.height - 1)
            .arg(options.fps)
            .arg(options.bitrateKbit)
            .arg(options.fps * 2)
            .arg(options.convertThreads);
    GError *error = nullptr;
    // fail is called when parsing yields no pipeline or reports an error, including one that still
    // returned a pipeline.
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline || error)
        fail(QStringLiteral("cannot build the pipeline: %1").arg(error ? error->message : "?"));

    // The probe lives on this stack frame. The pipeline is taken to NULL before the function
    // returns, so the callbacks stop before the probe goes away.
    LatencyProbe probe(options.block);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onNewSample;
    // The sink keeps only a raw pointer to the probe, with no destroy notify.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &probe, nullptr);
    // The bin still holds the sink, so dropping this reference leaves the callbacks in place.
    gst_object_unref(sink);

    std::atomic<std::uint64_t> encodedBytes{0};
    GstElement *parse = gst_bin_get_by_name(GST_BIN(pipeline), "parse");
    GstPad *parsed = gst_element_get_static_pad(parse, "src");
    // Counts the parsed H.264 bytes between the encoder and the decoder, which gives the kbit/s
    // figure.
    gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, countBytes, &encodedBytes, nullptr);
    gst_object_unref(parsed);
    gst_object_unref(parse);

    // Indexed by Stage: grabbed at the capture source, encoder input after convert and queue, and
    // encoded at the encoder's output.
    const std::pair<const char *, const char *> stagePads[StageCount] = {
        {"capture", "src"}, {"encoder", "sink"}, {"encoder", "src"}};
    for (int stage = 0; stage < StageCount; ++stage) {
        GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), stagePads[stage].first);
        GstPad *pad = gst_element_get_static_pad(element, stagePads[stage].second);
        // The stage index travels in the pointer itself, so nothing is allocated and no destroy
        // notify is needed.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stampStage, GINT_TO_POINTER(stage), nullptr);
        gst_object_unref(pad);
        gst_object_unref(element);
    }

    GstBus *bus = gst_element_get_bus(pipeline);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        fail(QStringLiteral("the pipeline does not start"));
    // If the warm-up fails, ok is false and the short-circuit below skips the measured run; the
    // result line then reports ok=0.
    bool ok = runFor(bus, options.warmup);

    // The parent waits for this line before it samples Xvfb and drawer CPU. Flushing is needed
    // because stdout is a pipe to the parent and would otherwise be block-buffered.
    std::printf("measuring\n");
    std::fflush(stdout);
    // CPU time and the byte count are sampled at the start of the window; the figures below are
    // the differences.
    const double cpu0 = cpuSecondsSelf();
    const std::uint64_t bytes0 = encodedBytes.load();
    QElapsedTimer window;
    window.start();
    probe.setMeasuring(true);
    ok = ok && runFor(bus, options.seconds);
    probe.setMeasuring(false);
    const double elapsed = window.nsecsElapsed() / 1e9;
    // CPU seconds over wall seconds gives percent of one core; for example, 2.5 CPU s over 10 s is
    // 25.0%. Bytes × 8 / 1000 / seconds gives kbit/s; for example, 7 500 000 bytes over 10 s is
    // 6000.
    const double cpu = (cpuSecondsSelf() - cpu0) / elapsed * 100.0;
    const double kbit = (encodedBytes.load() - bytes0) * 8.0 / 1000.0 / elapsed;
    // Resident memory is read while the pipeline is still running.
    const double rss = residentMegabytes();

    // The pipeline stops before the probe and the byte counter leave scope.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);

    // The key names here are the ones printBaselineTable reads back through parseResult and
    // valueOf, so a key renamed here prints -1 there. fps is frames over the measured seconds.
    // Percentiles 0.0 and 1.0 give the minimum and maximum.
    const LatencyLog::Figures f = probe.figures();
    const auto stageMs = probe.stageMs();
    std::printf("result ok=%d frames=%ld unreadable=%ld repeated=%ld fps=%.2f median_ms=%.2f p95_ms=%.2f "
                "min_ms=%.2f max_ms=%.2f cpu_pct=%.1f rss_mb=%.1f kbit=%.0f "
                "age_ms=%.2f convert_ms=%.2f encode_ms=%.2f decode_ms=%.2f grab_median_ms=%.2f grab_p95_ms=%.2f\n",
                ok ? 1 : 0, f.frames, f.unreadable, f.repeated, f.frames / elapsed, percentile(f.latencyMs, 0.5),
                percentile(f.latencyMs, 0.95), percentile(f.latencyMs, 0.0), percentile(f.latencyMs, 1.0), cpu, rss,
                kbit, percentile(stageMs[0], 0.5), percentile(stageMs[1], 0.5), percentile(stageMs[2], 0.5),
                percentile(stageMs[3], 0.5), percentile(stageMs[4], 0.5), percentile(stageMs[4], 0.95));
    std::fflush(stdout);
    // The exit status mirrors ok; the parent reads ok from the result line instead.
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Orchestration: Xvfb, the drawer, children per case.

struct Row {
    // One table row per case, keyed by size, scene, fps and stream count.
    QString size;
    QString scene;
    int fps = 0;
    int streams = 1;
    // Empty when the baseline was not run or gave no result line; the tables print "no result" for
    // it.
    std::map<QByteArray, double> values; // the baseline's
    // Percent of one core over the baseline child's window; left at 0 when no baseline ran.
    double xServerCpu = 0;
    double drawerCpu = 0;
    // Empty when engine cases are off; with engine cases on it is always set, though possibly with
    // no streams.
    std::optional<EngineCaseResult> engine;
};

// One baseline case in its own process, so that its CPU and memory are its own.
void measureBaselineCase(const CaseOptions &options, QProcess &xvfb, QProcess &drawer, Row &row)
{
    // Re-runs this executable in the baseline role. dieWithParent keeps the child from outliving
    // this process. Its stderr is forwarded, while stdout stays readable for waitForLine.
    QProcess child;
    dieWithParent(child);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--role"), QStringLiteral("baseline"), QStringLiteral("--display"), options.display,
                 QStringLiteral("--width"), QString::number(options.width), QStringLiteral("--height"),
                 QString::number(options.height), QStringLiteral("--fps"), QString::number(options.fps),
                 QStringLiteral("--bitrate"), QString::number(options.bitrateKbit), QStringLiteral("--convert-threads"),
                 QString::number(options.convertThreads), QStringLiteral("--warmup"), QString::number(options.warmup),
                 QStringLiteral("--seconds"), QString::number(options.seconds)});
    // The whole expected run plus a 30 s margin, for example 3 + 10 s gives 43 000 ms. Each of the
    // two waits below gets this amount.
    const int timeout = static_cast<int>((options.warmup + options.seconds) * 1000) + 30'000;
    if (waitForLine(child, "measuring", timeout)) {
        // Xvfb and drawer CPU are sampled from the child's "measuring" line until its result line
        // arrives, which covers the measured window plus the child's teardown.
        const double x0 = cpuSecondsOf(xvfb.processId()), d0 = cpuSecondsOf(drawer.processId());
        QElapsedTimer window;
        window.start();
        if (auto result = waitForLine(child, "result", timeout)) {
            const double elapsed = window.nsecsElapsed() / 1e9;
            row.xServerCpu = (cpuSecondsOf(xvfb.processId()) - x0) / elapsed * 100.0;
            row.drawerCpu = (cpuSecondsOf(drawer.processId()) - d0) / elapsed * 100.0;
            row.values = parseResult(*result);
        }
    }
    // The child gets 10 s to exit after its result; otherwise it is stopped.
    if (!child.waitForFinished(10'000))
        stop(child);
}

// Empty parts are skipped, and a part that is not a number becomes 0. For example, "30,,60" gives
// {30, 60}, while "30,x" gives {30, 0}.
QList<int> parseInts(const QString &text)
{
    QList<int> values;
    for (const QString &part : text.split(',', Qt::SkipEmptyParts))
        values << part.toInt();
    return values;
}

// "1920x1080" gives {1920, 1080}; "1920", "0x720" and "1x2x3" end in fail.
std::pair<int, int> parseSize(const QString &size)
{
    const QStringList wh = size.split('x');
    if (wh.size() != 2 || wh[0].toInt() <= 0 || wh[1].toInt() <= 0)
        fail(QStringLiteral("bad size %1").arg(size));
    return {wh[0].toInt(), wh[1].toInt()};
}

// A missing key reads as -1, which the tables print as it is, and which never equals the ok value
// 1 that main requires.
double valueOf(const std::map<QByteArray, double> &values, const char *key)
{
    auto it = values.find(key);
    return it == values.end() ? -1.0 : it->second;
}

// Random loss of UDP packets (RTP, RTCP, ICE checks alike) for as long as it lives.
class PacketLoss {
public:
    // Installs its rule at construction and removes it in the destructor, so the loss lasts
    // exactly as long as the object.
    explicit PacketLoss(int percent) : _percent(percent)
    {
        if (percent <= 0 || percent >= 100)
            fail(QStringLiteral("--udp-loss takes a percentage between 1 and 99"));
        // numgen gives 0..99 per packet, and values below the percentage are dropped. For example,
        // 5 drops 0..4, about 5% of UDP input.
        const QString rules = QStringLiteral("table inet lumivex_bench {\n chain in {\n  type filter hook input priority 0;\n"
                                             "  meta l4proto udp numgen random mod 100 < %1 drop\n }\n}\n")
                                  .arg(percent);
        // The rules go to nft on its standard input through "-f -".
        if (!nft({QStringLiteral("-f"), QStringLiteral("-")}, rules.toUtf8()))
            fail(QStringLiteral("cannot add the packet-loss rule (nft from the nftables package, inside the isolated "
                                "namespace)"));
        std::fprintf(stderr, "dropping %d%% of UDP packets\n", percent);
    }
    // Deletes the whole table; a failure here is ignored.
    ~PacketLoss() { nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lumivex_bench")}, {}); }
    int percent() const { return _percent; }

private:
    // Runs nft with the given input on its stdin. Closing the write channel gives nft end of file.
    // Success means it started within 5 s and exited normally with code 0 within 10 s.
    static bool nft(const QStringList &arguments, const QByteArray &input)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral("nft"), arguments);
        if (!process.waitForStarted(5000))
            return false;
        process.write(input);
        process.closeWriteChannel();
        return process.waitForFinished(10'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    int _percent;
};

// Runs timecode_drawer on one display and scene for as long as it lives.
class Drawer {
public:
    // The drawer must sit in this program's directory. Construction waits up to 10 s for its
    // "drawing" line and calls fail otherwise.
    Drawer(const QString &display, const QString &scene, const QString &rate)
    {
        const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/timecode_drawer");
        if (!QFile::exists(path))
            fail(QStringLiteral("timecode_drawer is not beside this program"));
        dieWithParent(process);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(path, {QStringLiteral("--display"), display, QStringLiteral("--scene"), scene,
                             QStringLiteral("--rate"), rate});
        if (!waitForLine(process, "drawing", 10'000))
            fail(QStringLiteral("timecode_drawer did not start on %1").arg(display));
    }
    // Stops the drawer, then relays any lines still buffered on its stdout to stderr with a
    // prefix.
    ~Drawer()
    {
        stop(process);
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (!line.isEmpty())
                std::fprintf(stderr, "  drawer: %s\n", line.constData());
        }
    }
    // Public so that cases can sample the drawer's CPU by process id.
    QProcess process;
};

// Prints the baseline settings and column legend, then one line per single-stream row; missing
// keys appear as -1.
void printBaselineTable(const std::vector<Row> &rows, const CaseOptions &options, const QString &drawRate)
{
    std::printf("\nbaseline: ximagesrc → videoconvert (%d thread%s) → x264enc (zerolatency, ultrafast, %d kbit/s) → "
                "avdec_h264 in one process; %.0f s measured after %.0f s warm-up per case\n",
                options.convertThreads, options.convertThreads > 1 ? "s" : "", options.bitrateKbit, options.seconds,
                options.warmup);
    std::printf("time code drawn at %s Hz; ", qPrintable(drawRate));
    std::printf("latency: time code drawn → frame decoded (median, p95, max); from grab: frame grabbed → decoded;\n"
                "stages (medians): code age when grabbed, grab → encoder input, encode, encoder output → decoded;\n"
                "cpu: %% of one core over the measured window (this case's process, the X server, the drawer)\n");
    std::printf("%-10s %-5s %3s | %6s %6s %6s | %6s %6s | %5s %5s %5s %5s | %6s %5s %5s %6s | %4s %4s %4s %4s\n",
                "size", "scene", "fps", "median", "p95", "max", "grab50", "grab95", "age", "conv", "enc", "dec",
                "fpsOut", "rept", "unrd", "kbit/s", "cpu", "Xvfb", "draw", "rssMB");
    // Rows whose child gave no result print "no result" instead of figures.
    for (const Row &row : rows) {
        if (row.values.empty()) {
            std::printf("%-10s %-5s %3d | no result\n", qPrintable(row.size), qPrintable(row.scene), row.fps);
            continue;
        }
        auto v = [&](const char *key) { return valueOf(row.values, key); };
        std::printf("%-10s %-5s %3d | %6.1f %6.1f %6.0f | %6.1f %6.1f | %5.1f %5.1f %5.1f %5.1f | %6.1f %5.0f %5.0f "
                    "%6.0f | %4.0f %4.0f %4.0f %4.0f\n",
                    qPrintable(row.size), qPrintable(row.scene), row.fps, v("median_ms"), v("p95_ms"), v("max_ms"),
                    v("grab_median_ms"), v("grab_p95_ms"), v("age_ms"), v("convert_ms"), v("encode_ms"),
                    v("decode_ms"), v("fps"), v("repeated"), v("unreadable"), v("kbit"), v("cpu_pct"), row.xServerCpu,
                    row.drawerCpu, v("rss_mb"));
    }
}

// Prints one line per received stream of each engine case. The columns for the whole case (sender
// CPUs, receiver CPU, Xvfb, receiver memory, jitter buffer) appear only on a case's first stream
// line. Rows without an engine result are skipped.
void printEngineTable(const std::vector<Row> &rows, bool withBaseline)
{
    std::printf("\nengine: sender and receiver processes (GstMediaEngine under WebRtcManager, video only), paired by "
                "PIN through the receiver's signaling server, over loopback\n"
                "latency: time code drawn → frame decoded at the receiver's renderer (median, p95, max); ratio: engine "
                "median / baseline median;\n"
                "gap95: p95 of the time between decoded frames; cpu: %% of one core (each sender, the receiver, Xvfb)\n");
    std::printf("%-10s %-5s %3s %2s | %6s %6s %6s %5s | %6s %5s %5s %6s | %-11s %4s %4s %5s %4s\n", "size", "scene",
                "fps", "n", "median", "p95", "max", "ratio", "fpsOut", "unrd", "rept", "gap95", "cpu senders", "recv",
                "Xvfb", "rssMB", "jbMs");
    for (const Row &row : rows) {
        if (!row.engine)
            continue;
        const EngineCaseResult &e = *row.engine;
        const int n = row.streams;
        if (e.streams.empty()) {
            std::printf("%-10s %-5s %3d %2d | no result\n", qPrintable(row.size), qPrintable(row.scene), row.fps, n);
            continue;
        }
        for (size_t i = 0; i < e.streams.size(); ++i) {
            auto v = [&](const char *key) { return valueOf(e.streams[i], key); };
            // The ratio is this stream's median over the baseline median, for example 45 / 30
            // gives 1.50. It prints "-" when no baseline ran or its median is missing (-1) or not
            // positive.
            const double baseline = withBaseline ? valueOf(row.values, "median_ms") : -1;
            QString senders;
            if (i == 0)
                for (double cpu : e.senderCpu)
                    senders += QString::number(cpu, 'f', 0) + QLatin1Char(' ');
            // Each qPrintable pointer is valid only until the end of this printf statement, so
            // these strings are built inline and not stored. A case whose teardown failed gets a
            // note on each of its lines.
            std::printf("%-10s %-5s %3d %2d | %6.1f %6.1f %6.0f %5s | %6.1f %5.0f %5.0f %6.1f | %-11s %4s %4s %5s %4s%s\n",
                        qPrintable(row.size), qPrintable(row.scene), row.fps, n, v("median_ms"), v("p95_ms"),
                        v("max_ms"), baseline > 0 ? qPrintable(QString::number(v("median_ms") / baseline, 'f', 2)) : "-",
                        v("fps"), v("unreadable"), v("repeated"), v("interval_p95_ms"), qPrintable(senders.trimmed()),
                        i == 0 ? qPrintable(QString::number(valueOf(e.receiver, "cpu_pct"), 'f', 0)) : "",
                        i == 0 ? qPrintable(QString::number(e.xServerCpu, 'f', 0)) : "",
                        i == 0 ? qPrintable(QString::number(valueOf(e.receiver, "rss_mb"), 'f', 0)) : "",
                        i == 0 ? qPrintable(QString::number(valueOf(e.receiver, "jitter_ms"), 'f', 0)) : "",
                        e.ok ? "" : "  (teardown failed)");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Capture-to-decoded latency of the media path."));
    parser.addHelpOption();
    const QCommandLineOption baselineOnly(QStringLiteral("baseline-only"),
                                          QStringLiteral("Run only the one-process encoder→decoder baseline."));
    const QCommandLineOption engineOnly(QStringLiteral("engine-only"),
                                        QStringLiteral("Run only the engine cases (no baseline, no ratio)."));
    const QCommandLineOption role(QStringLiteral("role"), QStringLiteral("Internal: run one case."), QStringLiteral("role"));
    const QCommandLineOption display(QStringLiteral("display"), QStringLiteral("Internal: X display."), QStringLiteral("name"));
    const QCommandLineOption width(QStringLiteral("width"), QStringLiteral("Internal: width."), QStringLiteral("px"), QStringLiteral("1280"));
    const QCommandLineOption height(QStringLiteral("height"), QStringLiteral("Internal: height."), QStringLiteral("px"), QStringLiteral("720"));
    const QCommandLineOption fps(QStringLiteral("fps"), QStringLiteral("Internal: capture rate."), QStringLiteral("n"), QStringLiteral("30"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Internal: signaling server."), QStringLiteral("url"));
    const QCommandLineOption pin(QStringLiteral("pin"), QStringLiteral("Internal: PIN."), QStringLiteral("pin"));
    const QCommandLineOption streams(QStringLiteral("streams"), QStringLiteral("Internal: senders into the receiver."),
                                     QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Measured seconds per case."), QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption warmup(QStringLiteral("warmup"), QStringLiteral("Seconds before measuring."), QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption bitrate(QStringLiteral("bitrate"), QStringLiteral("Baseline encoder bitrate, kbit/s (the engine's senders set their own)."), QStringLiteral("kbit"), QStringLiteral("6000"));
    const QCommandLineOption sizes(QStringLiteral("sizes"), QStringLiteral("Screen sizes."), QStringLiteral("list"), QStringLiteral("1280x720,1920x1080"));
    const QCommandLineOption rates(QStringLiteral("rates"), QStringLiteral("Capture rates."), QStringLiteral("list"), QStringLiteral("30,60"));
    const QCommandLineOption scenes(QStringLiteral("scenes"), QStringLiteral("Scenes (still, busy)."), QStringLiteral("list"), QStringLiteral("still,busy"));
    const QCommandLineOption multi(QStringLiteral("multi"),
                                   QStringLiteral("The many-senders case: N senders at SIZE and RATE with SCENE into one "
                                                  "receiver, or 0 for none."),
                                   QStringLiteral("n@size@rate@scene"), QStringLiteral("4@1920x1080@30@still"));
    const QCommandLineOption jitterMs(QStringLiteral("jitter-ms"),
                                      QStringLiteral("The receiver's jitter-buffer latency (default: the engine's)."),
                                      QStringLiteral("ms"));
    const QCommandLineOption udpLoss(QStringLiteral("udp-loss"),
                                     QStringLiteral("Drop this percentage of UDP packets on this network namespace's "
                                                    "input (nftables; run through the isolated namespace)."),
                                     QStringLiteral("percent"));
    const QCommandLineOption convertThreads(QStringLiteral("convert-threads"),
                                            QStringLiteral("Threads of the baseline's BGRx→I420 conversion."),
                                            QStringLiteral("n"), QStringLiteral("1"));
    // Both the drawer and ximagesrc tick on the monotonic clock: at exactly 60 Hz the code's age
    // when grabbed would stay at whatever phase the start happened to give. A drawer slightly
    // off the capture rates slides across every phase once a second, so the age is averaged.
    const QCommandLineOption drawRate(QStringLiteral("draw-rate"), QStringLiteral("Time code frames per second."),
                                      QStringLiteral("hz"), QStringLiteral("61"));
    // The same parser serves the parent and every child role; children receive only the options
    // they use.
    parser.addOptions({drawRate, baselineOnly, engineOnly, role, display, width, height, fps, server, pin, streams,
                       seconds, warmup, bitrate, sizes, rates, scenes, multi, jitterMs, udpLoss, convertThreads});
    parser.process(app);

    // These options are read before the role dispatch, so child roles get the same values and the
    // same checks.
    CaseOptions options;
    options.seconds = parser.value(seconds).toDouble();
    options.warmup = parser.value(warmup).toDouble();
    options.bitrateKbit = parser.value(bitrate).toInt();
    // Values of 0 or below, or ones that do not parse, become 1 thread.
    options.convertThreads = std::max(1, parser.value(convertThreads).toInt());
    // A warm-up of 0 is accepted; the measured seconds and bitrate must be above 0.
    if (options.seconds <= 0 || options.warmup < 0 || options.bitrateKbit <= 0)
        fail(QStringLiteral("--seconds, --warmup and --bitrate must be positive"));
    std::optional<int> jitter;
    // Absent means the engine keeps its own jitter-buffer latency.
    if (parser.isSet(jitterMs))
        jitter = parser.value(jitterMs).toInt();

    // A child role runs its case and returns here, never reaching the orchestration below.
    if (parser.isSet(role)) {
        const QString which = parser.value(role);
        if (which == QLatin1String("baseline")) {
            options.display = parser.value(display);
            options.width = parser.value(width).toInt();
            options.height = parser.value(height).toInt();
            options.fps = parser.value(fps).toInt();
            return runBaseline(options);
        }
        if (which == QLatin1String("engine-receiver")) {
            EngineCaseOptions engine;
            // At least one stream, even for 0 or a value that does not parse.
            engine.streams = std::max(1, parser.value(streams).toInt());
            engine.warmup = options.warmup;
            engine.seconds = options.seconds;
            engine.jitterMs = jitter;
            return runEngineReceiver(engine);
        }
        if (which == QLatin1String("engine-sender"))
            return runEngineSender(parser.value(server), parser.value(pin), parser.value(fps).toInt());
        // Any other role value ends in fail.
        fail(QStringLiteral("unknown role %1").arg(which));
    }
    if (parser.isSet(baselineOnly) && parser.isSet(engineOnly))
        fail(QStringLiteral("--baseline-only and --engine-only exclude each other"));
    const bool runBaselineCases = !parser.isSet(engineOnly);
    const bool runEngineCases = !parser.isSet(baselineOnly);

    // The cases, grouped by screen size (one Xvfb each) and scene (one drawer each).
    struct Case {
        QString size;
        QString scene;
        int fps;
        int streams;
    };
    // Size is the outermost loop, then scene, then rate, so Xvfb restarts only when the size
    // changes and the drawer only when the scene or size changes. The defaults give 2 × 2 × 2 = 8
    // single-stream cases.
    std::vector<Case> cases;
    for (const QString &size : parser.value(sizes).split(',', Qt::SkipEmptyParts))
        for (const QString &scene : parser.value(scenes).split(',', Qt::SkipEmptyParts))
            for (int rate : parseInts(parser.value(rates)))
                cases.push_back({size, scene, rate, 1});
    // "4@1920x1080@30@still" gives 4 streams at 1920x1080, 30 fps, scene still. A count of 0 or
    // one that does not parse turns the case off, as does --baseline-only. It is appended last, so
    // its size may start a new Xvfb.
    const QStringList multiCase = parser.value(multi).split('@');
    if (runEngineCases && multiCase.value(0).toInt() > 0) {
        if (multiCase.size() != 4)
            fail(QStringLiteral("--multi takes N@SIZE@RATE@SCENE"));
        cases.push_back({multiCase[1], multiCase[3], multiCase[2].toInt(), multiCase[0].toInt()});
    }

    // Created before any case and kept until main returns, so the loss covers every case, baseline
    // included.
    std::optional<PacketLoss> loss;
    if (parser.isSet(udpLoss))
        loss.emplace(parser.value(udpLoss).toInt());

    std::vector<Row> rows;
    QString currentSize;
    QString currentScene;
    std::unique_ptr<QProcess> xvfb;
    std::unique_ptr<Drawer> drawer;
    QString displayName;
    for (const Case &one : cases) {
        // A bad size ends the run in fail before anything is started for that case.
        const auto [w, h] = parseSize(one.size);
        if (one.size != currentSize) {
            // The drawer is stopped before the X server it draws on. Clearing the scene forces a
            // new drawer on the new display, even when the scene name is unchanged.
            drawer.reset();
            if (xvfb)
                stop(*xvfb);
            xvfb = startXvfb(w, h, &displayName);
            std::fprintf(stderr, "Xvfb %s at %dx%d\n", qPrintable(displayName), w, h);
            currentSize = one.size;
            currentScene.clear();
        }
        if (one.scene != currentScene) {
            drawer.reset();
            drawer = std::make_unique<Drawer>(displayName, one.scene, parser.value(drawRate));
            currentScene = one.scene;
        }
        Row row;
        row.size = one.size;
        row.scene = one.scene;
        row.fps = one.fps;
        row.streams = one.streams;
        // Many-stream cases get no baseline; their rows keep empty values.
        if (runBaselineCases && one.streams == 1) {
            CaseOptions baseline = options;
            baseline.display = displayName;
            baseline.width = w;
            baseline.height = h;
            baseline.fps = one.fps;
            measureBaselineCase(baseline, *xvfb, drawer->process, row);
            if (row.values.empty())
                std::fprintf(stderr, "media_latency: baseline %s %s %d fps gave no result\n", qPrintable(one.size),
                             qPrintable(one.scene), one.fps);
        }
        if (runEngineCases) {
            EngineCaseOptions engine;
            engine.display = displayName;
            engine.width = w;
            engine.height = h;
            engine.fps = one.fps;
            engine.streams = one.streams;
            engine.warmup = options.warmup;
            engine.seconds = options.seconds;
            engine.jitterMs = jitter;
            // The engine case shares this case's Xvfb and drawer, whose CPU it samples itself.
            row.engine = measureEngineCase(engine, *xvfb, drawer->process);
            if (row.engine->streams.empty())
                std::fprintf(stderr, "media_latency: engine %s %s %d fps × %d gave no result\n", qPrintable(one.size),
                             qPrintable(one.scene), one.fps, one.streams);
        }
        rows.push_back(row);
    }
    // Tears down in the same order as between sizes: drawer first, then Xvfb.
    drawer.reset();
    if (xvfb)
        stop(*xvfb);

    // A baseline counts as ok only when its child printed ok=1; a missing result reads -1 and
    // fails.
    bool allOk = true;
    if (runBaselineCases) {
        std::vector<Row> baselineRows;
        for (const Row &row : rows)
            if (row.streams == 1) {
                baselineRows.push_back(row);
                allOk = allOk && valueOf(row.values, "ok") == 1;
            }
        printBaselineTable(baselineRows, options, parser.value(drawRate));
    }
    if (runEngineCases) {
        // Printed with no newline of its own; the engine table's heading begins with one.
        if (loss)
            std::printf("\n%d%% of UDP packets dropped at random", loss->percent());
        printEngineTable(rows, runBaselineCases);
        for (const Row &row : rows)
            allOk = allOk && row.engine && row.engine->ok && !row.engine->streams.empty();
    }
    std::fflush(stdout);
    // The exit status is nonzero when any selected case failed or gave no result.
    return allOk ? 0 : 1;
}
