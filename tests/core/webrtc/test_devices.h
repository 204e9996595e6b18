/*
 * Starts and stops the outside programs the media tests need: an Xvfb display, a PulseAudio server
 * confined to a temporary directory, and two gst-launch pipelines that feed it sound. start()
 * checks for the tools, brings up the display, writes a server script and starts the server, then
 * exports DISPLAY, PULSE_SERVER and PULSE_RUNTIME_PATH into this process once each server's socket
 * has appeared. If a tool is absent or a server does not come up, start() sets skipReason and
 * returns early, leaving the later steps undone. environment() builds the variables that point the
 * server and its clients at the private directory. stop() ends whatever is still running, clients
 * before servers.
 */
#pragma once

// Real devices for media tests: a private Xvfb screen, and a private PulseAudio whose null
// sink "system_out" plays a 440 Hz tone (the system audio, captured through its monitor),
// whose pipe source "microphone" hears 880 Hz, and whose second null sink "receiver_out"
// plays what a receiver gets (else it would loop back into the capture).

#include "support/qt_wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace lumivex::test {

using lumivex::test::spin;
using lumivex::test::waitUntil;

// Xvfb and a private sound server, started once for the suite.
struct Devices {
    // Holds the server socket, the script, the fifo and the runtime directories; every path built
    // here lives only as long as this object.
    QTemporaryDir dir;
    QProcess xvfb, pulse, microphone, tone;
    // Empty after a full start(); otherwise the reason to skip. Missing tools are appended with ";
    // " separators, so one run names every absent program.
    QString skipReason;

    // Starts from the system environment and moves home, runtime paths and the server address into
    // dir, so the server and its clients stay off the user's own audio setup. The same values go
    // to pulse, to both gst processes and, in part, into this process.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("native")));
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir.filePath(QStringLiteral("pulse")));
        return env;
    }

    void start()
    {
        // All three tools are checked before any process starts, so a missing one causes a skip
        // without leaving a partly started set.
        for (const char *program : {"Xvfb", "pulseaudio", "gst-launch-1.0"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                skipReason += QStringLiteral("%1 is not installed; ").arg(QLatin1String(program));
        if (!skipReason.isEmpty())
            return;

        // A display nobody uses (X sockets are shared across network namespaces).
        int display = 0;
        // The search starts at an offset of pid modulo 50, so parallel suites start their search
        // at different numbers; pid 1234 gives 140 + 34 = 174 and tries 174 through 239. A number
        // counts as free only if neither its socket nor its lock file exists.
        for (int n = 140 + int(QCoreApplication::applicationPid() % 50); n < 240; ++n) {
            if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                display = n;
                break;
            }
        }
        // -noreset keeps the server up when its last client disconnects, and -nolisten tcp leaves
        // only the local socket.
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"), QStringLiteral("0"),
                                           QStringLiteral("1280x720x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                           QStringLiteral("-noreset")});
        // Readiness means the display's socket file exists, polled for up to 10 seconds.
        if (!waitUntil([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 10000)) {
            skipReason = QStringLiteral("Xvfb did not start");
            return;
        }
        // Exported only after the display is up, so windows and children created later in this
        // process use it.
        qputenv("DISPLAY", QStringLiteral(":%1").arg(display).toLatin1());

        const QString fifo = dir.filePath(QStringLiteral("microphone.fifo"));
        QFile config(dir.filePath(QStringLiteral("pulse.pa")));
        config.open(QIODevice::WriteOnly);
        // The socket named in the first line is the same path environment() puts in PULSE_SERVER.
        // The pipe source reads raw s16le at 48000 Hz in two channels, which the microphone
        // pipeline below must match.
        config.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                    "load-module module-null-sink sink_name=system_out\n"
                                    "load-module module-null-sink sink_name=receiver_out\n"
                                    "load-module module-pipe-source source_name=microphone file=%2 format=s16le rate=48000 channels=2\n"
                                    "set-default-sink system_out\n"
                                    "set-default-source microphone\n")
                         .arg(dir.filePath(QStringLiteral("native")), fifo)
                         .toUtf8());
        config.close();
        // PULSE_RUNTIME_PATH points here, so the directory has to exist before the server starts.
        QDir(dir.path()).mkpath(QStringLiteral("pulse"));
        pulse.setProcessEnvironment(environment());
        pulse.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // -n skips the default script, so only the modules from the file are loaded;
        // --exit-idle-time=-1 keeps the server running while no client is connected.
        pulse.start(QStringLiteral("pulseaudio"), {QStringLiteral("-n"), QStringLiteral("-F"), config.fileName(),
                                                  QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                                                  QStringLiteral("--disable-shm=true"), QStringLiteral("--log-level=error")});
        // The fifo appears only once the pipe-source module has loaded, so both files existing
        // means the script has gone past the native socket.
        if (!waitUntil([&] { return QFile::exists(dir.filePath(QStringLiteral("native"))) && QFile::exists(fifo); }, 10000)) {
            skipReason = QStringLiteral("PulseAudio did not start");
            return;
        }
        const auto env = environment();
        // Copied into this process only after the server answered, so the code under test connects
        // to this private server.
        for (const auto &key : {QStringLiteral("PULSE_SERVER"), QStringLiteral("PULSE_RUNTIME_PATH")})
            qputenv(key.toLatin1().constData(), env.value(key).toUtf8());

        // The microphone hears 880 Hz; the machine plays 440 Hz.
        microphone.setProcessEnvironment(env);
        // The caps match the pipe source's format byte for byte. Because the text is split on
        // spaces, the fifo path reaches gst-launch as one argument only if it contains no space.
        microphone.start(QStringLiteral("gst-launch-1.0"),
                         QStringLiteral("-q audiotestsrc is-live=true freq=880 volume=0.3 ! "
                                        "audio/x-raw,format=S16LE,rate=48000,channels=2 ! filesink location=%1 sync=false")
                             .arg(fifo)
                             .split(QLatin1Char(' ')));
        tone.setProcessEnvironment(env);
        // Plays into system_out, whose monitor is what the tests capture as system audio.
        tone.start(QStringLiteral("gst-launch-1.0"),
                   QStringLiteral("-q audiotestsrc is-live=true freq=440 volume=0.3 ! pulsesink device=system_out")
                       .split(QLatin1Char(' ')));
        // Gives both pipelines half a second to start before start() returns.
        spin(500);
    }

    void stop()
    {
        // Players go first, then the sound server, then the display. Each gets terminate and up to
        // 3 s, then kill and 3 s more; a process that never started or already exited is skipped.
        for (QProcess *process : {&tone, &microphone, &pulse, &xvfb}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
};

} // namespace lumivex::test
