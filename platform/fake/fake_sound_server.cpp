/*
 * Keeps the scripted state of a pretend sound server in one Shared block, held jointly by the
 * server and by each record stream it hands out, so a stream can still be released after the
 * server is gone. The query and record calls first pass through enter(), which logs, may block and
 * may fail. Samples and endings travel the other way: deliver() and end() look a record up under
 * mu, drop that lock, then run its callback under loop_mu. FakeAppCatalog stands apart and hands
 * out a list while counting the reads.
 */
#include "platform/fake/fake_sound_server.h"

#include <algorithm>
#include <condition_variable>

namespace kelo::platform {

// One built record stream; guarded by the server's loop mutex, which is held
// while any callback runs and while a stream is released, so callbacks run
// one at a time and none outlives its stream handle.
struct FakeRecordState {
    RecordDataCallback on_data;
    RecordEndedCallback on_ended;
    // Cleared under loop_mu when the stream is released. A deliver() or end() that fetched this
    // state just before the release then sees false and runs no callback.
    bool alive = true;
};

struct FakeSoundServer::Shared {
    struct Failure {
        Error error{ErrorKind::unspecified, {}};
        // Calls still to fail: a positive number counts down, zero is spent, a negative one fails
        // without end.
        int times = 0;
    };

    std::mutex loop_mu;  // taken before mu, never inside it
    mutable std::mutex mu;
    std::condition_variable released;
    std::optional<DefaultOutput> output;
    std::map<std::uint32_t, PlaybackStream> playback;
    std::map<std::uint32_t, CaptureStream> capture;
    std::map<SoundOp, Failure> failures;
    std::map<SoundOp, bool> stalled;
    std::map<SoundOp, std::size_t> calls;
    std::vector<std::string> log;
    // Callers now waiting inside enter(); a test can poll it to learn that a stall has caught a
    // call.
    std::size_t blocked = 0;
    std::optional<InputConfig> record_format;
    std::vector<FakeRecord> records;
    // Holds only streams not yet released, whereas records keeps the released ones too.
    std::map<std::uint64_t, std::shared_ptr<FakeRecordState>> states;

    // Must be called without mu held. The call is counted and logged first, so a stalled or
    // failing one is seen as well. The stall comes before the failure lookup, so a failure
    // scripted while a call is blocked hits that call once it is released. With times = 2, two
    // calls return the error as the count drops to 1 and then 0, and the third gets nullopt.
    std::optional<Error> enter(SoundOp op, std::string entry) {
        std::unique_lock lock(mu);
        ++calls[op];
        log.push_back(std::move(entry));
        if (stalled[op]) {
            ++blocked;
            // Waiting gives up mu, which lets release() in to clear the flag.
            released.wait(lock, [&] { return !stalled[op]; });
            --blocked;
        }
        auto it = failures.find(op);
        if (it == failures.end() || it->second.times == 0) return std::nullopt;
        if (it->second.times > 0) --it->second.times;
        return it->second.error;
    }

    // The caller must hold mu and drop the pointer with it, since a later record() may reallocate
    // the vector.
    FakeRecord* find(std::uint64_t id) {
        for (auto& r : records)
            if (r.id == id) return &r;
        return nullptr;
    }
};

namespace {

class FakeRecordStream final : public RecordStream {
public:
    FakeRecordStream(std::shared_ptr<FakeSoundServer::Shared> s, std::shared_ptr<FakeRecordState> st,
                     std::uint64_t id, InputConfig format)
        : s_(std::move(s)), st_(std::move(st)), id_(id), format_(format) {}
    // Taking loop_mu waits for a running callback to finish before both are dropped. A callback
    // must therefore not destroy its own stream: it already runs under loop_mu, which is not
    // recursive. The record itself stays listed, with open set to false.
    ~FakeRecordStream() override {
        {
            std::lock_guard lock(s_->loop_mu);
            st_->alive = false;
            st_->on_data = nullptr;
            st_->on_ended = nullptr;
        }
        std::lock_guard lock(s_->mu);
        if (auto* r = s_->find(id_)) r->open = false;
        s_->states.erase(id_);
    }
    InputConfig format() const override { return format_; }

private:
    std::shared_ptr<FakeSoundServer::Shared> s_;
    std::shared_ptr<FakeRecordState> st_;
    std::uint64_t id_;
    InputConfig format_;
};

}  // namespace

FakeSoundServer::FakeSoundServer() : s_(std::make_shared<Shared>()) {}
FakeSoundServer::~FakeSoundServer() {
    release();
}

void FakeSoundServer::set_default_output(std::optional<DefaultOutput> output) {
    std::lock_guard lock(s_->mu);
    s_->output = std::move(output);
}

void FakeSoundServer::put_playback(PlaybackStream stream) {
    std::lock_guard lock(s_->mu);
    s_->playback[stream.index] = std::move(stream);
}

void FakeSoundServer::remove_playback(std::uint32_t index) {
    std::vector<std::uint64_t> ending;
    {
        std::lock_guard lock(s_->mu);
        s_->playback.erase(index);
        for (auto& r : s_->records)
            if (r.open && !r.ended && r.request.playback_stream == index) ending.push_back(r.id);
    }
    // end() locks mu itself, so it runs only after the block above has let go. Ids are kept rather
    // than pointers, as the list may grow in between.
    for (auto id : ending) end(id, "the playing stream went away");
}

void FakeSoundServer::put_capture(CaptureStream stream) {
    std::lock_guard lock(s_->mu);
    s_->capture[stream.index] = std::move(stream);
}

void FakeSoundServer::remove_capture(std::uint32_t index) {
    std::lock_guard lock(s_->mu);
    s_->capture.erase(index);
}

void FakeSoundServer::fail_next(SoundOp op, Error error, int times) {
    std::lock_guard lock(s_->mu);
    s_->failures[op] = {std::move(error), times};
}

void FakeSoundServer::stall(SoundOp op) {
    std::lock_guard lock(s_->mu);
    s_->stalled[op] = true;
}

void FakeSoundServer::release() {
    {
        std::lock_guard lock(s_->mu);
        // Lifts the stalls of every operation at once, not just one.
        s_->stalled.clear();
    }
    s_->released.notify_all();
}

std::size_t FakeSoundServer::stalled_calls() const {
    std::lock_guard lock(s_->mu);
    return s_->blocked;
}

void FakeSoundServer::set_record_format(std::optional<InputConfig> format) {
    std::lock_guard lock(s_->mu);
    s_->record_format = format;
}

bool FakeSoundServer::deliver(std::uint64_t record, std::span<const float> samples) {
    std::shared_ptr<FakeRecordState> st;
    {
        std::lock_guard lock(s_->mu);
        auto* r = s_->find(record);
        if (!r || !r->open || r->ended) return false;
        st = s_->states[record];
    }
    // The stream may be released between the two locks, so its state is checked again here. The
    // callback runs with loop_mu held and must not call deliver() or end() itself.
    std::lock_guard loop(s_->loop_mu);
    if (!st->alive || !st->on_data) return false;
    st->on_data(samples);
    return true;
}

bool FakeSoundServer::end(std::uint64_t record, const std::string& why) {
    std::shared_ptr<FakeRecordState> st;
    {
        std::lock_guard lock(s_->mu);
        auto* r = s_->find(record);
        if (!r || !r->open || r->ended) return false;
        // Set under mu before the callback runs, so a second call stops at the check above and
        // on_ended runs at most once.
        r->ended = true;
        st = s_->states[record];
    }
    std::lock_guard loop(s_->loop_mu);
    if (!st->alive) return false;
    if (st->on_ended) st->on_ended(why);
    return true;
}

std::vector<FakeRecord> FakeSoundServer::records() const {
    std::lock_guard lock(s_->mu);
    return s_->records;
}

std::vector<std::uint64_t> FakeSoundServer::open_records() const {
    std::lock_guard lock(s_->mu);
    std::vector<std::uint64_t> ids;
    for (auto& r : s_->records)
        if (r.open) ids.push_back(r.id);
    return ids;
}

std::size_t FakeSoundServer::calls(SoundOp op) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->calls.find(op);
    return it == s_->calls.end() ? 0 : it->second;
}

std::vector<std::string> FakeSoundServer::call_log() const {
    std::lock_guard lock(s_->mu);
    return s_->log;
}

Result<DefaultOutput> FakeSoundServer::default_output() {
    // enter() locks mu itself, so it has to come before the lock below. A call held by a stall
    // thus answers with the state as it stands after the release.
    if (auto e = s_->enter(SoundOp::default_output, "default_output")) return std::unexpected(*e);
    std::lock_guard lock(s_->mu);
    if (!s_->output) return fail(ErrorKind::not_found, "pa_context_get_server_info", "no default sink");
    return *s_->output;
}

Result<std::vector<PlaybackStream>> FakeSoundServer::playback_streams() {
    if (auto e = s_->enter(SoundOp::playback_streams, "playback_streams")) return std::unexpected(*e);
    std::lock_guard lock(s_->mu);
    std::vector<PlaybackStream> out;
    for (auto& [_, p] : s_->playback) out.push_back(p);
    return out;
}

Result<std::vector<CaptureStream>> FakeSoundServer::capture_streams() {
    if (auto e = s_->enter(SoundOp::capture_streams, "capture_streams")) return std::unexpected(*e);
    std::lock_guard lock(s_->mu);
    std::vector<CaptureStream> out;
    for (auto& [_, c] : s_->capture) out.push_back(c);
    return out;
}

Result<std::unique_ptr<RecordStream>> FakeSoundServer::record(const RecordRequest& request,
                                                              RecordDataCallback on_data,
                                                              RecordEndedCallback on_ended) {
    std::string entry = "record " + request.source;
    if (request.playback_stream) entry += " stream " + std::to_string(*request.playback_stream);
    if (auto e = s_->enter(SoundOp::record, entry)) return std::unexpected(*e);
    std::lock_guard lock(s_->mu);
    // Checked after enter(), so a refused request is still counted and logged, though it adds no
    // record.
    if (request.playback_stream && !s_->playback.contains(*request.playback_stream))
        return fail(ErrorKind::not_found, "pa_stream_connect_record", "No such entity");
    auto st = std::make_shared<FakeRecordState>();
    st->on_data = std::move(on_data);
    st->on_ended = std::move(on_ended);
    FakeRecord r;
    // Records are never removed, so this stays unique: an empty list gives 1, a list of two gives
    // 3.
    r.id = s_->records.size() + 1;
    r.request = request;
    r.open = true;
    s_->records.push_back(r);
    s_->states[r.id] = st;
    // Fixed when the stream is built, so a later set_record_format() does not touch it. Without an
    // override, a request for 48000 Hz and 2 channels yields just that, as F32.
    const InputConfig format =
        s_->record_format.value_or(InputConfig{request.sample_rate, request.channels, SampleFormat::F32});
    return std::make_unique<FakeRecordStream>(s_, std::move(st), r.id, format);
}

FakeAppCatalog::FakeAppCatalog(std::vector<DesktopApp> apps) : apps_(std::move(apps)) {}

void FakeAppCatalog::set(std::vector<DesktopApp> apps) {
    std::lock_guard lock(mu_);
    apps_ = std::move(apps);
}

std::vector<DesktopApp> FakeAppCatalog::installed() {
    std::lock_guard lock(mu_);
    ++reads_;
    return apps_;
}

std::size_t FakeAppCatalog::reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}

}  // namespace kelo::platform
