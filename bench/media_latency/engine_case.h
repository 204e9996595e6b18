// The engine case of the media latency benchmark: sender processes and one receiver process
// running the product's own media path (GstMediaEngine under WebRtcManager), paired by PIN
// through the product's signaling server, which the receiver hosts as the product does.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace lumivex::bench {

struct EngineCaseOptions {
    QString display;
    int width = 1280;
    int height = 720;
    int fps = 30;
    int streams = 1;
    int block = 16;
    double warmup = 3;
    double seconds = 10;
    // The receivers' jitter-buffer latency; the engine's own choice when absent.
    std::optional<int> jitterMs;
};

// Internal roles, each its own process.
// Receiver: hosts the signaling server, prints "pin PIN port PORT", answers every sender,
// reads the time code from every decoded frame, and once `streams` streams play and the
// warm-up is over prints "measuring", then one "result stream=I ..." line per stream and
// "receiver ..." (its CPU and memory), and waits for "stop" on its input.
int runEngineReceiver(const EngineCaseOptions &options);
// Sender: pairs with the PIN, shares the screen of $DISPLAY at `fps`, prints "streaming",
// and disposes on "stop".
int runEngineSender(const QString &server, const QString &pin, int fps);

struct EngineCaseResult {
    std::vector<std::map<QByteArray, double>> streams;
    std::map<QByteArray, double> receiver;
    std::vector<double> senderCpu; // % of one core, each sender process
    double xServerCpu = 0;
    double drawerCpu = 0;
    bool ok = false;
};

// Runs one case: the receiver and `options.streams` senders, as children of this program.
EngineCaseResult measureEngineCase(const EngineCaseOptions &options, QProcess &xvfb, QProcess &drawer);

} // namespace lumivex::bench
