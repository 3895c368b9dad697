#include "zo/bundle/cursor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zo::driver {

// Shared between the consumers and the prefetch thread. Sequence numbers count
// produced frames; sequence s lives in slot s % ringSize. Frames readSeq ..
// writeSeq - 1 are decoded and waiting; the frame of sequence s stays in its
// slot until readSeq exceeds s + history + 1.
struct DriverCursor::State {
    std::unique_ptr<Source> source;
    int32_t frameCount, width, height;
    int64_t frameBytes;
    int32_t lookAhead, history, ringSize;
    // ringSize slots of frameBytes, each allocated when the prefetch thread
    // first fills it: a source whose first frame fails never costs a ring.
    std::vector<std::unique_ptr<uint8_t[]>> ring;
    std::vector<int32_t> slotFrame;  // frame index per slot, -1 = empty

    std::mutex stateMutex;  // everything below, and the ring bookkeeping
    std::mutex callMutex;   // serialises the cursor's public calls; taken before stateMutex
    std::condition_variable producerWake, consumerWake;
    uint64_t readSeq = 0, writeSeq = 0;
    bool decoding = false;  // the thread is filling slot writeSeq % ringSize unlocked
    int32_t nextToProduce = 0;
    int32_t nextIndex = 0;
    int32_t sourcePos = 0;  // the prefetch thread's own: frame the source yields next
    int32_t pendingSeek = -1;
    uint64_t generation = 0;
    bool stop = false;
    std::string error;
    std::thread thread;

    State(std::unique_ptr<Source> src, int32_t ahead, int32_t hist)
        : source(std::move(src)),
          frameCount(source->frameCount()),
          width(source->width()),
          height(source->height()),
          frameBytes(source->frameBytes()),
          lookAhead(std::max(ahead, 1)),
          history(std::max(hist, 0)),
          ringSize(lookAhead + history + 1),
          ring(size_t(ringSize)),
          slotFrame(size_t(ringSize), -1) {}

    ~State() {
        {
            std::lock_guard<std::mutex> lk(stateMutex);
            stop = true;
        }
        producerWake.notify_all();
        consumerWake.notify_all();
        if (thread.joinable()) thread.join();
    }

    uint8_t* slot(uint64_t seq) { return ring[size_t(seq % uint64_t(ringSize))].get(); }

    // The slot of `seq`, allocated on first use (prefetch thread only).
    uint8_t* fillSlot(uint64_t seq) {
        std::unique_ptr<uint8_t[]>& p = ring[size_t(seq % uint64_t(ringSize))];
        if (!p) {
            const std::string tooLarge = "a frame of " + std::to_string(frameBytes) + " bytes cannot be held";
            if (frameBytes < 0 || uint64_t(frameBytes) > SIZE_MAX / 2) throw std::runtime_error(tooLarge);
            try {
                p = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(size_t(frameBytes), 1));
            } catch (const std::bad_alloc&) {
                throw std::runtime_error(tooLarge);
            }
        }
        return p.get();
    }
    int32_t& slotIndex(uint64_t seq) { return slotFrame[size_t(seq % uint64_t(ringSize))]; }

    void seek(int32_t a) {
        if (a < 0 || a >= frameCount)
            throw std::runtime_error("zo_driver: seek(" + std::to_string(a) + ") outside [0," +
                                     std::to_string(frameCount) + ")");
        std::unique_lock<std::mutex> lk(stateMutex);
        if (!error.empty()) throw std::runtime_error(error);
        nextIndex = a;
        const int32_t cur = readSeq < writeSeq ? slotIndex(readSeq) : (pendingSeek >= 0 ? pendingSeek : nextToProduce);
        if (a == cur) return;
        if (pendingSeek < 0) {
            // Oldest kept or decoded-ahead frame first; a slot being refilled is out.
            const uint64_t R = uint64_t(ringSize);
            const uint64_t byRing = writeSeq < R ? 0 : writeSeq - R + (decoding ? 1 : 0);
            const uint64_t keep = uint64_t(history) + 1;
            const uint64_t byHistory = readSeq <= keep ? 0 : readSeq - keep;
            for (uint64_t i = std::max(byRing, byHistory); i < writeSeq; ++i)
                if (slotIndex(i) == a) {
                    readSeq = i;
                    lk.unlock();
                    producerWake.notify_one();
                    return;
                }
            if (nextToProduce == a) {  // the frame being or about to be decoded
                readSeq = writeSeq;
                lk.unlock();
                producerWake.notify_one();
                return;
            }
        }
        readSeq = writeSeq;  // discard the ring
        pendingSeek = a;
        ++generation;
        lk.unlock();
        producerWake.notify_one();
    }

    // The next frame in sequence: its slot and its index.
    std::pair<uint8_t*, int32_t> acquire() {
        std::unique_lock<std::mutex> lk(stateMutex);
        for (;;) {
            if (!error.empty()) throw std::runtime_error(error);
            if (readSeq < writeSeq) {
                const uint64_t b = readSeq++;
                const int32_t k = slotIndex(b);
                nextIndex = (k + 1) % frameCount;
                lk.unlock();
                producerWake.notify_one();
                return {slot(b), k};
            }
            consumerWake.wait(lk);
        }
    }

    void fail(const std::string& message) {
        {
            std::lock_guard<std::mutex> lk(stateMutex);
            if (error.empty()) error = message;
        }
        consumerWake.notify_all();
    }

    void prefetchLoop() {
        for (;;) {
            std::unique_lock<std::mutex> lk(stateMutex);
            producerWake.wait(lk, [&] {
                return stop || pendingSeek >= 0 || writeSeq - readSeq < uint64_t(lookAhead);
            });
            if (stop) return;
            if (pendingSeek >= 0) {
                const int32_t f = pendingSeek;
                pendingSeek = -1;
                nextToProduce = f;
                lk.unlock();
                try {
                    source->seek(f);
                } catch (const std::exception& e) {
                    return fail(std::string("zo_driver: seek failed: ") + e.what());
                } catch (...) {
                    return fail("zo_driver: seek failed: unknown error");
                }
                sourcePos = f;
                continue;
            }
            const uint64_t g = generation;
            const int32_t d = nextToProduce;
            const uint64_t seq = writeSeq;
            decoding = true;
            lk.unlock();

            try {
                if (sourcePos == frameCount) {  // loop: after the last frame comes frame 0
                    source->rewind();
                    sourcePos = 0;
                }
                if (!source->next(fillSlot(seq))) {
                    return fail("zo_driver: " + source->describe() + " ended after " + std::to_string(sourcePos) +
                                " frames, the manifest says NT=" + std::to_string(frameCount) +
                                " \u2014 a short driver is a session that stops part way through the loop, "
                                "refusing");
                }
            } catch (const std::exception& e) {
                return fail(std::string("zo_driver: ") + e.what());
            } catch (...) {
                return fail("zo_driver: unknown error");
            }
            ++sourcePos;

            lk.lock();
            decoding = false;
            if (generation == g) {
                slotIndex(seq) = d;
                ++writeSeq;
                nextToProduce = (d + 1) % frameCount;
                lk.unlock();
                consumerWake.notify_all();
            }
        }
    }
};

DriverCursor::DriverCursor(std::unique_ptr<Source> source, int32_t lookAhead, int32_t history) {
    describe_ = source->describe();
    frameCount_ = source->frameCount();
    width_ = source->width();
    height_ = source->height();
    frameBytes_ = source->frameBytes();
    state_ = std::make_unique<State>(std::move(source), lookAhead, history);
    state_->thread = std::thread([s = state_.get()] { s->prefetchLoop(); });
}

DriverCursor::~DriverCursor() = default;

namespace {

// Seek and take under the caller's callMutex; throws when the ring yields
// another frame than the one asked for.
const uint8_t* seekAndTake(DriverCursor::State& s, int32_t si, int32_t& got) {
    s.seek(si);
    const auto [p, k] = s.acquire();
    got = k;
    if (k != si)
        throw std::runtime_error("zo_driver: cursor yielded frame " + std::to_string(k) + " for si=" +
                                 std::to_string(si));
    return p;
}

}  // namespace

int32_t DriverCursor::copyFrame(int32_t si, uint8_t* dst) {
    std::lock_guard<std::mutex> call(state_->callMutex);
    int32_t got = -1;
    const uint8_t* p = seekAndTake(*state_, si, got);
    std::memcpy(dst, p, size_t(frameBytes_));
    return si;
}

const uint8_t* DriverCursor::frame(int32_t si, int32_t& got) {
    std::lock_guard<std::mutex> call(state_->callMutex);
    return seekAndTake(*state_, si, got);
}

int32_t DriverCursor::nextIndex() const {
    std::lock_guard<std::mutex> lk(state_->stateMutex);
    return state_->nextIndex;
}

}  // namespace zo::driver
