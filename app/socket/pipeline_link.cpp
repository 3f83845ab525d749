// A listen's reply crosses from the pipeline's channel to the socket's
// one-shot reply on a short-lived "kelo-listen" thread, which ends when the
// pipeline answers, drops the sender, or the listen gives up.
#include "app/socket/pipeline_link.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "app/dictation/dictation.h"
#include "core/util/log.h"
#include "core/util/thread.h"
#include "core/util/try.h"

namespace kelo::socket {
namespace {

using dictation::ListenReply;

ListenOutcome outcome_of(ListenReply reply) {
    struct Map {
        ListenOutcome operator()(ListenReply::Delivered& d) const {
            return {ListenOutcome::Transcript{std::move(d.text)}};
        }
        ListenOutcome operator()(ListenReply::Silent&) const { return {ListenOutcome::Empty{}}; }
        ListenOutcome operator()(ListenReply::Cancelled&) const { return {ListenOutcome::Cancelled{}}; }
        ListenOutcome operator()(ListenReply::Failed& f) const {
            return {ListenOutcome::Failed{std::move(f.message)}};
        }
    };
    return std::visit(Map{}, reply.kind);
}

class PipelineLink final : public DictationLink {
public:
    explicit PipelineLink(PipelineParts parts) : parts_(std::move(parts)) {}

    void dispatch(const recorder::DictationCommand& command) override { parts_.dispatch(command); }

    DictationSnapshot snapshot() override {
        auto& state = *parts_.recorder;
        std::lock_guard lock(state.mutex);
        const auto& r = state.recorder;
        return {r.state(), r.transcriber ? r.transcriber->model_id() : std::string(), r.last_transcript()};
    }

    std::optional<ListenRefusal> arm_listen(std::uint64_t ticket, ListenSender sender) override {
        auto& rec = *parts_.recorder;
        auto& slot = *parts_.listen;
        auto channel = dictation::make_channel<ListenReply>();
        {
            std::lock_guard recorder_lock(rec.mutex);
            if (rec.recorder.state() != recorder::SessionState::Idle) return ListenRefusal::Busy;
            std::lock_guard slot_lock(slot.mutex);
            if (slot.sender) return ListenRefusal::AnotherListen;
            slot.sender = channel.sender;
        }
        std::lock_guard lock(mu_);
        armed_[ticket] = channel.sender.weak();
        // The slot now holds the only strong sender: the channel ends when the
        // pipeline answers (and drops it) or the slot is emptied.
        channel.sender = {};
        auto bridge = spawn_named_thread(
            "kelo-listen", [receiver = std::move(channel.receiver), reply = std::move(sender)]() mutable {
                auto got = receiver.recv();
                // The worker's own "interrupted" answer ends the listen like a
                // closed lane: dropping the reply answers -32603.
                if (!got || is_disarm(*got) || is_interrupted(*got)) return;
                reply.send(outcome_of(std::move(*got)));
            });
        if (!bridge) {
            log::error("kelo_app_lib::socket", "could not wait for the listen: {}", bridge.error().message());
            disarm_listen(ticket);
            return ListenRefusal::Unavailable;
        }
        bridge->detach();
        return std::nullopt;
    }

    void disarm_listen(std::uint64_t ticket) override {
        dictation::WeakSender<ListenReply> mine;
        {
            std::lock_guard lock(mu_);
            auto it = armed_.find(ticket);
            if (it == armed_.end()) return;
            mine = std::move(it->second);
            armed_.erase(it);
        }
        auto& slot = *parts_.listen;
        std::lock_guard lock(slot.mutex);
        // Under the slot's lock our channel is open exactly while the slot
        // holds our sender (the pipeline answers and drops it under this
        // lock), so the marker reaches our own bridge only.
        if (mine.send(disarm_marker())) slot.sender.reset();
    }

private:
    static ListenReply disarm_marker() { return {ListenReply::Failed{std::string(kDisarm)}}; }
    static bool is_disarm(const ListenReply& r) {
        const auto* f = std::get_if<ListenReply::Failed>(&r.kind);
        return f && f->message == kDisarm;
    }
    static bool is_interrupted(const ListenReply& r) {
        const auto* f = std::get_if<ListenReply::Failed>(&r.kind);
        return f && f->message == dictation::kListenInterrupted;
    }
    static constexpr std::string_view kDisarm{"\0disarm", 7};

    const PipelineParts parts_;
    std::mutex mu_;
    std::unordered_map<std::uint64_t, dictation::WeakSender<ListenReply>> armed_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<DictationLink> make_pipeline_link(PipelineParts parts) {
    KELO_VERIFY(parts.recorder && parts.listen && parts.dispatch,
                "the socket's dictation link needs the recorder, the listen slot and the command entry");
    return std::make_shared<PipelineLink>(std::move(parts));
}

}  // namespace kelo::socket
