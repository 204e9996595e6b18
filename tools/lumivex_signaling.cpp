// A headless signaling server: one SignalingServer on the Qt event loop until
// SIGINT or SIGTERM. Used by tests, benchmarks and end-to-end checks.
#include "core/server/signaling_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// onSignal writes to end 1; the notifier watches end 0.
int signalPipe[2] = {-1, -1};

// Only write() is used, because Qt cannot be called from a signal handler. The result is ignored
// since there is nothing to do on failure.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumivex-signaling"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Lumivex signaling server"));
    parser.addHelpOption();
    // The default is 8788; 0 lets the system choose.
    parser.addOption({QStringLiteral("port"), QStringLiteral("TCP port to listen on (0 picks a free one)."),
                      QStringLiteral("N"), QStringLiteral("8788")});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
    // Rejects text that is not a number and values above the port range, exiting with 2.
    if (!ok || port > 65535) {
        std::fprintf(stderr, "lumivex-signaling: --port needs a number from 0 to 65535\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("lumivex-signaling: socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    // quit runs on the event loop thread once a byte arrives; the byte is never read.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    lumivex::SignalingServer::Options options;
    options.port = quint16(port);
    lumivex::SignalingServer server(std::move(options));
    try {
        server.start();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "lumivex-signaling: %s\n", error.what());
        return 1;
    }
    // The bound port is printed, which is the real port when 0 was asked for. The flush makes the
    // line visible at once when stdout is a pipe.
    std::printf("listening on %u\n", unsigned(server.port()));
    std::fflush(stdout);

    const int status = QCoreApplication::exec();
    // The server is stopped after the loop ends.
    server.stop();
    return status;
}
