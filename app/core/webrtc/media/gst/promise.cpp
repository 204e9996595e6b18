/*
 * Runs on a webrtcbin thread once a promise changes state: it copies the reply, which the promise
 * owns, and sends the copy to the main thread, where a live Completion takes it over and emits
 * `done`.
 */
#include "core/webrtc/media/gst/promise.h"

namespace lumivex::media::gst {

void onPromiseReplied(GstPromise *promise, gpointer data)
{
    auto *target = static_cast<PromiseTarget *>(data);
    const GstStructure *reply = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED
                                    ? gst_promise_get_reply(promise)
                                    : nullptr;
    GstStructure *copy = reply ? gst_structure_copy(reply) : nullptr;
    QPointer<Completion> completion = target->completion;
    onMainThread(target->state, [completion, copy] {
        // The awaiting coroutine may have finished and destroyed its Completion already; the copy
        // is then freed here.
        if (!completion) {
            if (copy)
                gst_structure_free(copy);
            return;
        }
        completion->reply = copy;
        completion->answered = true;
        emit completion->done();
    });
}

} // namespace lumivex::media::gst
