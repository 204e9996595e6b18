#pragma once

// What this machine plays, as the far end of a microphone's echo canceller: the default
// output's monitor captured into a webrtcechoprobe, which the microphone's webrtcdsp finds by
// name. Its own small pipeline, held by the microphone's track and ended after it.

#include "core/webrtc/media/gst/engine_state.h"
#include "core/webrtc/media/gst/pipeline.h"

#include <QCoro/QCoroTask>

#include <atomic>
#include <chrono>
#include <memory>

namespace lumivex::media::gst {

class EchoReference {
public:
    // Throws MediaError when the pipeline cannot be built.
    explicit EchoReference(const std::shared_ptr<GstEngineState> &state);
    ~EchoReference();
    EchoReference(const EchoReference &) = delete;
    EchoReference &operator=(const EchoReference &) = delete;

    // The probe's name, unique in the process: webrtcdsp looks probes up among all of them.
    QString probeName() const { return _probeName; }

    // Starts the capture; fails when the monitor cannot be opened or gives nothing in time.
    QCoro::Task<> open(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data);

    QString _probeName;
    std::atomic<bool> _flowing{false};
    std::unique_ptr<Pipeline> _pipeline;
};

} // namespace lumivex::media::gst
