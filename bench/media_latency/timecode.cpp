/*
 * Encodes a 64-bit microsecond stamp and its CRC as a grid of blocks, paints that grid into a
 * frame buffer, and finds and decodes it again in frames that may have been compressed. pattern
 * sets the bit order: an alternating marker row, then the value and checksum bits. paintTimecode
 * draws in that order and readAt reads in it, so the three must stay in step. TimecodeReader::read
 * first tries the remembered _location with readAt. Only on a miss does it call search, which
 * scans for the marker row, probes nearby corners with readAt and stores a centred location for
 * the next frame.
 */
#include "timecode.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace lumivex::bench {

namespace timecode {

std::uint16_t checksum(std::uint64_t value)
{
    // Starts at 0xFFFF with polynomial 0x1021 and no final XOR. Bytes are taken most significant
    // first (i from 7 down to 0), each XORed into the high byte and then shifted through 8 times.
    std::uint16_t crc = 0xFFFF;
    for (int i = 7; i >= 0; --i) {
        crc ^= static_cast<std::uint16_t>(((value >> (8 * i)) & 0xFF) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

Pattern pattern(std::uint64_t value)
{
    Pattern bits{};
    // With 16 columns, the even columns are bright, so the marker starts bright at column 0 and
    // ends dark at column 15.
    for (int c = 0; c < kColumns; ++c)
        bits[c] = (c % 2) == 0;
    const std::uint16_t crc = checksum(value);
    for (int i = 0; i < kDataBits; ++i) {
        // Data bit i is stored at kColumns + i, which is row 1 + i / kColumns. Bits 0..63 take
        // value bits 63 down to 0, and bits 64..79 take crc bits 15 down to 0.
        const bool set = i < 64 ? ((value >> (63 - i)) & 1) != 0 : ((crc >> (79 - i)) & 1) != 0;
        bits[kColumns + i] = set;
    }
    return bits;
}

std::uint64_t nowMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are truncated, so a tv_nsec of 1,999,999 adds 1999 microseconds.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace timecode

namespace {

// The packed weights 29 + 150 + 77 sum to 256, so the >> 8 keeps the result in 0..255. There is no
// bounds check here, so callers must keep (x, y) inside the frame.
inline int luma(const FrameView &frame, int x, int y)
{
    const std::uint8_t *row = frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride;
    switch (frame.format) {
    case PixelFormat::I420:
        return row[x];
    case PixelFormat::BGRx: {
        const std::uint8_t *p = row + 4 * x;
        return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;
    }
    case PixelFormat::RGBx: {
        const std::uint8_t *p = row + 4 * x;
        return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
    }
    }
    return 0;
}

// Mean luma of the central half of a block (its edges blur under compression).
int blockMean(const FrameView &frame, int x, int y, int block)
{
    // For block 16 this samples the central 8x8, offset by 4. For block 3 it samples the single
    // middle pixel.
    const int size = std::max(1, block / 2);
    const int x0 = x + (block - size) / 2;
    const int y0 = y + (block - size) / 2;
    int sum = 0;
    for (int j = 0; j < size; ++j)
        for (int i = 0; i < size; ++i)
            sum += luma(frame, x0 + i, y0 + j);
    return sum / (size * size);
}

void fillRect(std::uint8_t *data, PixelFormat format, int width, int height, int stride, int x, int y,
              int w, int h, bool bright)
{
    // Clips the rectangle to the frame. A rectangle wholly outside gives empty loops and writes
    // nothing.
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(width, x + w), y1 = std::min(height, y + h);
    for (int row = y0; row < y1; ++row) {
        std::uint8_t *line = data + static_cast<std::ptrdiff_t>(row) * stride;
        for (int col = x0; col < x1; ++col) {
            if (format == PixelFormat::I420) {
                // I420 luma uses video-range 16/235, while the packed formats use 0/255 with the
                // fourth byte set to 255.
                line[col] = bright ? 235 : 16;
            } else {
                std::uint8_t *p = line + 4 * col;
                p[0] = p[1] = p[2] = bright ? 255 : 0;
                p[3] = 255;
            }
        }
    }
}

// The least gap, in luma levels, between the mean bright and mean dark marker blocks before a read
// is attempted.
constexpr int kMinContrast = 48;

} // namespace

void paintTimecode(std::uint8_t *data, PixelFormat format, int width, int height, int stride, int x, int y,
                   int block, std::uint64_t value)
{
    // Darkens the whole code, margin included. Bright blocks are then drawn offset by one block to
    // leave the margin dark.
    fillRect(data, format, width, height, stride, x, y, timecode::pixelWidth(block), timecode::pixelHeight(block),
             false);
    const timecode::Pattern bits = timecode::pattern(value);
    for (int r = 0; r < timecode::kRows; ++r)
        for (int c = 0; c < timecode::kColumns; ++c)
            if (bits[r * timecode::kColumns + c])
                fillRect(data, format, width, height, stride, x + (c + 1) * block, y + (r + 1) * block, block,
                         block, true);
}

// Block sizes below 2 are raised to 2.
TimecodeReader::TimecodeReader(int block)
    : _block(std::max(2, block))
{
}

std::optional<std::uint64_t> TimecodeReader::read(const FrameView &frame)
{
    // An empty frame returns nothing and leaves _location as it was.
    if (!frame.data || frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    // A miss here does not clear _location; only a successful search replaces it.
    if (_location) {
        if (auto value = readAt(frame, _location->x, _location->y))
            return value;
    }
    return search(frame);
}

std::optional<std::uint64_t> TimecodeReader::readAt(const FrameView &frame, int x, int y) const
{
    using namespace timecode;
    const int b = _block;
    // The whole code, margin included, must lie inside the frame.
    if (x < 0 || y < 0 || x + pixelWidth(b) > frame.width || y + pixelHeight(b) > frame.height)
        return std::nullopt;

    // Threshold halfway between the marker row's bright and dark blocks, all of which must agree.
    std::array<int, kColumns> marker{};
    int brightSum = 0, darkSum = 0;
    for (int c = 0; c < kColumns; ++c) {
        marker[c] = blockMean(frame, x + (c + 1) * b, y + b, b);
        (c % 2 == 0 ? brightSum : darkSum) += marker[c];
    }
    // There are 8 bright and 8 dark marker blocks. For example, bright 200 and dark 40 give a
    // contrast of 160, above 48, and a threshold of 120.
    const int bright = brightSum / (kColumns / 2);
    const int dark = darkSum / (kColumns / 2);
    if (bright - dark < kMinContrast)
        return std::nullopt;
    const int threshold = (bright + dark) / 2;
    for (int c = 0; c < kColumns; ++c)
        if ((marker[c] > threshold) != (c % 2 == 0))
            return std::nullopt;

    // The margin is dark all round.
    for (int c = 0; c < kColumns + 2; ++c)
        if (blockMean(frame, x + c * b, y, b) > threshold
            || blockMean(frame, x + c * b, y + (kRows + 1) * b, b) > threshold)
            return std::nullopt;
    // Left and right margin blocks beside rows 1..kRows. The corners were already covered by the
    // top and bottom rows.
    for (int r = 1; r <= kRows; ++r)
        if (blockMean(frame, x, y + r * b, b) > threshold
            || blockMean(frame, x + (kColumns + 1) * b, y + r * b, b) > threshold)
            return std::nullopt;

    std::uint64_t value = 0;
    std::uint16_t crc = 0;
    for (int i = 0; i < kDataBits; ++i) {
        // Data row r counts from 1 because of the marker row, and +1 skips the margin. For
        // example, i = 70 gives r = 5, c = 6.
        const int r = 1 + i / kColumns, c = i % kColumns;
        const bool set = blockMean(frame, x + (c + 1) * b, y + (r + 1) * b, b) > threshold;
        if (i < 64)
            value = (value << 1) | (set ? 1u : 0u);
        else
            crc = static_cast<std::uint16_t>((crc << 1) | (set ? 1u : 0u));
    }
    // A wrong position or a misread block almost always fails here.
    if (checksum(value) != crc)
        return std::nullopt;
    return value;
}

// The middle of the offsets that still read the same value: the most room for blur and drift.
TimecodeReader::Location TimecodeReader::centred(const FrameView &frame, int x, int y, std::uint64_t value) const
{
    auto reads = [&](int px, int py) { return readAt(frame, px, py) == value; };
    // Probes at most half a block each way from the found corner.
    const int reach = _block / 2;
    int up = 0, down = 0, left = 0, right = 0;
    while (up < reach && reads(x, y - up - 1))
        ++up;
    while (down < reach && reads(x, y + down + 1))
        ++down;
    // Centres vertically first, then probes sideways at the new y. For example, up 1 and down 5
    // give y += 2.
    y += (down - up) / 2;
    while (left < reach && reads(x - left - 1, y))
        ++left;
    while (right < reach && reads(x + right + 1, y))
        ++right;
    x += (right - left) / 2;
    return Location{x, y};
}

std::optional<std::uint64_t> TimecodeReader::search(const FrameView &frame)
{
    using namespace timecode;
    const int b = _block;
    if (frame.width < pixelWidth(b) || frame.height < pixelHeight(b))
        return std::nullopt;

    // Scan lines a quarter block apart: one of them crosses the middle of the marker row, where
    // it reads as a dark margin, then kColumns - 1 alternating runs of about one block.
    const int lo = b - b / 4 - 1, hi = b + b / 4 + 1, longDark = b - b / 4;
    // For b = 16 this gives lo 11, hi 21, longDark 12 and step 4.
    const int step = std::max(1, b / 4);
    struct Run {
        bool bright;
        int start;
        int length;
    };
    std::vector<Run> runs;
    // ys starts at the first line a marker row can occupy (code at y = 0). It runs to a line
    // inside the marker row of the lowest code that still fits.
    for (int ys = b; ys <= frame.height - pixelHeight(b) + 2 * b; ys += step) {
        runs.clear();
        for (int x = 0; x < frame.width; ++x) {
            // A fixed 128 threshold is enough for finding runs; readAt then applies its own
            // adaptive threshold.
            const bool bright = luma(frame, x, ys) >= 128;
            if (runs.empty() || runs.back().bright != bright)
                runs.push_back({bright, x, 1});
            else
                ++runs.back().length;
        }
        // runs[i - 1] is the left margin and runs[i] the first bright marker block. The last dark
        // marker block merges with the right margin, so runs[i + kColumns - 1] must also be long.
        for (std::size_t i = 1; i + kColumns <= runs.size(); ++i) {
            if (!runs[i].bright || runs[i - 1].length < longDark)
                continue;
            bool fits = true;
            for (int k = 0; k < kColumns - 1 && fits; ++k)
                fits = runs[i + k].length >= lo && runs[i + k].length <= hi;
            if (!fits || runs[i + kColumns - 1].length < longDark)
                continue;
            const int x0 = runs[i].start - b;
            // Assumes the scan line crossed the middle of the marker row. The dy loop then tries
            // offsets up to half a block either way in steps of b / 8, with dx of 0, -1 and 1 at
            // each.
            const int y0 = ys - b - b / 2;
            for (int dy = 0; dy <= b / 2; dy += std::max(1, b / 8)) {
                for (int sign : {1, -1}) {
                    for (int dx : {0, -1, 1}) {
                        if (auto value = readAt(frame, x0 + dx, y0 + sign * dy)) {
                            // The centred corner becomes the fast path for the next read.
                            _location = centred(frame, x0 + dx, y0 + sign * dy, *value);
                            return value;
                        }
                    }
                    if (dy == 0)
                        break;
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace lumivex::bench
