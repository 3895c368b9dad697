// The motion worker: the one thread that runs the session's audio model. Stage
// A posts requests into a one-slot mailbox; the worker runs each against the
// model outside every lock and answers with the keypoint rows it pulled.
#include <algorithm>

#include "zo/utt/session.h"

namespace zo::utt {

void UttSession::motionWorkerMain() {
    std::unique_lock<std::mutex> g(mailboxLock);
    std::vector<float> audio;
    for (;;) {
        const double idleFrom = steadyNowMs();
        mailboxWake.wait(g, [&] { return requestPosted || mailboxStop; });
        const double busyFrom = addStageTime(StageTime::MotionIdle, idleFrom);
        if (mailboxStop) return;  // a request still waiting is abandoned
        requestPosted = false;
        void* m = reqModel;
        audio.swap(reqAudio);
        reqAudio.clear();
        const bool reset = reqReset, finish = reqFinish;
        const int32_t onset = reqOnsetSi, direction = reqDirection, step = reqEagerStep;
        const int32_t room = std::min(reqRoom, kKpCapacity);
        reqReset = reqFinish = false;
        g.unlock();

        if (reset) modelReset(m, onset, direction);
        if (step != 0) modelSetEager(m, step);
        if (!audio.empty()) modelPush(m, audio.data(), int32_t(audio.size()));
        if (finish) modelFinish(m);
        const int32_t ready = modelAvail(m);
        int32_t pulled = 0;
        if (room >= 1 && ready >= 1)
            pulled = modelPull(m, replySi.data(), replySourceKp.data(), replyDrivingKp.data(), std::min(room, ready));
        const int32_t total = modelTotalFrames(m);
        addStageTime(StageTime::MotionBusy, busyFrom);

        g.lock();
        replyCount = pulled;
        replyPending = ready - pulled;
        replyTotal = total;
        replyReady = true;
        g.unlock();
        wake.notify_all();
        mailboxWake.notify_all();
        g.lock();
        audio.clear();
    }
}

}  // namespace zo::utt
