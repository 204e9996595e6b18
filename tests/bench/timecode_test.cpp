// The latency benchmark's time code: the drawn pattern read back from synthetic frames, and
// from frames that went through a real x264enc → avdec_h264 round trip at a low bitrate.
#include "timecode.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace lumivex::bench;

namespace {

// A frame buffer for the painter and the reader. I420 allocates only the luma plane at one byte
// per pixel, while packed formats use four bytes per pixel; padding adds bytes to each row so that
// strides differ from widths. For example, BGRx 640 wide with padding 12 has stride 2572.
struct Canvas {
    PixelFormat format;
    int width;
    int height;
    int stride;
    std::vector<std::uint8_t> bytes;

    Canvas(PixelFormat f, int w, int h, int padding, std::uint8_t fill)
        : format(f), width(w), height(h), stride((f == PixelFormat::I420 ? w : 4 * w) + padding),
          bytes(static_cast<size_t>(stride) * h, fill)
    {
    }
    FrameView view() const { return FrameView{format, bytes.data(), width, height, stride}; }
    void paint(int x, int y, std::uint64_t value, int block = timecode::kDefaultBlock)
    {
        paintTimecode(bytes.data(), format, width, height, stride, x, y, block, value);
    }
};

// Names a format for trace messages; any format other than I420 or BGRx is printed as RGBx.
const char *name(PixelFormat f)
{
    return f == PixelFormat::I420 ? "I420" : f == PixelFormat::BGRx ? "BGRx" : "RGBx";
}

} // namespace

// As the loops decode it, the pattern holds kColumns marker bits alternating on and off and
// starting on, then the 64 value bits with the most significant first, then the checksum bits up
// to kDataBits.
TEST(TimecodeTest, PatternCarriesMarkerValueAndChecksum)
{
    const std::uint64_t value = 0x0123456789ABCDEFull;
    const timecode::Pattern bits = timecode::pattern(value);
    for (int c = 0; c < timecode::kColumns; ++c)
        EXPECT_EQ(bits[c], c % 2 == 0) << "marker column " << c;
    std::uint64_t decoded = 0;
    for (int i = 0; i < 64; ++i)
        decoded = (decoded << 1) | (bits[timecode::kColumns + i] ? 1u : 0u);
    EXPECT_EQ(decoded, value);
    std::uint16_t crc = 0;
    for (int i = 64; i < timecode::kDataBits; ++i)
        crc = static_cast<std::uint16_t>((crc << 1) | (bits[timecode::kColumns + i] ? 1u : 0u));
    EXPECT_EQ(crc, timecode::checksum(value));
    // CRC-16/CCITT-FALSE (whose check value for "123456789" is 0x29B1) of the 8 big-endian bytes.
    EXPECT_EQ(timecode::checksum(0), 0x313E);
    EXPECT_EQ(timecode::checksum(value), 0x986B);
    EXPECT_NE(timecode::checksum(1), timecode::checksum(2));
}

// The cases cover zero and odd padding, odd frame sizes, a code at the origin and near the right
// and bottom edges, and values with all bits set, alternating bits, and only the end bits set.
TEST(TimecodeTest, ReadsBackWhatWasPaintedInEveryFormatPositionAndStride)
{
    struct Case {
        PixelFormat format;
        int width, height, padding, x, y;
        std::uint64_t value;
    };
    const std::uint64_t now = timecode::nowMicros();
    const Case cases[] = {
        {PixelFormat::I420, 640, 360, 0, 0, 0, now},
        {PixelFormat::I420, 641, 361, 31, 37, 101, 0},
        {PixelFormat::I420, 1920, 1080, 64, 1920 - 288, 1080 - 128, ~0ull},
        {PixelFormat::BGRx, 640, 360, 0, 5, 3, 0x8000000000000001ull},
        {PixelFormat::BGRx, 1280, 720, 12, 700, 400, now},
        {PixelFormat::RGBx, 333, 200, 4, 17, 29, 0xAAAAAAAAAAAAAAAAull},
        {PixelFormat::RGBx, 1280, 720, 0, 1280 - 288, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(name(c.format)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height)
                     + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        // A mid-grey background of 128 keeps the painted dark and light blocks apart from their
        // surroundings.
        Canvas canvas(c.format, c.width, c.height, c.padding, 128);
        canvas.paint(c.x, c.y, c.value);
        // A fresh reader for each case, so a location found in an earlier case cannot help the
        // search.
        TimecodeReader reader;
        const auto read = reader.read(canvas.view());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, c.value);
        ASSERT_TRUE(reader.location().has_value());
        // Within a quarter block: the reader samples the middle half of each block.
        EXPECT_LE(std::abs(reader.location()->x - c.x), timecode::kDefaultBlock / 4);
        EXPECT_LE(std::abs(reader.location()->y - c.y), timecode::kDefaultBlock / 4);
    }
}

// The fixed seed gives the same noise on every run. The reader must be built with the same block
// size the code was painted with.
TEST(TimecodeTest, OtherBlockSizesAndBusyBackgrounds)
{
    std::mt19937 random(3);
    for (int block : {4, 8, 24}) {
        SCOPED_TRACE("block " + std::to_string(block));
        // The fill of 0 is overwritten by noise across the whole luma plane; the code is then
        // painted on top of it.
        Canvas canvas(PixelFormat::I420, 800, 600, 0, 0);
        for (auto &byte : canvas.bytes) // noise all round the code
            byte = static_cast<std::uint8_t>(random());
        canvas.paint(123, 77, 424242, block);
        TimecodeReader reader(block);
        EXPECT_EQ(reader.read(canvas.view()), std::optional<std::uint64_t>(424242));
    }
}

TEST(TimecodeTest, RefusesFramesWithoutAWholeValidCode)
{
    const std::uint64_t value = 1'765'000'000'123'456ull;
    const int b = timecode::kDefaultBlock;

    Canvas empty(PixelFormat::I420, 640, 360, 0, 128);
    EXPECT_FALSE(TimecodeReader().read(empty.view()).has_value());

    Canvas cut(PixelFormat::BGRx, 640, 360, 0, 128);
    // Two blocks to the right of the position that fits exactly, the code's last columns fall past
    // the frame edge, so the frame holds no whole code.
    cut.paint(640 - 288 + 2 * b, 10, value); // right columns fall off the frame
    EXPECT_FALSE(TimecodeReader().read(cut.view()).has_value());

    // Every single data or checksum block inverted: the checksum (or the marker) refuses it.
    const timecode::Pattern bits = timecode::pattern(value);
    // i walks every block after the first row of kColumns marker bits, in row-major order. Each
    // block's corner sits one block in from the paint origin on both axes, so i = kColumns lands
    // at (20 + b, 20 + 2b).
    for (int i = timecode::kColumns; i < timecode::kColumns * timecode::kRows; ++i) {
        Canvas canvas(PixelFormat::I420, 400, 200, 0, 128);
        canvas.paint(20, 20, value);
        const int x = 20 + (i % timecode::kColumns + 1) * b, y = 20 + (i / timecode::kColumns + 1) * b;
        for (int row = y; row < y + b; ++row)
            std::memset(&canvas.bytes[row * canvas.stride + x], bits[i] ? 16 : 235, b);
        EXPECT_FALSE(TimecodeReader().read(canvas.view()).has_value()) << "block " << i;
    }

    // A low-contrast copy (washed out to grey) is not trusted either.
    Canvas faint(PixelFormat::I420, 400, 200, 0, 128);
    faint.paint(20, 20, value);
    // Maps 16..235 onto 120..140, so 16 becomes 120, 235 becomes 140, and the grey background of
    // 128 becomes 130. Dark and light blocks then differ by only 20 levels.
    for (auto &byte : faint.bytes)
        byte = static_cast<std::uint8_t>(120 + (byte - 16) * 20 / 219);
    EXPECT_FALSE(TimecodeReader().read(faint.view()).has_value());
}

// One reader serves three frames in a row. A frame with no code between two codes does not stop
// the next read from finding the code at a new place, and location() then reports that new place.
TEST(TimecodeTest, FollowsACodeThatMovesAndIgnoresFramesWithoutOne)
{
    TimecodeReader reader;
    Canvas a(PixelFormat::I420, 640, 360, 0, 128);
    a.paint(10, 10, 111);
    EXPECT_EQ(reader.read(a.view()), std::optional<std::uint64_t>(111));

    Canvas none(PixelFormat::I420, 640, 360, 0, 128);
    EXPECT_FALSE(reader.read(none.view()).has_value());

    Canvas b(PixelFormat::I420, 640, 360, 0, 128);
    b.paint(300, 200, 222);
    EXPECT_EQ(reader.read(b.view()), std::optional<std::uint64_t>(222));
    EXPECT_LE(std::abs(reader.location()->x - 300), timecode::kDefaultBlock / 4);
    EXPECT_LE(std::abs(reader.location()->y - 200), timecode::kDefaultBlock / 4);
}

// ---------------------------------------------------------------------------------------------
// Through a real encoder and decoder.

class TimecodeCodecTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(TimecodeCodecTest, SurvivesX264AtLowBitrateOnABusyPicture)
{
    struct Case {
        const char *scene;
        int bitrateKbit;
        const char *output; // decoder output as read
    };
    // The busy scene is read back both in the decoder's I420 and after conversion to BGRx; the
    // noise scene, which is harder to compress, gets a higher bitrate.
    const Case cases[] = {
        {"busy", 300, "I420"},
        {"busy", 300, "BGRx"},
        {"noise", 1000, "I420"},
    };
    constexpr int width = 640, height = 360, fps = 30, frames = 60;
    constexpr int codeX = 37, codeY = 21; // off the 16-pixel macroblock grid on purpose
    constexpr std::uint64_t base = 1'765'000'000'000'000ull;
    // One frame at 30 fps in microseconds. Frame i carries base + i * step, so frame 3 carries
    // base + 99,999.
    constexpr std::uint64_t step = 33'333;

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scene) + " at " + std::to_string(c.bitrateKbit) + " kbit/s read as " + c.output);
        const std::string description =
            "appsrc name=src format=time is-live=false caps=video/x-raw,format=I420,width=640,height=360,framerate=30/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate="
            + std::to_string(c.bitrateKbit) + " ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format="
            + c.output + " ! appsink name=sink sync=false";
        GError *error = nullptr;
        GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
        ASSERT_TRUE(pipeline && !error) << (error ? error->message : "");
        GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        // A max-bytes of 0 lifts appsrc's queue limit, so all sixty frames can be queued before
        // anything is pulled from the sink.
        g_object_set(src, "max-bytes", guint64(0), nullptr);
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

        std::mt19937 random(11);
        for (int i = 0; i < frames; ++i) {
            // y holds only the luma plane, with a background of 60. chroma holds the two
            // quarter-size planes, U followed by V, filled with neutral 128.
            Canvas y(PixelFormat::I420, width, height, 0, 60);
            std::vector<std::uint8_t> chroma(width * height / 2, 128);
            if (std::string(c.scene) == "noise") {
                for (auto &byte : y.bytes)
                    byte = static_cast<std::uint8_t>(16 + random() % 220);
                for (auto &byte : chroma)
                    byte = static_cast<std::uint8_t>(64 + random() % 128);
            } else {
                // Moving rectangles of many shades, as on the benchmark's busy scene.
                for (int r = 0; r < 24; ++r) {
                    // Size, position and shade are fixed formulas of r and i, so every rectangle
                    // moves at its own speed from frame to frame. For example, r = 0 is 30×20 at
                    // (12i, 3i), moving 12 pixels right and 3 down per frame.
                    const int w = 30 + (r * 37) % 120, h = 20 + (r * 53) % 140;
                    const int x = (r * 97 + i * (3 + r % 7) * 4) % (width - w);
                    const int top = (r * 61 + i * (1 + r % 5) * 3) % (height - h);
                    for (int row = top; row < top + h; ++row)
                        std::memset(&y.bytes[row * width + x], 20 + (r * 41) % 215, w);
                    // Chroma rows cover two luma rows and are half as wide; the V plane begins
                    // width*height/4 bytes after U.
                    for (int row = top / 2; row < (top + h) / 2; ++row) {
                        std::memset(&chroma[row * width / 2 + x / 2], (r * 73) % 255, w / 2);
                        std::memset(&chroma[width * height / 4 + row * width / 2 + x / 2], (r * 29) % 255, w / 2);
                    }
                }
            }
            y.paint(codeX, codeY, base + i * step);
            // An I420 buffer is luma w*h followed by two quarter planes; luma is copied first,
            // then U and V as one block.
            GstBuffer *buffer = gst_buffer_new_allocate(nullptr, width * height * 3 / 2, nullptr);
            gst_buffer_fill(buffer, 0, y.bytes.data(), y.bytes.size());
            gst_buffer_fill(buffer, y.bytes.size(), chroma.data(), chroma.size());
            GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i, GST_SECOND, fps);
            GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, fps);
            ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(src));

        TimecodeReader reader;
        int decoded = 0, readable = 0;
        GstClockTime firstPts = GST_CLOCK_TIME_NONE; // the encoder moves timestamps to a far base
        while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
            GstVideoFrame frame;
            ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
            const FrameView view{std::string(c.output) == "I420" ? PixelFormat::I420 : PixelFormat::BGRx,
                                 static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                 GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                                 GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)};
            if (firstPts == GST_CLOCK_TIME_NONE)
                firstPts = GST_BUFFER_PTS(buffer);
            // The frame's index comes from its timestamp relative to the first decoded output,
            // rounded to whole frames at 30 fps; for example, 100 ms after the first gives index
            // 3.
            const int index =
                static_cast<int>(gst_util_uint64_scale_round(GST_BUFFER_PTS(buffer) - firstPts, fps, GST_SECOND));
            if (const auto value = reader.read(view)) {
                // Never a value that was not drawn. Starved of bits right after a key frame, x264 may
                // skip the code's macroblocks, so a frame can still show an earlier frame's code.
                const bool drawn = *value >= base && (*value - base) % step == 0;
                const int shown = static_cast<int>((*value - base) / step);
                EXPECT_TRUE(drawn && shown <= index && shown >= index - 2) << "frame " << index << " read " << *value;
                if (shown == index)
                    ++readable;
            }
            gst_video_frame_unmap(&frame);
            gst_sample_unref(sample);
            ++decoded;
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(sink);
        gst_object_unref(pipeline);

        EXPECT_EQ(decoded, frames);
        // Sixty frames times 90 percent: at least 54 must show their own code.
        EXPECT_GE(readable, frames * 90 / 100) << "of " << decoded << " decoded frames";
        std::printf("[ info ] %s at %d kbit/s as %s: %d of %d frames show their own code\n", c.scene,
                    c.bitrateKbit, c.output, readable, decoded);
    }
}
