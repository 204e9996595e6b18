/*
 * Stores the shared media engine and its start-up error text, both fixed at construction.
 */
#include "core/webrtc/media_engine_holder.h"

namespace lumivex {

MediaEngineHolder::MediaEngineHolder(std::shared_ptr<media::MediaEngine> engine, QString initError, QObject *parent)
    : QObject(parent), _engine(std::move(engine)), _initError(std::move(initError))
{
}

} // namespace lumivex
