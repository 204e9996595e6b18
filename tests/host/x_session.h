#pragma once

// A private X display for tests that need a real window: Xvfb on a display it picks
// itself (-displayfd, so parallel tests never collide) and openbox as window manager,
// which full-screen changes need. Both are stopped when the session goes.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace lumivex::test {

class XSession {
public:
    XSession() = default;
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;
    ~XSession()
    {
        stop(_openbox);
        stop(_xvfb);
    }

    // Starts both and points DISPLAY at the new display. Returns false with a reason.
    bool start(QString *error)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            *error = QStringLiteral("pipe failed");
            return false;
        }
        _xvfb = fork();
        if (_xvfb == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        QByteArray number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.append(c);
        close(fds[0]);
        if (number.isEmpty()) {
            *error = QStringLiteral("Xvfb did not start");
            return false;
        }
        _display = QByteArray(":") + number;
        qputenv("DISPLAY", _display);

        _openbox = fork();
        if (_openbox == 0) {
            execlp("openbox", "openbox", "--sm-disable", static_cast<char *>(nullptr));
            _exit(127);
        }
        // openbox announces itself on the root window once it manages the screen.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (rootHasWindowManager())
                return true;
            QThread::msleep(50);
        }
        *error = QStringLiteral("openbox did not start on %1").arg(QString::fromLatin1(_display));
        return false;
    }

    QByteArray display() const { return _display; }

private:
    static bool rootHasWindowManager()
    {
        FILE *xprop = popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
        if (!xprop)
            return false;
        QByteArray output;
        char buffer[256];
        while (size_t n = fread(buffer, 1, sizeof buffer, xprop))
            output.append(buffer, qsizetype(n));
        pclose(xprop);
        return output.contains("window id");
    }

    static void stop(pid_t &pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t _xvfb = -1;
    pid_t _openbox = -1;
    QByteArray _display;
};

} // namespace lumivex::test
