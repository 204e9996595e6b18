#pragma once

// webrtcbin answers its operations through GstPromise, on its own threads; the reply hops
// onto the main thread and wakes the awaiting coroutine.

#include "core/webrtc/media/gst/engine_state.h"
#include "core/webrtc/media/gst/pipeline.h"
#include "core/webrtc/media/media_engine.h"

#include <gst/gst.h>

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>

#include <memory>
#include <utility>

namespace lumivex::media::gst {

// Wakes the awaiting coroutine once webrtcbin has answered a promise.
class Completion : public QObject {
    Q_OBJECT
public:
    GstStructure *reply = nullptr;
    bool answered = false;
    ~Completion() override
    {
        if (reply)
            gst_structure_free(reply);
    }
signals:
    void done();
};

struct PromiseTarget {
    std::shared_ptr<GstEngineState> state;
    QPointer<Completion> completion;
};

void onPromiseReplied(GstPromise *promise, gpointer data);

// Emits `signal` on webrtcbin with a promise as its last argument and waits for the reply.
// Gives the reply (owned by the caller), or throws the error it carries.
template <typename Emit>
QCoro::Task<GstStructure *> awaitPromise(std::shared_ptr<GstEngineState> state, Emit emitWithPromise)
{
    Completion completion;
    auto *target = new PromiseTarget{state, &completion};
    GstPromise *promise = gst_promise_new_with_change_func(
        onPromiseReplied, target, [](gpointer data) { delete static_cast<PromiseTarget *>(data); });
    emitWithPromise(promise);
    gst_promise_unref(promise);
    if (!completion.answered)
        co_await qCoro(&completion, &Completion::done);
    GstStructure *reply = std::exchange(completion.reply, nullptr);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError *error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        gst_structure_free(reply);
        throw MediaError(errorOf(error));
    }
    co_return reply;
}

} // namespace lumivex::media::gst
