#pragma once

#include "core/webrtc/coro_run.h"
#include "core/webrtc/webrtc_manager.h"
#include "support/qt_wait.h"

#include <memory>
#include <optional>
#include <vector>

namespace lumivex::test {

// A sender and a receiver manager on one engine, their messages passed straight across as
// the signaling server would carry them; the receiver's remote stream drawn by a renderer.
struct InProcessCall {
    explicit InProcessCall(std::shared_ptr<media::MediaEngine> engine)
        : sender(std::make_unique<WebRtcManager>(engine, QString())),
          receiver(std::make_unique<WebRtcManager>(engine, QString())),
          renderer(engine->createVideoRenderer())
    {
        run(renderer->initialize());
        sender->setSignalSink([this](const SignalMessage &message) {
            if (message.type() == QLatin1String("offer"))
                offer = message.payload();
            else if (message.type() == QLatin1String("ice"))
                senderCandidates.push_back(message.payload());
        });
    }

    QString offerSdp() const { return offer ? QString::fromStdString((*offer)["sdp"].get<std::string>()) : QString(); }

    // The receiver answers the sender's offer (once the capture has made it); the sender takes the answer.
    void answerOffer()
    {
        answer = run(receiver->handleOffer(
            *offer, [this](const media::IceCandidate &candidate) { receiverCandidates.push_back(candidate); },
            [this](const media::StreamPtr &stream) {
                ++streamReports;
                if (renderer->stream() != stream)
                    renderer->setStream(stream);
                remote = stream;
            }));
        run(sender->handleAnswer(WebRtcManager::descriptionToPayload(answer)));
    }

    // Carries candidates both ways until `connected` holds or the time is up.
    bool connectUntil(const std::function<bool()> &connected, int timeoutMs)
    {
        return waitUntil([&] {
            for (; fromSender < senderCandidates.size(); ++fromSender)
                run(receiver->addCandidate(senderCandidates[fromSender]));
            for (; fromReceiver < receiverCandidates.size(); ++fromReceiver)
                run(sender->addCandidate(WebRtcManager::candidateToPayload(receiverCandidates[fromReceiver])));
            return connected();
        }, timeoutMs);
    }

    std::unique_ptr<WebRtcManager> sender;
    std::unique_ptr<WebRtcManager> receiver;
    media::RendererPtr renderer;
    std::optional<Json> offer;
    media::SessionDescription answer;
    std::vector<Json> senderCandidates;
    std::vector<media::IceCandidate> receiverCandidates;
    media::StreamPtr remote;
    int streamReports = 0;

private:
    size_t fromSender = 0;
    size_t fromReceiver = 0;
};

} // namespace lumivex::test
