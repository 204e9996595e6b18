/*
 * Holds the process-wide media engine, with the text of its last initialisation failure, in one
 * function-local static that initialize, set and reset each replace as a whole.
 */
#include "core/webrtc/engine_instance.h"

#include "core/webrtc/media/gst_media_engine.h"

namespace lumivex {

namespace {

struct Instance {
    std::shared_ptr<media::MediaEngine> engine;
    QString error;
};

Instance &instance()
{
    static Instance single;
    return single;
}

} // namespace

QCoro::Task<> EngineInstance::initialize(media::ConstraintMap options)
{
    reset();
    auto engine = std::make_shared<media::GstMediaEngine>();
    // The engine is stored before the await, so get() returns it while initialisation is still
    // pending and after it has thrown.
    instance().engine = engine;
    try {
        co_await engine->initialize(std::move(options));
    } catch (const std::exception &failure) {
        instance().error = QString::fromUtf8(failure.what());
        throw;
    }
}

void EngineInstance::set(std::shared_ptr<media::MediaEngine> engine)
{
    instance() = Instance{std::move(engine), QString()};
}

std::shared_ptr<media::MediaEngine> EngineInstance::get() { return instance().engine; }

QString EngineInstance::error() { return instance().error; }

void EngineInstance::reset() { instance() = Instance{}; }

} // namespace lumivex
