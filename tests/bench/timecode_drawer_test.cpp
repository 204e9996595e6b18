// The real drawer on a real Xvfb, grabbed by ximagesrc as the benchmark grabs it: every frame
// holds a whole code, drawn where asked, stamped with the wall clock, newer frame by frame.
#include "timecode.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace lumivex::bench;

namespace {

// Owns one Xvfb server process and the display name it serves. Destruction stops the server with a
// terminate request, escalates to kill after three seconds, and waits up to two more.
struct Xvfb {
    QProcess process;
    QString display;

    ~Xvfb()
    {
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(2000);
    }
};

// X sockets are shared across network namespaces: take a display number nobody holds.
std::unique_ptr<Xvfb> startXvfb()
{
    // The starting number depends on the process id, so concurrent runs begin their search at
    // different numbers between 300 and 499 and scan upward below 700. For example, pid 1234
    // starts at 334. A number whose socket or lock file already exists is skipped.
    for (int n = 300 + static_cast<int>(getpid() % 200); n < 700; ++n) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
        if (QFile::exists(socket) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        auto xvfb = std::make_unique<Xvfb>();
        xvfb->process.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"),
                                                     QStringLiteral("0"), QStringLiteral("800x600x24"),
                                                     QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        // If the binary cannot start at all, trying other numbers would not help, so the search
        // gives up.
        if (!xvfb->process.waitForStarted(5000))
            return nullptr;
        QDeadlineTimer deadline(10'000);
        // The server is taken as ready once its socket file appears. The wait ends early if the
        // process exits, and the outer loop then tries the next number; the discarded Xvfb object
        // stops its process.
        while (!deadline.hasExpired() && xvfb->process.state() == QProcess::Running && !QFile::exists(socket))
            QThread::msleep(20);
        if (xvfb->process.state() == QProcess::Running && QFile::exists(socket)) {
            xvfb->display = QStringLiteral(":%1").arg(n);
            return xvfb;
        }
    }
    return nullptr;
}

} // namespace

class TimecodeDrawerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(TimecodeDrawerTest, GrabbedFramesHoldTheDrawnCodeInBothScenes)
{
    std::unique_ptr<Xvfb> xvfb = startXvfb();
    ASSERT_TRUE(xvfb) << "cannot start Xvfb";

    struct Case {
        const char *scene;
        int x, y;
    };
    // Each scene gets its own drawer process on the shared display, told where to place the code.
    for (const Case c : {Case{"still", 32, 32}, Case{"busy", 101, 57}}) {
        SCOPED_TRACE(c.scene);
        QProcess drawer;
        drawer.start(QCoreApplication::applicationDirPath() + QStringLiteral("/timecode_drawer"),
                     {QStringLiteral("--display"), xvfb->display, QStringLiteral("--scene"), QString::fromLatin1(c.scene),
                      QStringLiteral("--x"), QString::number(c.x), QStringLiteral("--y"), QString::number(c.y)});
        // The drawer's first output line announces the screen size, so waiting for it keeps the
        // grab from starting before drawing has begun.
        ASSERT_TRUE(drawer.waitForReadyRead(10'000)) << "the drawer did not start";
        EXPECT_TRUE(drawer.readLine().startsWith("drawing 800x600"));

        const std::uint64_t startedAt = timecode::nowMicros();
        // With use-damage=false, ximagesrc copies the whole screen each time. num-buffers=20 ends
        // the stream after twenty frames, so the pull loop below stops at end of stream or after
        // ten seconds without a sample.
        const std::string description = "ximagesrc display-name=" + xvfb->display.toStdString()
            + " use-damage=false num-buffers=20 ! video/x-raw,framerate=60/1 ! appsink name=sink sync=false";
        GError *error = nullptr;
        GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
        ASSERT_TRUE(pipeline && !error) << (error ? error->message : "");
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

        TimecodeReader reader;
        std::uint64_t previous = 0;
        int grabbed = 0, changed = 0;
        while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
            const std::uint64_t grabbedBy = timecode::nowMicros();
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
            // The view below is built as BGRx, so any other negotiated format fails here instead
            // of being misread.
            ASSERT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_BGRx);
            GstVideoFrame frame;
            ASSERT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ));
            const FrameView view{PixelFormat::BGRx,
                                 static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                 GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                                 GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)};
            // The read happens while the frame is mapped. After unmapping, only the returned value
            // and the reader's location are used.
            const auto value = reader.read(view);
            gst_video_frame_unmap(&frame);
            gst_sample_unref(sample);
            ++grabbed;

            ASSERT_TRUE(value.has_value()) << "frame " << grabbed << " holds no whole code";
            // location() is dereferenced without a check, which relies on the assertion above that
            // the read succeeded. The found position must lie within a quarter block of where the
            // drawer was told to draw.
            EXPECT_LE(std::abs(reader.location()->x - c.x), timecode::kDefaultBlock / 4);
            EXPECT_LE(std::abs(reader.location()->y - c.y), timecode::kDefaultBlock / 4);
            // Stamped by the wall clock (not another clock) just before it was drawn: never after
            // the grab, and fresh (the drawer redraws it every frame).
            EXPECT_LE(*value, grabbedBy);
            // Values are in microseconds, so this allows the code to predate the scene's start by
            // at most ten seconds.
            EXPECT_GE(*value + 10'000'000, startedAt);
            EXPECT_GE(*value, previous) << "frame " << grabbed << " went back in time";
            // previous starts at 0, so the first frame counts as a change; after that, only a new
            // value counts.
            changed += *value != previous ? 1 : 0;
            previous = *value;
        }
        // The pipeline is stopped before the references are dropped; the sink reference came from
        // gst_bin_get_by_name and needs its own unref.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        EXPECT_EQ(grabbed, 20);
        EXPECT_GE(changed, 5) << "the code is redrawn every frame";

        // The drawer must exit with code 0 after a terminate request and print its frame report on
        // the way out.
        drawer.terminate();
        ASSERT_TRUE(drawer.waitForFinished(5000));
        EXPECT_EQ(drawer.exitCode(), 0);
        EXPECT_TRUE(drawer.readAll().contains("drawn ")) << "the drawer reports its frames when stopped";
    }
}
