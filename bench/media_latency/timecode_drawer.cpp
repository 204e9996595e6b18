// Draws the latency time code on an X screen every frame, for the media latency benchmark.
//
//   timecode_drawer [--display :N] [--scene still|busy] [--rate HZ] [--x PX] [--y PX]
//                   [--block PX] [--seconds S]
//
// The screen first gets a static "desktop" (a background and a few window-like boxes). Each
// frame the code is drawn into a pixmap and copied onto the root window with ONE XCopyArea, so
// a screen grab (another client's request, served whole by the single-threaded server) sees
// either the previous code or the new one, never half of each. The stamp is CLOCK_REALTIME
// taken just before the copy is sent. The busy scene also redraws a wide band of moving
// rectangles (one copy per frame too) before the code.
//
// Prints "drawing WxH" once the first frame is on screen; on SIGTERM/SIGINT prints how long
// the server took to confirm the frames (stamp to XSync return) and exits.
#include "timecode.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace lumivex::bench;

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

[[noreturn]] void usage(const char *message)
{
    std::fprintf(stderr,
                 "timecode_drawer: %s\nusage: timecode_drawer [--display :N] [--scene still|busy] [--rate HZ] "
                 "[--x PX] [--y PX] [--block PX] [--seconds S]\n",
                 message);
    std::exit(2);
}

int toInt(const char *text, const char *what)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || !end || *end || v < 0 || v > 100000)
        usage(what);
    return static_cast<int>(v);
}

unsigned long rgb(int r, int g, int b) { return (static_cast<unsigned long>(r) << 16) | (g << 8) | b; }

struct Box {
    double x, y, w, h, vx, vy;
    unsigned long colour;
};

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    std::string displayName;
    std::string scene = "still";
    double rate = 60;
    int posX = 32, posY = 32, block = timecode::kDefaultBlock, seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc)
                usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--display")
            displayName = next();
        else if (arg == "--scene")
            scene = next();
        else if (arg == "--rate")
            rate = std::strtod(next(), nullptr);
        else if (arg == "--x")
            posX = toInt(next(), "bad --x");
        else if (arg == "--y")
            posY = toInt(next(), "bad --y");
        else if (arg == "--block")
            block = toInt(next(), "bad --block");
        else if (arg == "--seconds")
            seconds = toInt(next(), "bad --seconds");
        else
            usage(("unknown argument " + arg).c_str());
    }
    if (scene != "still" && scene != "busy")
        usage("--scene is still or busy");
    if (!(rate >= 1 && rate <= 1000) || block < 2)
        usage("--rate is 1..1000 and --block at least 2");

    Display *display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) {
        std::fprintf(stderr, "timecode_drawer: cannot open display %s\n", displayName.c_str());
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    const unsigned depth = DefaultDepth(display, screen);
    if (depth < 24) {
        std::fprintf(stderr, "timecode_drawer: needs a 24-bit screen, this one is %u-bit\n", depth);
        return 1;
    }
    const int codeW = timecode::pixelWidth(block), codeH = timecode::pixelHeight(block);
    if (posX + codeW > width || posY + codeH > height) {
        std::fprintf(stderr, "timecode_drawer: the code (%dx%d at %d,%d) does not fit the %dx%d screen\n", codeW,
                     codeH, posX, posY, width, height);
        return 1;
    }

    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetGraphicsExposures(display, gc, False);

    // A static desktop: a muted background and some window-like boxes away from the code.
    std::mt19937 random(7);
    XSetForeground(display, gc, rgb(58, 76, 104));
    XFillRectangle(display, root, gc, 0, 0, width, height);
    for (int i = 0; i < 8; ++i) {
        const int w = width / 5 + static_cast<int>(random() % (width / 5));
        const int h = height / 5 + static_cast<int>(random() % (height / 5));
        const int x = static_cast<int>(random() % std::max(1, width - w));
        const int y = codeH + posY + static_cast<int>(random() % std::max(1, height - h - codeH - posY));
        XSetForeground(display, gc, rgb(230, 230, 226));
        XFillRectangle(display, root, gc, x, y, w, h);
        XSetForeground(display, gc, rgb(40 + static_cast<int>(random() % 60), 90, 160));
        XFillRectangle(display, root, gc, x, y, w, 28);
        XSetForeground(display, gc, rgb(120, 120, 120));
        for (int line = y + 44; line + 10 < y + h; line += 22)
            XFillRectangle(display, root, gc, x + 16, line, std::max(10, w - 32 - static_cast<int>(random() % (w / 2))),
                           8);
    }

    Pixmap code = XCreatePixmap(display, root, codeW, codeH, depth);
    const unsigned long black = BlackPixel(display, screen), white = WhitePixel(display, screen);

    // The busy band: the middle third of the screen, full width, below the code.
    const int bandY = std::max(posY + codeH, height / 3);
    const int bandH = std::min(height / 3, height - bandY);
    Pixmap band = 0;
    std::vector<Box> boxes;
    if (scene == "busy") {
        band = XCreatePixmap(display, root, width, bandH, depth);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 48; ++i) {
            Box box;
            box.w = 40 + unit(random) * 200;
            box.h = 30 + unit(random) * std::max(30.0, bandH * 0.6);
            box.x = unit(random) * (width - box.w);
            box.y = unit(random) * std::max(1.0, bandH - box.h);
            box.vx = (unit(random) < 0.5 ? -1 : 1) * (2 + unit(random) * 14);
            box.vy = (unit(random) < 0.5 ? -1 : 1) * (1 + unit(random) * 6);
            box.colour = rgb(static_cast<int>(unit(random) * 255), static_cast<int>(unit(random) * 255),
                             static_cast<int>(unit(random) * 255));
            boxes.push_back(box);
        }
    }

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    const auto period = static_cast<std::int64_t>(1e9 / rate);
    const std::int64_t start = monotonicNs();
    std::int64_t due = start;
    std::vector<XRectangle> rects;
    rects.reserve(timecode::kColumns * timecode::kRows);
    std::vector<int> confirmUs;
    long frames = 0;
    bool announced = false;

    while (!stopRequested) {
        if (seconds > 0 && monotonicNs() - start >= static_cast<std::int64_t>(seconds) * 1'000'000'000)
            break;

        if (band) {
            XSetForeground(display, gc, rgb(24, 24, 28));
            XFillRectangle(display, band, gc, 0, 0, width, bandH);
            for (Box &box : boxes) {
                box.x += box.vx;
                box.y += box.vy;
                if (box.x < 0 || box.x + box.w > width) {
                    box.vx = -box.vx;
                    box.x = std::clamp(box.x, 0.0, width - box.w);
                }
                if (box.y < 0 || box.y + box.h > bandH) {
                    box.vy = -box.vy;
                    box.y = std::clamp(box.y, 0.0, std::max(0.0, bandH - box.h));
                }
                XSetForeground(display, gc, box.colour);
                XFillRectangle(display, band, gc, static_cast<int>(box.x), static_cast<int>(box.y),
                               static_cast<unsigned>(box.w), static_cast<unsigned>(box.h));
            }
            XCopyArea(display, band, root, gc, 0, 0, width, bandH, 0, bandY);
        }

        const std::uint64_t stamp = timecode::nowMicros();
        const timecode::Pattern bits = timecode::pattern(stamp);
        rects.clear();
        for (int r = 0; r < timecode::kRows; ++r)
            for (int c = 0; c < timecode::kColumns; ++c)
                if (bits[r * timecode::kColumns + c])
                    rects.push_back(XRectangle{static_cast<short>((c + 1) * block), static_cast<short>((r + 1) * block),
                                               static_cast<unsigned short>(block), static_cast<unsigned short>(block)});
        XSetForeground(display, gc, black);
        XFillRectangle(display, code, gc, 0, 0, codeW, codeH);
        XSetForeground(display, gc, white);
        XFillRectangles(display, code, gc, rects.data(), static_cast<int>(rects.size()));
        XCopyArea(display, code, root, gc, 0, 0, codeW, codeH, posX, posY);
        // Waiting for the server keeps the drawer from queueing frames ahead of it, which would
        // make the stamps older than the pixels.
        XSync(display, False);
        confirmUs.push_back(static_cast<int>(timecode::nowMicros() - stamp));
        ++frames;

        if (!announced) {
            std::printf("drawing %dx%d scene=%s rate=%g code=%dx%d at %d,%d\n", width, height, scene.c_str(), rate,
                        codeW, codeH, posX, posY);
            std::fflush(stdout);
            announced = true;
        }

        due += period;
        const std::int64_t now = monotonicNs();
        if (due < now - period) // fell behind (a busy machine): skip rather than burst
            due = now;
        timespec until{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !stopRequested) {
        }
    }

    if (!confirmUs.empty()) {
        std::sort(confirmUs.begin(), confirmUs.end());
        const double elapsed = (monotonicNs() - start) / 1e9;
        std::printf("drawn %ld frames in %.1f s (%.1f fps); stamp to server confirm median %.2f ms, p95 %.2f ms\n",
                    frames, elapsed, frames / elapsed, confirmUs[confirmUs.size() / 2] / 1000.0,
                    confirmUs[confirmUs.size() * 95 / 100] / 1000.0);
        std::fflush(stdout);
    }
    if (band)
        XFreePixmap(display, band);
    XFreePixmap(display, code);
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return 0;
}
