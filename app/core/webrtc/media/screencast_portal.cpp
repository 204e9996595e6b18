/*
 * Drives the desktop portal's screen-cast handshake over D-Bus and decides whether the process
 * runs in a Wayland session. ScreenCastPortal::open chains four portal calls. The three that
 * create a Request object go through request(), which subscribes to that object's Response signal
 * before calling, waits a bounded time for the answer, and turns its code into results or an
 * exception. A ScreenCastSession is made as soon as a session handle exists, so any later throw
 * closes the portal session through its destructor. On success it holds the parsed streams and a
 * duplicated PipeWire descriptor.
 */
#include "core/webrtc/media/screencast_portal.h"

#ifndef __APPLE__

#include "core/webrtc/media/x11_monitors.h"

#include <QCoro/QCoroDBus>
#include <QCoro/QCoroSignal>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QObject>
#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

namespace lumivex::media {

// Debug output of this file goes to this category; only a successful open() logs anything.
Q_LOGGING_CATEGORY(lcPortal, "lumivex.media.portal")

namespace {

// Every ScreenCast and Properties call goes to this one object; Request and Session calls go to
// the paths the portal hands out.
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// Source types and cursor modes of the ScreenCast interface.
constexpr uint sourceMonitor = 1;
// This is one bit of the AvailableCursorModes mask, and the same value is sent as cursor_mode.
constexpr uint cursorEmbedded = 2;

// Response codes of a portal request.
constexpr uint responseOk = 0;
// Any code other than these two is reported as a generic failure, with the code in the message.
constexpr uint responseCancelled = 1;

} // namespace

// The answer of one portal request (its Response signal), kept until the caller awaits it:
// the portal may answer before the method call's own reply arrives.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    // Set on the first Response; later Responses for the same object are ignored by onResponse.
    bool answered = false;
    uint code = 0;
    QVariantMap results;

public slots:
    // Connected through the string-based QDBus connect in request(), so its parameter list must
    // keep matching the SLOT text there.
    void onResponse(uint response, const QVariantMap &values)
    {
        if (answered)
            return;
        answered = true;
        code = response;
        results = values;
        // Wakes request() when it is suspended on done. If the answer came before that wait began,
        // answered alone tells request() to skip the wait.
        emit done();
    }

signals:
    void done();
};

// Examples: ("Wayland", false, true) gives true, since case is ignored. ("x11", true, false) gives
// false. ("", true, false) gives true. ("tty", true, true) gives false, because an X display
// opens.
bool isWaylandSession(const QString &sessionType, bool waylandDisplaySet, bool x11Usable)
{
    if (sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return true;
    if (sessionType.compare(QLatin1String("x11"), Qt::CaseInsensitive) == 0)
        return false;
    return waylandDisplaySet && !x11Usable;
}

bool waylandSession()
{
    const QString type = qEnvironmentVariable("XDG_SESSION_TYPE");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    // Opening the X display is only needed when the session type leaves it open.
    const bool decided = type.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0
                         || type.compare(QLatin1String("x11"), Qt::CaseInsensitive) == 0 || !wayland;
    // When decided, the x11Usable argument cannot change the result, so true is passed without
    // touching X. Otherwise x11Monitors() is tried, and a display that opens makes it an X
    // session.
    return isWaylandSession(type, wayland, decided ? true : x11Monitors().has_value());
}

ScreenCastSession::ScreenCastSession(QDBusConnection bus, QString handle) : _bus(std::move(bus)), _handle(std::move(handle)) {}

ScreenCastSession::~ScreenCastSession()
{
    // Only a descriptor that open() duplicated is closed; -1 means none was obtained.
    if (_fd >= 0)
        ::close(_fd);
    // Not waited for: the session ends with its owner, and the portal needs no answer.
    _bus.send(QDBusMessage::createMethodCall(portalService, _handle, sessionInterface, QStringLiteral("Close")));
}

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, std::chrono::milliseconds responseLimit)
    : _bus(std::move(bus)), _responseLimit(responseLimit)
{
}

// Request and session objects live under a path made of the caller's unique bus name
// (without the colon, dots as underscores) and a token the caller picks.
QString ScreenCastPortal::senderPart() const
{
    // Example: the unique name ":1.42" becomes "1_42".
    QString sender = _bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
}

QString ScreenCastPortal::token()
{
    // Shared by every portal object in the process. Together with the random part, it keeps
    // successive tokens distinct, e.g. lumivex_1_<random>, then lumivex_2_<random>.
    static quint32 counter = 0;
    return QStringLiteral("lumivex_%1_%2").arg(++counter).arg(QRandomGenerator::global()->generate());
}

// Issues one Request-returning ScreenCast method and yields the Response's results. The step text
// only names the call in error messages.
QCoro::Task<QVariantMap> ScreenCastPortal::request(QString method, QList<QVariant> arguments, QVariantMap options,
                                                   QString step)
{
    const QString handleToken = token();
    // handle_token lets the portal's request path be known in advance, so the path below is where
    // the Response is expected.
    options.insert(QStringLiteral("handle_token"), handleToken);
    // Example: with sender part 1_42 and token T, the path is
    // /org/freedesktop/portal/desktop/request/1_42/T.
    QString path = QStringLiteral("%1/request/%2/%3").arg(portalPath, senderPart(), handleToken);
    // Lives in the coroutine frame, so the connection made below stays valid across the awaits;
    // each exit path unsubscribes before the frame ends.
    PortalRequest answer;
    // Subscribed before the call: the answer may come before the call's reply.
    auto subscribe = [&](const QString &at, bool on) {
        if (on)
            _bus.connect(portalService, at, requestInterface, QStringLiteral("Response"), &answer,
                         SLOT(onResponse(uint, QVariantMap)));
        else
            _bus.disconnect(portalService, at, requestInterface, QStringLiteral("Response"), &answer,
                            SLOT(onResponse(uint, QVariantMap)));
    };
    subscribe(path, true);

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, screenCastInterface, method);
    // The options map always goes last, after the method's own arguments.
    arguments.append(options);
    call.setArguments(arguments);
    const QDBusMessage reply = co_await _bus.asyncCall(call);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        subscribe(path, false);
        // ServiceUnknown means no portal service is on the bus and gets its own message; every
        // other error is reported as a refusal.
        const bool missing = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown");
        throw MediaError((missing ? QStringLiteral("the screen-sharing portal is not available (%1: %2)")
                                  : QStringLiteral("the screen-sharing portal refused %1: %2"))
                             .arg(step, reply.errorMessage()));
    }
    const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
    // An empty or unreadable first reply argument keeps the predicted path.
    if (!handle.isEmpty() && handle != path) {
        // Portals older than the token convention pick their own path.
        subscribe(path, false);
        path = handle;
        subscribe(path, true);
    }
    // Skipped when the Response already arrived while the method reply was awaited.
    if (!answer.answered)
        co_await qCoro(&answer, &PortalRequest::done, _responseLimit);
    subscribe(path, false);
    if (!answer.answered) {
        // Withdraws the request (and its dialog, if one is still shown).
        _bus.send(QDBusMessage::createMethodCall(portalService, path, requestInterface, QStringLiteral("Close")));
        throw MediaError(QStringLiteral("the screen-sharing portal did not answer (%1)").arg(step));
    }
    // Cancellation has its own exception type, derived from MediaError, so callers can tell it
    // apart from failures.
    if (answer.code == responseCancelled)
        throw ScreenCastCancelled();
    if (answer.code != responseOk)
        throw MediaError(QStringLiteral("the screen-sharing portal failed (%1, code %2)").arg(step).arg(answer.code));
    co_return answer.results;
}

namespace {

// Reads Start's streams, an array of (node id, property map) structures. A value of any other form
// gives an empty list, which open() reports as no screen granted.
QList<ScreenCastStream> parseStreams(const QVariant &value)
{
    QList<ScreenCastStream> streams;
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return streams;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        ScreenCastStream stream;
        QVariantMap properties;
        argument.beginStructure();
        argument >> stream.nodeId >> properties;
        argument.endStructure();
        stream.id = properties.value(QStringLiteral("id")).toString();
        // Position and size keep their default QPoint and QSize when the portal leaves them out.
        if (properties.contains(QStringLiteral("position")))
            stream.position = qdbus_cast<QPoint>(properties.value(QStringLiteral("position")));
        if (properties.contains(QStringLiteral("size")))
            stream.size = qdbus_cast<QSize>(properties.value(QStringLiteral("size")));
        streams.append(stream);
    }
    argument.endArray();
    return streams;
}

} // namespace

// Each step must succeed before the next. The session path from CreateSession is passed to
// SelectSources, Start and OpenPipeWireRemote.
QCoro::Task<std::shared_ptr<ScreenCastSession>> ScreenCastPortal::open()
{
    // Checked first so that no call is attempted on a bus that is not connected.
    if (!_bus.isConnected())
        throw MediaError(QStringLiteral("no session bus to reach the screen-sharing portal"));

    // (Arguments are made before each co_await: GCC 12 miscompiles string literals inside one.)
    const QString createSession = QStringLiteral("CreateSession");
    QVariantMap creation;
    // Like the request's handle token, this token lets the portal name the session object.
    creation.insert(QStringLiteral("session_handle_token"), token());
    const QVariantMap created = co_await request(createSession, {}, creation, createSession);
    const QVariant handleValue = created.value(QStringLiteral("session_handle"));
    // The handle is read both as an object path and as plain text, so either reply type is
    // accepted.
    const QString handle = handleValue.userType() == qMetaTypeId<QDBusObjectPath>()
                               ? handleValue.value<QDBusObjectPath>().path()
                               : handleValue.toString();
    if (handle.isEmpty())
        throw MediaError(QStringLiteral("the screen-sharing portal gave no session"));
    // From here on, a failure closes the session as this object goes.
    auto session = std::make_shared<ScreenCastSession>(_bus, handle);
    const QDBusObjectPath sessionPath(handle);

    // Asks for monitors only, and for a single one.
    QVariantMap selection{{QStringLiteral("types"), sourceMonitor}, {QStringLiteral("multiple"), false}};
    // The pointer drawn into the picture where the portal can (cursor modes came with version 2).
    QDBusMessage modes = QDBusMessage::createMethodCall(portalService, portalPath,
                                                        QStringLiteral("org.freedesktop.DBus.Properties"),
                                                        QStringLiteral("Get"));
    modes << screenCastInterface << QStringLiteral("AvailableCursorModes");
    // A failed Get leaves cursor_mode out, and the portal's own default applies.
    const QDBusMessage modesReply = co_await _bus.asyncCall(modes);
    if (modesReply.type() == QDBusMessage::ReplyMessage) {
        // The property value arrives wrapped in a D-Bus variant and is unwrapped before the bit
        // mask is tested.
        const uint available = modesReply.arguments().value(0).value<QDBusVariant>().variant().toUInt();
        if (available & cursorEmbedded)
            selection.insert(QStringLiteral("cursor_mode"), cursorEmbedded);
    }
    const QString selectSources = QStringLiteral("SelectSources");
    const QList<QVariant> sessionArgument{QVariant::fromValue(sessionPath)};
    // Its results are not used; only success matters.
    co_await request(selectSources, sessionArgument, selection, selectSources);

    const QString start = QStringLiteral("Start");
    const QList<QVariant> startArguments{QVariant::fromValue(sessionPath), QString()}; // no parent window
    // Start is where the compositor's picker appears, so this wait may last until the user
    // chooses, bounded by _responseLimit.
    const QVariantMap started = co_await request(start, startArguments, QVariantMap{}, start);
    session->_streams = parseStreams(started.value(QStringLiteral("streams")));
    if (session->_streams.isEmpty())
        throw MediaError(QStringLiteral("the screen-sharing portal granted no screen"));

    QDBusMessage remote = QDBusMessage::createMethodCall(portalService, portalPath, screenCastInterface,
                                                         QStringLiteral("OpenPipeWireRemote"));
    // OpenPipeWireRemote answers in its own reply rather than through a Request, so it is called
    // directly instead of through request().
    remote << QVariant::fromValue(sessionPath) << QVariantMap{};
    const QDBusMessage remoteReply = co_await _bus.asyncCall(remote);
    if (remoteReply.type() != QDBusMessage::ReplyMessage)
        throw MediaError(QStringLiteral("the screen-sharing portal gave no PipeWire connection: %1")
                             .arg(remoteReply.errorMessage()));
    const auto fd = remoteReply.arguments().value(0).value<QDBusUnixFileDescriptor>();
    if (!fd.isValid())
        throw MediaError(QStringLiteral("the screen-sharing portal gave no PipeWire connection"));
    // The received descriptor belongs to the QDBusUnixFileDescriptor and closes with it. A
    // close-on-exec duplicate numbered 3 or higher is kept instead, clear of the standard streams.
    session->_fd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (session->_fd < 0)
        throw MediaError(QStringLiteral("the PipeWire connection cannot be kept"));
    // Only the first stream's node is logged, although all parsed streams are kept.
    qCDebug(lcPortal) << "portal session" << handle << "node" << session->_streams.first().nodeId;
    co_return session;
}

} // namespace lumivex::media

#include "screencast_portal.moc"

#endif // __APPLE__
