/*
 * Defines the lcMedia logging category, named "lumivex.media".
 */
#include "core/webrtc/media/gst/engine_state.h"

namespace lumivex::media {

Q_LOGGING_CATEGORY(lcMedia, "lumivex.media")

} // namespace lumivex::media
