// App's entry: the host program loads this library, builds its window and engine, and
// calls lumivexAppMain once. It prepares the toolkit, initialises the WebRTC engine (one
// for the whole program, held by a MediaEngineHolder that the window's content owns) and
// shows LumivexApp with its HomeScreen in the host's window.
#include "bridge/method_channel.h"
#include "core/protocol/signal_message.h"
#include "core/utils/window_utils.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/media_engine_holder.h"

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QLoggingCategory>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <stdexcept>

namespace lumivex {

namespace {

Q_LOGGING_CATEGORY(lcApp, "lumivex.app")

constexpr char engineInitRefusal[] = "initialisation refused (LUMIVEX_TEST_ENGINE_INIT_FAILS)";

bool engineInitRefused()
{
    return qEnvironmentVariableIntValue("LUMIVEX_TEST_ENGINE_INIT_FAILS") == 1;
}

// The WebRTC engine's one-time initialisation.
// LUMIVEX_TEST_ENGINE_INIT_FAILS=1 makes it fail, so tests can show start-up survives.
QCoro::Task<> initializeWebRtcEngine(std::shared_ptr<media::MediaEngine> engine, Json options)
{
    if (engineInitRefused())
        throw std::runtime_error(engineInitRefusal);
    co_await engine->initialize(std::move(options));
}

void prepareToolkit()
{
    // The style can be chosen only before the first Controls import; a second start in
    // the same process (tests) finds it chosen.
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    // The app's texts are Turkish literals; the only locale it declares is en_US.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Builds LumivexApp under the host's content item. The root and everything it creates
// belong to that item and go with the window.
bool runApp(const bridge::HostContext &host, MediaEngineHolder *mediaEngine)
{
    auto *windowUtils = new WindowUtils(host.messenger, host.contentItem);
    host.engine->rootContext()->setContextProperty(QStringLiteral("windowUtils"), windowUtils);
    host.engine->rootContext()->setContextProperty(QStringLiteral("mediaEngine"), mediaEngine);

    QQmlComponent component(host.engine, QUrl(QStringLiteral("qrc:/qml/LumivexApp.qml")));
    QObject *object = component.beginCreate(host.engine->rootContext());
    auto *root = qobject_cast<QQuickItem *>(object);
    if (!root) {
        qCCritical(lcApp).noquote() << "LumivexApp did not load:" << component.errorString();
        delete object;
        return false;
    }
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    root->setParent(host.contentItem);
    root->setParentItem(host.contentItem);
    component.completeCreate();
    if (QQuickWindow *window = host.contentItem->window())
        window->setTitle(root->property("title").toString());
    return true;
}

// Built outside the coroutine: GCC 12 rejects string literals used as initialisers
// inside a coroutine body.
Json engineOptions()
{
    return Json{{"zeroPlayoutDelay", true}};
}

QCoro::Task<> start(bridge::HostContext host)
{
    const QPointer<QQuickItem> content = host.contentItem;
    std::shared_ptr<media::MediaEngine> engine = std::make_shared<media::GstMediaEngine>();
    QString initError;
    try {
        co_await initializeWebRtcEngine(engine, engineOptions());
    } catch (const std::exception &error) {
        // Start-up goes on; the role screens meet the engine's errors when they use it.
        initError = QString::fromUtf8(error.what());
        qCWarning(lcApp) << "WebRTC engine initialisation failed:" << error.what();
    }
    if (!content) // the window went while the engine started
        co_return;
    runApp(host, new MediaEngineHolder(std::move(engine), initError, host.contentItem));
}

} // namespace

} // namespace lumivex

extern "C" Q_DECL_EXPORT int lumivexAppMain(const lumivex::bridge::HostContext *host)
{
    if (!host || host->version != 1 || !host->engine || !host->contentItem)
        return 1;
    lumivex::prepareToolkit();
    // Runs on: the rest happens on the event loop once the engine is initialised.
    lumivex::start(*host);
    return 0;
}
