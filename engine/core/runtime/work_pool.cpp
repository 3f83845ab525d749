// A pool of helper threads whose loops never wait for a thread that has not
// started on them.
#include "engine/core/runtime/work_pool.h"

#include <immintrin.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cassert>
#include <chrono>

#include "engine/core/runtime/threads.h"

namespace transcribe {

namespace {

constexpr uint64_t kItemMask = 0xFFFF'FFFFu;
// How long a worker polls for the next loop before it sleeps, and the caller
// for the last items before it sleeps until a worker has finished them. A
// graph's nodes open loops back to back, so a short poll finds most of them;
// longer, a polling thread takes the CPU from the one the loop waits for (on
// a busy machine the kernel shares CPUs between them), and a sleeper is
// woken in tens of microseconds, ahead of the busy threads.
constexpr int64_t kWorkerPollNs = 50'000;
constexpr int64_t kCallerPollNs = 20'000;
constexpr int kSpinsPerClockRead = 64;
// How long a thread that has run out of a takeover loop's items waits for
// the loop to end before it computes the items still held: twice as long as
// the items it ran took each, so that a holder that runs has finished, and
// at least several times a decoder step's item on a busy machine (a 20-400
// KB item takes tens of microseconds), far below the scheduler's tick (4 ms)
// that a holder set aside is away for. A thread that ran none goes by the
// quickest first item of the loop's other threads.
constexpr int64_t kTakeOverAfterNs = 300'000;
constexpr int64_t kTakeOverAfterItems = 2;
std::atomic<int64_t> g_take_over_after_ns{kTakeOverAfterNs};
// A thread waiting to take items over polls as a worker does for a loop,
// then naps this long at a time, so that the CPU goes to the holders.
constexpr int64_t kTakeOverNapNs = 20'000;

thread_local WorkPool* t_current = nullptr;
thread_local WorkPool::Thread t_thread;
std::atomic<void (*)(int64_t)> g_takeover_hook{nullptr};
std::atomic<void (*)()> g_description_hook{nullptr};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A takeover item's state, below its loop's number.
enum ItemState : uint64_t { kOpen = 0, kTaken = 1, kCopying = 2, kPublished = 3 };
uint64_t state_of(uint32_t loop, ItemState s) {
    return static_cast<uint64_t>(loop) << 2 | s;
}

// Names the calling thread as pool thread `thread` for the scope's life.
class ThreadScope {
public:
    explicit ThreadScope(WorkPool::Thread thread) : previous_(t_thread) { t_thread = thread; }
    ~ThreadScope() { t_thread = previous_; }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    WorkPool::Thread previous_;
};

uint32_t loop_of(uint64_t cursor) {
    return static_cast<uint32_t>(cursor >> 32);
}

// Polls until done() or poll_ns have passed; whether done() held.
template <class Done>
bool poll_for(int64_t poll_ns, const Done& done) {
    if (done()) return true;
    if (poll_ns <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(poll_ns);
    for (int spins = 1;; ++spins) {
        _mm_pause();
        if (done()) return true;
        if (spins % kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace

WorkPool::WorkPool(int32_t workers)
    : states_(new std::atomic<uint64_t>[kMaxTakeoverItems]),
      shares_(new Share[static_cast<size_t>(std::max(workers, 0)) + 1]) {
    for (int64_t i = 0; i < kMaxTakeoverItems; ++i) states_[i].store(0, std::memory_order_relaxed);
    workers_.reserve(static_cast<size_t>(std::max(workers, 0)));
    for (int32_t i = 0; i < workers; ++i)
        workers_.emplace_back([this, thread = Thread{i + 1, workers + 1}] {
            pthread_setname_np(pthread_self(), "engine helper");
            t_thread = thread;
            // The pool serves a busy machine, where each wake-up would
            // otherwise wait out a busy process's turn.
            set_thread_slice_ns(kComputeSliceNs);
            // Its naps while it waits to take items over last about as long
            // as asked: the kernel's default slack (50 us) stretched a 20 us
            // nap to some 70, and beside busy processes the step came out
            // 0.3-0.5 ms longer.
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(kWorkerTimerSlackNs), 0, 0, 0);
            work();
        });
}

WorkPool::~WorkPool() {
    stop_.store(true, std::memory_order_release);
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkPool::run(int64_t items, Task task, void* context) {
    assert(items < static_cast<int64_t>(kItemMask / 2));
    if (items <= 0) return;
    const ThreadScope as_caller(Thread{0, threads()});
    if (workers_.empty() || items == 1) {
        for (int64_t i = 0; i < items; ++i) task(context, i);
        return;
    }
    const uint32_t loop = open_loop({items, task, context}, false);
    post(loop);
    posted_.notify_all();

    int64_t mine = 0;
    for (;;) {
        const int64_t i = static_cast<int64_t>(cursor_.fetch_add(1, std::memory_order_acq_rel) & kItemMask);
        if (i >= items) break;
        task(context, i);
        ++mine;
    }
    finished(loop, mine);
    // The rest were claimed by workers that are running them; the one that
    // finishes the last marks the loop complete.
    const auto complete = [&] { return completed_.load(std::memory_order_acquire) == loop; };
    if (poll_for(kCallerPollNs, complete)) return;
    for (uint32_t seen = completed_.load(std::memory_order_acquire); seen != loop;
         seen = completed_.load(std::memory_order_acquire))
        completed_.wait(seen, std::memory_order_acquire);
}

void WorkPool::finished(uint32_t loop, int64_t n) {
    if (n == 0) return;
    // Read before these items count: once they do, the loop may end and the
    // next one write its own description.
    const int64_t items = items_.load(std::memory_order_acquire);
    const bool chained = chained_.load(std::memory_order_acquire);
    // The last count reads every count before it: the thread that ends the
    // loop has seen all of its items' work, and passes that on to the next
    // loop through the cursor it opens.
    if (done_.fetch_add(n, std::memory_order_acq_rel) + n < items) return;
    if (chained) {
        advance_chain();
        return;
    }
    completed_.store(loop, std::memory_order_release);
    completed_.notify_one();
}

void WorkPool::run_chain(int64_t loops, Describe describe, void* context, int64_t* loop_ns) {
    if (loops <= 0) return;
    const ThreadScope as_caller(Thread{0, threads()});
    if (workers_.empty()) {
        for (int64_t k = 0; k < loops; ++k) {
            const int64_t opened = loop_ns != nullptr ? now_ns() : 0;
            const Loop loop = describe(context, k);
            for (int64_t i = 0; i < loop.items; ++i) {
                loop.task(loop.context, i);
                if (loop.publish != nullptr) loop.publish(loop.context, i);
            }
            if (loop_ns != nullptr) loop_ns[k] = loop.items > 0 ? now_ns() - opened : 0;
        }
        return;
    }
    // No opener of the last chain reads these any more: its end, which this
    // thread has seen, came after its last read.
    chain_describe_ = describe;
    chain_context_ = context;
    chain_loops_ = loops;
    chain_next_ = 0;
    chain_opened_ns_ = loop_ns;
    if (loop_ns != nullptr) std::fill_n(loop_ns, loops, int64_t{-1});
    const uint32_t chain = ++chain_;
    advance_chain();
    // The caller works as one more worker: it takes items while any loop is
    // open, polls briefly for the next one and then sleeps until a loop opens
    // or the chain ends. A caller that takes no items, or only the first
    // loop's, and sleeps until the end is back from a chain sooner beside
    // busy processes (60-90 us after its last loop against 300-450, having
    // used less of its share of the CPU), but the chain takes as much
    // longer: whisper-base's step beside 15 busy processes came out the same
    // (10.25 ms claiming all, 10.14 the first loop's, 10.41 none, over 80
    // runs of each taking turns).
    const auto ended = [&] { return chain_done_.load(std::memory_order_acquire) == chain; };
    for (;;) {
        const uint32_t posted = posted_.load(std::memory_order_acquire);
        while (help()) {
        }
        if (ended()) {
            if (loop_ns != nullptr) loop_times(loop_ns, loops);
            chain_opened_ns_ = nullptr;
            return;
        }
        const auto moved = [&] { return ended() || posted_.load(std::memory_order_acquire) != posted; };
        if (poll_for(kCallerPollNs, moved)) continue;
        // Either the opener that moves posted_ on sees the flag and wakes the
        // caller, or the caller sees the loop it opened before it sleeps.
        const uint32_t wake = caller_wake_.load(std::memory_order_seq_cst);
        caller_asleep_.store(true, std::memory_order_seq_cst);
        if (chain_done_.load(std::memory_order_seq_cst) != chain &&
            posted_.load(std::memory_order_seq_cst) == posted)
            caller_wake_.wait(wake, std::memory_order_seq_cst);
        caller_asleep_.store(false, std::memory_order_relaxed);
    }
}

void WorkPool::advance_chain() {
    for (;;) {
        const int64_t k = chain_next_;
        if (k == chain_loops_) break;
        chain_next_ = k + 1;
        const Loop next = chain_describe_(chain_context_, k);
        assert(next.items < static_cast<int64_t>(kItemMask / 2));
        if (next.items <= 0) continue;
        if (chain_opened_ns_ != nullptr) chain_opened_ns_[k] = now_ns();
        // Nothing of the chain is read after the cursor opens, since the
        // loop may end, and the chain with it, at once.
        post(open_loop(next, true));
        // A worker counts itself a sleeper before it looks at posted_ a last
        // time: either it sees this loop or this sees it.
        if (sleepers_.load(std::memory_order_seq_cst) > 0) posted_.notify_all();
        wake_caller();
        return;
    }
    if (chain_opened_ns_ != nullptr) chain_ended_ns_ = now_ns();
    chain_done_.store(chain_, std::memory_order_seq_cst);
    wake_caller();
}

void WorkPool::loop_times(int64_t* loop_ns, int64_t loops) const {
    // Each opened loop lasts until the next one opened, the last until the
    // chain ended; written by their openers, which the chain's end orders
    // before the caller.
    int64_t until = chain_ended_ns_;
    for (int64_t k = loops - 1; k >= 0; --k) {
        if (loop_ns[k] < 0) {
            loop_ns[k] = 0;
            continue;
        }
        const int64_t opened = loop_ns[k];
        loop_ns[k] = until - opened;
        until = opened;
    }
}

void WorkPool::post(uint32_t loop) {
    uint32_t posted = posted_.load(std::memory_order_relaxed);
    while (
        static_cast<int32_t>(loop - posted) > 0 &&
        !posted_.compare_exchange_weak(posted, loop, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
}

uint32_t WorkPool::open_loop(const Loop& next, bool chained) {
    // The cursor moves to the new loop, closed, before its description is
    // written: a worker that read the last loop's cursor, and then any of
    // the new description, fails its claim on the old cursor instead of
    // running a new item under it. The release stores carry the closing to
    // whoever reads the description.
    // A takeover loop's item states and shares are written here too: no
    // thread of the last loop claims from them once it has ended, and a late
    // holder's tag is that loop's.
    const uint32_t loop = loop_of(cursor_.load(std::memory_order_relaxed)) + 1;
    cursor_.store((static_cast<uint64_t>(loop) << 32) | kItemMask, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const bool takeover = next.publish != nullptr && next.items <= kMaxTakeoverItems;
    if (takeover) {
        for (int64_t i = 0; i < next.items; ++i)
            states_[i].store(state_of(loop, kOpen), std::memory_order_relaxed);
        const int32_t n = threads();
        for (int32_t s = 0; s < n; ++s)
            shares_[s].next.store(
                static_cast<uint64_t>(loop) << 32 | static_cast<uint64_t>(s * next.items / n),
                std::memory_order_relaxed);
    }
    task_.store(next.task, std::memory_order_release);
    context_.store(next.context, std::memory_order_release);
    items_.store(next.items, std::memory_order_release);
    chained_.store(chained, std::memory_order_release);
    publish_.store(next.publish, std::memory_order_release);
    takeover_.store(takeover, std::memory_order_release);
    cursor_.store(static_cast<uint64_t>(loop) << 32, std::memory_order_release);
    return loop;
}

void WorkPool::wake_caller() {
    // Either the caller sees what this thread stored before it sleeps, or
    // this sees its flag.
    if (!caller_asleep_.load(std::memory_order_seq_cst)) return;
    caller_wake_.fetch_add(1, std::memory_order_seq_cst);
    caller_wake_.notify_one();
}

void WorkPool::work() {
    uint32_t seen = 0;
    for (;;) {
        uint32_t posted = posted_.load(std::memory_order_acquire);
        if (posted == seen) {
            const bool got = poll_for(kWorkerPollNs, [&] {
                posted = posted_.load(std::memory_order_acquire);
                return posted != seen;
            });
            if (!got) {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                posted_.wait(seen, std::memory_order_seq_cst);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
                continue;
            }
        }
        if (stop_.load(std::memory_order_acquire)) return;
        seen = posted;
        // A thread that ended a chain's loop has opened the next one: it
        // goes on with that.
        while (help()) {
        }
    }
}

bool WorkPool::help() {
    // Plain items claimed here are all of one loop: that loop cannot end, and
    // no other open, before they are counted done below. A takeover loop's
    // items count as they are published.
    int64_t finished_items = 0;
    uint32_t loop = 0;
    uint64_t cursor = cursor_.load(std::memory_order_acquire);
    for (;;) {
        const auto i = static_cast<int64_t>(cursor & kItemMask);
        // A cursor closed while its loop opens.
        if (i == static_cast<int64_t>(kItemMask)) break;
        if (takeover_.load(std::memory_order_acquire)) {
            // Never with plain items of this call's: their loop cannot
            // have ended.
            assert(finished_items == 0);
            if (t_thread.index > 0)
                if (const auto hook = g_description_hook.load(std::memory_order_relaxed); hook != nullptr)
                    hook();
            const Loop description{
                items_.load(std::memory_order_acquire), task_.load(std::memory_order_acquire),
                context_.load(std::memory_order_acquire), publish_.load(std::memory_order_acquire)};
            // The description read is the cursor's loop's only while the
            // cursor still holds that loop: the next opener closes it
            // before writing any of its own. Read across a change, the
            // description may be part the next loop's (its items and
            // task, say, with this one's shares): read it anew.
            const uint64_t again = cursor_.load(std::memory_order_acquire);
            if (again != cursor) {
                cursor = again;
                continue;
            }
            return help_take_over(cursor, description);
        }
        const int64_t items = items_.load(std::memory_order_acquire);
        const Task task = task_.load(std::memory_order_acquire);
        void* const context = context_.load(std::memory_order_acquire);
        const Task publish = publish_.load(std::memory_order_acquire);
        if (i >= items) break;
        // A claim succeeds only while the cursor still holds this loop and
        // item, so the description read above was this loop's: a later
        // loop's closes the cursor before writing its own.
        if (!cursor_.compare_exchange_weak(cursor, cursor + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            continue;
        loop = loop_of(cursor);
        task(context, i);
        if (publish != nullptr) publish(context, i);
        ++finished_items;
        cursor = cursor_.load(std::memory_order_acquire);
    }
    finished(loop, finished_items);
    return finished_items > 0;
}

bool WorkPool::help_take_over(uint64_t cursor, const Loop& description) {
    const uint32_t loop = loop_of(cursor);
    int64_t ran = 0, first_ns = 0;
    for (;;) {
        // A claim succeeds only on a share of this loop's with items left,
        // by the description's count of them: the loop has not ended, and
        // no later one opened.
        const int64_t item = claim_share(loop, description.items);
        if (item < 0) break;
        if (ran == 0) first_ns = now_ns();
        run_item(loop, item, description, true);
        leave();
        if (ran == 0) show_item_ns(loop, now_ns() - first_ns);
        ++ran;
    }
    // Once the loop is over, as it mostly is on a quiet machine, the clock
    // is not read again.
    if (over(cursor, description.items)) return ran > 0;
    const int64_t out_ns = now_ns();
    const int64_t item_ns = ran > 0 ? std::max<int64_t>((out_ns - first_ns) / ran, 1) : 0;
    return take_over(cursor, description, out_ns, item_ns) || ran > 0;
}

bool WorkPool::over(uint64_t cursor, int64_t items) const {
    // A chain's last loop leaves the cursor where it was: its count tells.
    return cursor_.load(std::memory_order_acquire) != cursor ||
           done_.load(std::memory_order_acquire) >= items;
}

void WorkPool::show_item_ns(uint32_t loop, int64_t ns) {
    // A time of an earlier loop's gives way; of this loop's, only to a
    // shorter one, so that a thread set aside in its first item, back late,
    // leaves the others' waits as they were.
    const uint64_t mine =
        static_cast<uint64_t>(loop) << 32 | static_cast<uint64_t>(std::clamp<int64_t>(ns, 1, kItemMask));
    const auto gives_way = [&](uint64_t shown) {
        return loop_of(shown) == loop ? (shown & kItemMask) > (mine & kItemMask)
                                      : static_cast<int32_t>(loop - loop_of(shown)) > 0;
    };
    uint64_t shown = item_ns_.load(std::memory_order_relaxed);
    while (gives_way(shown) && !item_ns_.compare_exchange_weak(shown, mine, std::memory_order_relaxed,
                                                               std::memory_order_relaxed)) {
    }
}

int64_t WorkPool::claim_share(uint32_t loop, int64_t items) {
    // Counted inside before the claim, so that no thread that sees none
    // inside can miss one between its claim and its count.
    inside_.fetch_add(1, std::memory_order_seq_cst);
    const int32_t n = threads();
    const Thread me = t_thread;
    const int32_t first = me.threads == n ? me.index : 0;
    for (int32_t v = 0; v < n; ++v) {
        const int32_t s = (first + v) % n;
        const int64_t end = (s + 1) * items / n;
        std::atomic<uint64_t>& next = shares_[s].next;
        uint64_t share = next.load(std::memory_order_acquire);
        while (loop_of(share) == loop && static_cast<int64_t>(share & kItemMask) < end) {
            if (next.compare_exchange_weak(share, share + 1, std::memory_order_seq_cst,
                                           std::memory_order_acquire))
                return static_cast<int64_t>(share & kItemMask);
        }
    }
    leave();
    return -1;
}

bool WorkPool::run_item(uint32_t loop, int64_t i, const Loop& description, bool hooked) {
    description.task(description.context, i);
    if (hooked && t_thread.index > 0)
        if (const auto hook = g_takeover_hook.load(std::memory_order_relaxed); hook != nullptr) hook(i);
    // The first result of this loop's item to get here wins, the holder's
    // too while a taker computes it; a state of a later loop's (this thread
    // came back late) is never this loop's.
    uint64_t expected = state_of(loop, kOpen);
    bool won = states_[i].compare_exchange_strong(expected, state_of(loop, kCopying),
                                                  std::memory_order_acq_rel, std::memory_order_relaxed);
    if (!won && expected == state_of(loop, kTaken))
        won = states_[i].compare_exchange_strong(expected, state_of(loop, kCopying),
                                                 std::memory_order_acq_rel, std::memory_order_relaxed);
    if (!won) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    description.publish(description.context, i);
    states_[i].store(state_of(loop, kPublished), std::memory_order_release);
    finished(loop, 1);
    return true;
}

bool WorkPool::take_over(uint64_t cursor, const Loop& description, int64_t out_ns, int64_t item_ns) {
    const uint32_t loop = loop_of(cursor);
    const int64_t items = description.items;
    const auto over = [&] { return this->over(cursor, items); };
    const int64_t floor_ns = g_take_over_after_ns.load(std::memory_order_relaxed);
    // A thread that ran none of the items goes by the quickest first item
    // shown, read again as it waits; until one shows its time (every other
    // thread still in its first item), the least wait.
    const auto wait_ns = [&]() -> int64_t {
        int64_t ns = item_ns;
        if (ns == 0) {
            const uint64_t shown = item_ns_.load(std::memory_order_relaxed);
            if (loop_of(shown) == loop) ns = static_cast<int64_t>(shown & kItemMask);
        }
        return std::max(floor_ns, kTakeOverAfterItems * ns);
    };
    // Every thread out of items waits, polling briefly (loops mostly end
    // within microseconds of their last claim) and then napping, so that
    // several held items are taken over at once, by whichever threads run.
    if (poll_for(std::min(kWorkerPollNs, wait_ns()), over)) return false;
    for (;;) {
        if (over()) return false;
        const int64_t left = out_ns + wait_ns() - now_ns();
        if (left <= 0) break;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, kTakeOverNapNs)));
    }
    // Inside before it looks again: either the loop is still on, and so its
    // graph (whose end waits for this thread), or this thread sees it over.
    inside_.fetch_add(1, std::memory_order_seq_cst);
    bool ran = false;
    const Thread me = t_thread;
    const int64_t start = me.threads > 0 ? me.index * items / me.threads : 0;
    // A taken item is exclusive: threads that take over at once each compute
    // different ones, from different places.
    for (int64_t v = 0; v < items && (ran || !over()); ++v) {
        const int64_t i = (start + v) % items;
        uint64_t open = state_of(loop, kOpen);
        if (states_[i].load(std::memory_order_relaxed) != open ||
            !states_[i].compare_exchange_strong(open, state_of(loop, kTaken), std::memory_order_acq_rel,
                                                std::memory_order_relaxed))
            continue;
        run_item(loop, i, description, false);
        ran = true;
        if (over()) break;
    }
    leave();
    return ran;
}

void WorkPool::leave() {
    inside_.fetch_sub(1, std::memory_order_release);
}

void WorkPool::wait_for_late_holders() {
    // A read-modify-write, so that a thread counting itself inside after it
    // sees everything this thread has seen: the loops it could take over
    // have all ended.
    for (int spins = 1; inside_.fetch_add(0, std::memory_order_acq_rel) != 0; ++spins) {
        if (spins < kSpinsPerClockRead)
            _mm_pause();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

WorkPool::Thread WorkPool::current_thread() {
    return t_thread;
}

namespace testing {
void set_takeover_hook(void (*hook)(int64_t item)) {
    g_takeover_hook.store(hook, std::memory_order_relaxed);
}
void set_description_hook(void (*hook)()) {
    g_description_hook.store(hook, std::memory_order_relaxed);
}
void set_take_over_after_ns(int64_t ns) {
    g_take_over_after_ns.store(ns < 0 ? kTakeOverAfterNs : ns, std::memory_order_relaxed);
}
}  // namespace testing

WorkPool* current_work_pool() {
    return t_current;
}

WorkPoolScope::WorkPoolScope(WorkPool* pool) : previous_(t_current) {
    t_current = pool;
}

WorkPoolScope::~WorkPoolScope() {
    if (t_current != nullptr) t_current->wait_for_late_holders();
    t_current = previous_;
}

}  // namespace transcribe
