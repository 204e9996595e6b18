// What the media latency benchmark's cases share: process control, CPU and memory figures,
// and the log of latencies read from the time code.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lumivex::bench {

[[noreturn]] void fail(const QString &what);

// CPU seconds (user + system) of this process, and of another one from /proc.
double cpuSecondsSelf();
double cpuSecondsOf(qint64 pid);
double residentMegabytes();
// The p-quantile (0..1) of the values; -1 when there are none.
double percentile(std::vector<double> values, double p);

// Children end with this program, however it ends (fail() exits without unwinding, and a
// plain kill gives no chance to clean up).
void dieWithParent(QProcess &process);
void stop(QProcess &process);
// The next line of the child's output that starts with `prefix`; other lines are echoed to
// stderr with a margin. Nothing when the child ends or the time runs out.
std::optional<QByteArray> waitForLine(QProcess &process, const QByteArray &prefix, int timeoutMs);
// "result a=1 b=2.5" → {a: 1, b: 2.5}.
std::map<QByteArray, double> parseResult(const QByteArray &line);
// Starts Xvfb on a free display (X sockets are shared across network namespaces).
std::unique_ptr<QProcess> startXvfb(int width, int height, QString *displayName);

// The frames of one stream while measuring: time code drawn → frame decoded, the gaps
// between frames, and frames whose code was unreadable or repeated. Thread-safe.
class LatencyLog {
public:
    void setMeasuring(bool on);
    // `code`: what the frame's time code read (nothing when unreadable); `nowMicros`: when
    // it was decoded. False when not measuring.
    bool record(std::optional<std::uint64_t> code, std::uint64_t nowMicros);

    struct Figures {
        long frames = 0;
        long unreadable = 0;
        long repeated = 0;
        std::vector<double> latencyMs;
        std::vector<double> intervalMs;
    };
    Figures figures() const;

private:
    mutable std::mutex _mutex;
    bool _measuring = false;
    Figures _figures;
    std::optional<std::uint64_t> _lastCode;
    std::optional<std::uint64_t> _lastFrameMicros;
};

} // namespace lumivex::bench
