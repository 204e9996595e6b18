// A time code that survives video compression: the wall-clock microseconds of the moment a
// frame was drawn, as a grid of big black and white blocks with a checksum.
//
// Layout (in blocks, each `block` pixels square), with a dark margin of one block all round:
//   row 0      marker: bright, dark, bright, ... (finds the code and checks its scale)
//   rows 1..5  80 bits, most significant first, left to right: the 64-bit microseconds,
//              then a CRC-16 of their 8 big-endian bytes. A set bit is a bright block.
// The drawer (timecode_drawer) paints it on the X screen; the reader finds it in decoded frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace lumivex::bench {

namespace timecode {

inline constexpr int kColumns = 16;
inline constexpr int kRows = 6;
inline constexpr int kDataBits = (kRows - 1) * kColumns;
inline constexpr int kDefaultBlock = 16;

// Size in pixels of the whole code, margin included.
constexpr int pixelWidth(int block) { return (kColumns + 2) * block; }
constexpr int pixelHeight(int block) { return (kRows + 2) * block; }

// CRC-16/CCITT-FALSE of the value's 8 big-endian bytes.
std::uint16_t checksum(std::uint64_t value);

// Which blocks of the kColumns x kRows grid are bright, row-major (marker row first).
using Pattern = std::array<bool, kColumns * kRows>;
Pattern pattern(std::uint64_t value);

// Wall-clock (CLOCK_REALTIME) microseconds now.
std::uint64_t nowMicros();

} // namespace timecode

enum class PixelFormat { I420, BGRx, RGBx };

// A frame to read: for I420 only the luma plane is looked at, so `data`/`stride` are that
// plane's; for BGRx/RGBx (BGRA/RGBA alike) the packed rows.
struct FrameView {
    PixelFormat format = PixelFormat::I420;
    const std::uint8_t *data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// Paints the code (margin included) with its top-left corner at (x, y), clipped to the frame.
// For I420 only luma is written (chroma is left as it is: paint on a grey frame).
void paintTimecode(std::uint8_t *data, PixelFormat format, int width, int height, int stride,
                   int x, int y, int block, std::uint64_t value);

// Finds and decodes the code. Remembers where it found it last, so a steady code costs one
// decode per frame; a miss there searches the whole frame again.
class TimecodeReader
{
public:
    struct Location {
        int x = 0; // top-left corner of the margin
        int y = 0;
    };

    explicit TimecodeReader(int block = timecode::kDefaultBlock);

    // The microseconds drawn into this frame, or nothing when no code with a valid checksum is there.
    std::optional<std::uint64_t> read(const FrameView &frame);
    std::optional<Location> location() const { return _location; }

    // Decodes the code whose margin's top-left corner is at (x, y), without searching.
    std::optional<std::uint64_t> readAt(const FrameView &frame, int x, int y) const;

private:
    std::optional<std::uint64_t> search(const FrameView &frame);
    Location centred(const FrameView &frame, int x, int y, std::uint64_t value) const;

    int _block;
    std::optional<Location> _location;
};

} // namespace lumivex::bench
