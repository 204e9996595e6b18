/*
 * Helpers shared by the media latency benchmark's parent and child processes: CPU and memory
 * readings from getrusage and /proc, a nearest-rank percentile, child process control
 * (parent-death signal, graceful stop, waiting for a line, Xvfb on a free display), parsing of
 * "key=value" lines, and LatencyLog, a mutex-guarded tally that frame callbacks fill while
 * measuring is on and that the caller copies out afterwards.
 */
#include "bench_util.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace lumivex::bench {

void fail(const QString &what)
{
    std::fprintf(stderr, "media_latency: %s\n", qPrintable(what));
    std::exit(1);
}

double cpuSecondsSelf()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double cpuSecondsOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    // The command name sits in parentheses and may itself hold spaces or ')', so fields are split
    // only after the last ')'; close + 2 skips it and the space after it.
    const int close = text.lastIndexOf(')');
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // A short line, like an unreadable file (process gone), counts as zero seconds.
    if (fields.size() < 13)
        return 0;
    // After the command name: state is field 3, utime 14 and stime 15 (1-based) → 11 and 12 here.
    return (fields[11].toDouble() + fields[12].toDouble()) / sysconf(_SC_CLK_TCK);
}

double residentMegabytes()
{
    QFile file(QStringLiteral("/proc/self/statm"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = file.readAll().split(' ');
    // The second statm field is resident pages; e.g. 2560 pages of 4096 bytes give 10.0 MB.
    return fields.size() > 1 ? fields[1].toDouble() * sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0) : 0;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    // Rounds p over the sorted positions to the nearest index: for 10 values p=0.5 gives 4.5+0.5=5
    // (the sixth value) and p=0.95 gives 9.05 → 9 (the largest); min() keeps p above 1 in range.
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

void dieWithParent(QProcess &process)
{
    // The modifier runs in the child before exec, so the kernel sends it SIGTERM when its parent
    // goes.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

std::optional<QByteArray> waitForLine(QProcess &process, const QByteArray &prefix, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith(prefix))
                return line;
            if (!line.isEmpty())
                std::fprintf(stderr, "  | %s\n", line.constData());
        }
        // Buffered lines are read before giving up, so a last line printed just before the child
        // exits is still found.
        if (process.state() == QProcess::NotRunning && !process.canReadLine())
            return std::nullopt;
        process.waitForReadyRead(100);
    }
    return std::nullopt;
}

std::map<QByteArray, double> parseResult(const QByteArray &line)
{
    std::map<QByteArray, double> values;
    for (const QByteArray &pair : line.split(' ')) {
        const int eq = pair.indexOf('=');
        // eq > 0 skips words without '=' (such as the leading "result") and ones with an empty
        // key; a value that is not a number reads as 0.
        if (eq > 0)
            values[pair.left(eq)] = pair.mid(eq + 1).toDouble();
    }
    return values;
}

std::unique_ptr<QProcess> startXvfb(int width, int height, QString *displayName)
{
    // The first display tried is spread by process id, e.g. pid 1234 starts at :124 (90 + 34); a
    // display whose socket or lock file exists is taken.
    for (int n = 90 + static_cast<int>(getpid() % 50); n < 400; ++n) {
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        auto xvfb = std::make_unique<QProcess>();
        dieWithParent(*xvfb);
        xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb->start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                                             QStringLiteral("%1x%2x24").arg(width).arg(height),
                                             QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!xvfb->waitForStarted(5000))
            fail(QStringLiteral("cannot start Xvfb"));
        QDeadlineTimer deadline(10'000);
        while (!deadline.hasExpired() && xvfb->state() == QProcess::Running
               && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            QThread::msleep(20);
        if (xvfb->state() == QProcess::Running && QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
            *displayName = QStringLiteral(":%1").arg(n);
            return xvfb;
        }
        xvfb->kill();
        xvfb->waitForFinished(2000); // lost a race for that display: try the next
    }
    fail(QStringLiteral("no free X display"));
}

void LatencyLog::setMeasuring(bool on)
{
    std::lock_guard lock(_mutex);
    _measuring = on;
}

bool LatencyLog::record(std::optional<std::uint64_t> code, std::uint64_t nowMicros)
{
    std::lock_guard lock(_mutex);
    if (!_measuring) {
        // Forgetting the last frame time while off keeps the first interval after measuring
        // resumes from spanning the pause.
        _lastFrameMicros.reset();
        return false;
    }
    ++_figures.frames;
    // The first measured frame gives no interval, so intervalMs holds one entry fewer than frames.
    if (_lastFrameMicros)
        _figures.intervalMs.push_back((static_cast<double>(nowMicros) - static_cast<double>(*_lastFrameMicros)) / 1000.0);
    _lastFrameMicros = nowMicros;
    if (!code) {
        ++_figures.unreadable;
        return true;
    }
    if (code == _lastCode)
        ++_figures.repeated;
    _lastCode = code;
    // Decode time minus the time read from the code, microseconds to milliseconds; e.g. code
    // 1,000,000 decoded at 1,045,500 gives 45.5.
    _figures.latencyMs.push_back((static_cast<double>(nowMicros) - static_cast<double>(*code)) / 1000.0);
    return true;
}

LatencyLog::Figures LatencyLog::figures() const
{
    std::lock_guard lock(_mutex);
    return _figures;
}

} // namespace lumivex::bench
