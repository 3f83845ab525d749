// The socket's methods against the application's shared states.
#include "app/socket/methods.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/text/unicode.h"
#include "core/util/try.h"
#include "vault/records.h"
#include "vault/vault.h"

namespace kelo::socket {
namespace {

using json = nlohmann::json;
using ipc::RpcResponse;

// Acknowledges only that a command was handed to the dictation worker. DictationLink::dispatch
// reports nothing of its effect, so a client that wants to know whether a take began has to ask
// for the status.
json ok() {
    return json{{"ok", true}};
}

json status(CaptureControl* captures, DictationLink& dictation) {
    json result;
    // The `capture` key is left out both without a controller and while nothing records, so a
    // client has to test for the key rather than for a null value.
    if (captures) {
        if (auto running = captures->status())
            result["capture"] = {{"id", running->id}, {"elapsed_ms", running->elapsed_ms}};
    }
    // One snapshot serves both fields, so the model and the state belong to the same moment. Over
    // PipelineLink the model is an empty string while no transcriber is loaded.
    auto snapshot = dictation.snapshot();
    result["model"] = snapshot.model_id;
    result["protocol_version"] = ipc::kProtocolVersion;
    result["state"] = std::string(recorder::name(snapshot.state));
    return result;
}

// Runs on the connection's thread and holds it until the take ends. The order is fixed: arm the
// slot, start the take, wait, disarm. Arming first means that even a very short take finds a
// sender to answer.
RpcResponse listen(std::uint64_t id, DictationLink& dictation, const MethodLimits& limits) {
    // Shared by all connection threads, hence atomic. Tickets start at 1 and differ from each
    // other, which lets disarm_listen tell this listen's sender from a newer one's.
    static std::atomic<std::uint64_t> next_ticket{0};
    const std::uint64_t ticket = ++next_ticket;
    OneShot<ListenOutcome> reply;
    // A refusal returns without disarming. PipelineLink records no ticket for Busy or
    // AnotherListen, and it has already cleaned up after itself when it answers Unavailable.
    if (auto refused = dictation.arm_listen(ticket, reply.sender())) {
        // No take is started for a listen that could not wait for it.
        if (*refused == ListenRefusal::Unavailable)
            return RpcResponse::error(id, ipc::kInternalError, "listen was interrupted");
        return RpcResponse::error(id, ipc::kBusy,
                                  *refused == ListenRefusal::Busy
                                      ? "kelo is busy \u2014 a dictation is already in progress"
                                      : "another listen is already in progress");
    }
    // No release is ever sent from here, so the end of the take has to come from elsewhere.
    dictation.dispatch(recorder::DictationCommand::PushToTalkPress{});

    ListenOutcome outcome;
    // Starting as timeout makes the loop look at the stop flag before its first wait. If the flag
    // is already up, the value stays timeout and is answered below as interrupted.
    RecvStatus waited = RecvStatus::timeout;
    // No time limit: a take lasts as long as the user speaks. Only the
    // server's stop (kelo quitting) ends the wait early.
    while (waited == RecvStatus::timeout) {
        // The acquire pairs with the release store in SocketServer::stop. A null flag, as in
        // default limits, means that only the reply can end the wait.
        if (limits.stopping && limits.stopping->load(std::memory_order_acquire)) break;
        // Each wait is at most 50 ms, which bounds how late a stop is noticed. A sender dropped
        // unanswered gives a status other than ok, which ends in the interrupted error.
        waited = reply.wait_for(kListenStopPoll, outcome);
    }
    // Needed on every way out of the loop. After a stop it empties the slot, which would otherwise
    // refuse the next listen as AnotherListen; after a reply it removes the ticket PipelineLink
    // still remembers. It sends no command, so a take in progress goes on.
    dictation.disarm_listen(ticket);
    if (waited != RecvStatus::ok)
        return RpcResponse::error(id, ipc::kInternalError, "listen was interrupted");
    // One overload for each way a take can end. A new alternative in ListenOutcome will not
    // compile until it has an answer here.
    struct Answer {
        std::uint64_t id;
        RpcResponse operator()(const ListenOutcome::Transcript& t) const {
            return RpcResponse::success(id, {{"transcript", t.text}});
        }
        // Silence is a success with an empty transcript, so clients can tell it from a cancelled
        // or failed take by the absence of an error.
        RpcResponse operator()(const ListenOutcome::Empty&) const {
            return RpcResponse::success(id, {{"transcript", ""}});
        }
        RpcResponse operator()(const ListenOutcome::Cancelled&) const {
            return RpcResponse::error(id, ipc::kDictationCancelled, "dictation cancelled");
        }
        RpcResponse operator()(const ListenOutcome::Failed& f) const {
            return RpcResponse::error(id, ipc::kDictationFailed, f.text);
        }
    };
    return std::visit(Answer{id}, outcome.kind);
}

// vault_recent and vault_search: an empty list without an open library or
// without a word to search for.
RpcResponse library_items(const VaultAccess* access, std::uint64_t id,
                          const std::optional<std::string>& query, std::uint64_t limit) {
    if (!access) return RpcResponse::success(id, json::array());
    auto opened = access->require_vault();
    // Both layers are checked: the expected may hold a reason instead of a library, and the
    // pointer inside it may be null. The reason is not passed on; the client just sees an empty
    // list.
    if (!opened || !*opened) return RpcResponse::success(id, json::array());
    // Refers into `opened`, whose shared pointer keeps the vault alive through the query even if
    // the slot lets go of it meanwhile.
    const auto& library = *opened;
    // The database counts in signed 64 bits; more than that many rows is all of them.
    const auto rows = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    vault::VaultResult<std::vector<vault::LibraryEntry>> entries;
    if (query) {
        auto match = vault::fts_match_query(*query);
        if (!match) return RpcResponse::success(id, json::array());
        entries = library->search_recordings(*match, vault::RecordingFilter{}, rows, false);
    } else {
        entries = library->list_recordings(vault::RecordingFilter{}, rows, false);
    }
    // Unlike a library that is not open, a failed read is reported, so an empty list never hides a
    // database error.
    if (!entries)
        return RpcResponse::error(id, ipc::kInternalError, "vault read failed: " + entries.error().display());
    json items = json::array();
    for (const auto& e : *entries) {
        items.push_back(
            {{"cleaned_transcript", e.cleaned_transcript},
             {"created_at", e.recording.created_at},
             {"duration_ms", e.recording.duration_ms},
             {"id", e.recording.id},
             {"kind", e.recording.kind == vault::RecordingKind::Capture ? "capture" : "dictation"},
             {"raw_transcript", e.raw_transcript}});
    }
    return RpcResponse::success(id, std::move(items));
}

RpcResponse stop_capture(std::uint64_t id, CaptureControl* captures) {
    // Checked first so that an idle controller is answered with kNothingRecording, leaving
    // kCaptureFailed for a stop that was tried and failed.
    if (!captures || !captures->status())
        return RpcResponse::error(id, ipc::kNothingRecording, "nothing is recording");
    auto stopped = captures->end_capture();
    if (!stopped) return RpcResponse::error(id, ipc::kCaptureFailed, stopped.error().message());
    return RpcResponse::success(id, {{"id", *stopped}, {"recording", false}});
}

// The profile is settled before the controller is looked at. An unknown name is therefore answered
// with kNoCaptureProfile even while a capture runs or when there is no controller.
RpcResponse start_capture(const SettingsState* settings, std::uint64_t id, CaptureControl* captures,
                          const std::optional<std::string>& asked) {
    // Holds a copy, because the settings sections searched below are locals that end with their
    // blocks.
    std::optional<CaptureProfile> profile;
    if (asked) {
        if (settings) {
            const auto captures_section = settings->snapshot().captures;
            const auto wanted = text::trim(*asked);
            // Ids go first and must match exactly, so an id wins over an equal name even if that
            // other profile comes earlier in the list.
            for (const auto& p : captures_section.profiles) {
                if (p.id == wanted) {
                    profile = p;
                    break;
                }
            }
            if (!profile) {
                // Names match without regard to case or outer white space. Asked for " Work ",
                // `wanted` is "Work"; if no id equals that, a profile named "WORK " matches, as
                // both sides become "work". Among equal names the first in the list wins.
                const auto lowered = text::to_lower_full(wanted);
                for (const auto& p : captures_section.profiles) {
                    if (text::to_lower_full(text::trim(p.name)) == lowered) {
                        profile = p;
                        break;
                    }
                }
            }
        }
        if (!profile)
            return RpcResponse::error(id, ipc::kNoCaptureProfile,
                                      "no capture profile is called '" + *asked + "'");
    } else {
        if (settings) {
            const auto captures_section = settings->snapshot().captures;
            // The pointer leads into `captures_section`, so the profile is copied before that
            // local goes away.
            if (const auto* found = captures_section.default_profile()) profile = *found;
        }
        if (!profile)
            return RpcResponse::error(
                id, ipc::kNoCaptureProfile,
                "there is no capture profile to record (Settings \u2192 Capture profiles)");
    }
    if (captures && captures->status())
        return RpcResponse::error(id, ipc::kBusy, "a capture is already running");
    // Without a controller nothing can record; say so the way a failed start does.
    if (!captures) return RpcResponse::error(id, ipc::kCaptureFailed, "Recording is unavailable.");
    auto started = captures->begin_capture(*profile);
    if (!started) return RpcResponse::error(id, ipc::kCaptureFailed, started.error().message());
    // Two layers again: the Result carries the controller's failure, the optional inside it the
    // id. The success answer needs an id, so a start without one becomes an error.
    if (!*started) return RpcResponse::error(id, ipc::kCaptureFailed, "the capture started without an id");
    return RpcResponse::success(id, {{"id", **started}, {"recording", true}});
}

RpcResponse trigger_capture(const MethodPorts& ports, std::uint64_t id, const ipc::CaptureParams& params) {
    CaptureControl* captures = ports.captures.get();
    bool stop = params.mode == ipc::TriggerMode::Stop;
    // Toggle without a controller counts as a start, so it ends in start_capture's errors rather
    // than in "nothing is recording". An explicit Start during a capture is refused as busy, and a
    // Stop ignores any profile given.
    if (params.mode == ipc::TriggerMode::Toggle) stop = captures && captures->status().has_value();
    return stop ? stop_capture(id, captures)
                : start_capture(ports.settings.get(), id, captures, params.profile);
}

json list_profiles(const SettingsState* state) {
    // Both lists are present even without settings, so clients need not test for the keys.
    json result{{"capture", json::array()}, {"transcription", json::array()}};
    if (!state) return result;
    const auto settings = state->snapshot();
    // Points into `settings`, which must stay in scope for the loop. It may be null, and then no
    // profile is marked as default.
    const auto* fallback = settings.captures.default_profile();
    for (const auto& p : settings.captures.profiles) {
        json sources = json::array();
        for (const auto& s : p.sources)
            sources.push_back(s.source == CaptureSource::Microphone ? "microphone" : "system_output");
        result["capture"].push_back({{"id", p.id},
                                     {"is_default", fallback && fallback->id == p.id},
                                     {"name", p.name},
                                     {"sources", std::move(sources)},
                                     {"trigger", p.trigger.is_detected() ? "detected" : "manual"}});
    }
    for (const auto& p : settings.profiles) {
        result["transcription"].push_back({{"id", p.id},
                                           {"is_active", p.id == settings.active_profile_id},
                                           {"model", p.model},
                                           {"name", p.name}});
    }
    return result;
}

// A result whose texts cannot be written (not UTF-8) is answered as an error
// here, so the client still hears back.
RpcResponse checked(RpcResponse response) {
    // Errors pass through untouched. The dump is only a trial: serve_connection serializes the
    // response again and closes the connection without an answer if that fails.
    if (const auto* result = response.result()) {
        if (auto written = ipc::dump_value(*result); !written)
            return RpcResponse::error(response.id, ipc::kInternalError,
                                      "serialize result: " + written.error().message());
    }
    return response;
}

}  // namespace

ipc::RpcResponse dispatch(const MethodPorts& ports, std::string_view line, const MethodLimits& limits) {
    auto parsed = ipc::Request::parse(line);
    // The parser's error is already a complete response. Returning it here also means that a
    // malformed line is answered before the pipeline is required.
    if (!parsed) return std::move(parsed).error();
    const std::uint64_t id = parsed->id;
    KELO_VERIFY(ports.dictation != nullptr, "the socket's methods are served with a dictation pipeline");
    auto& dictation = *ports.dictation;
    using M = ipc::Method;
    // Holds references only, which is sound because std::visit runs the chosen method to its end,
    // a blocking listen included, before dispatch returns.
    struct Run {
        const MethodPorts& ports;
        DictationLink& dictation;
        const MethodLimits& limits;
        std::uint64_t id;

        RpcResponse operator()(const M::TriggerDictation& m) const {
            switch (m.params.mode) {
                case ipc::TriggerMode::Toggle:
                    dictation.dispatch(recorder::DictationCommand::Toggle{});
                    break;
                case ipc::TriggerMode::Start:
                    dictation.dispatch(recorder::DictationCommand::PushToTalkPress{});
                    break;
                case ipc::TriggerMode::Stop:
                    dictation.dispatch(recorder::DictationCommand::PushToTalkRelease{false});
                    break;
            }
            return RpcResponse::success(id, ok());
        }
        RpcResponse operator()(const M::Cancel&) const {
            dictation.dispatch(recorder::DictationCommand::Cancel{});
            return RpcResponse::success(id, ok());
        }
        RpcResponse operator()(const M::Status&) const {
            return RpcResponse::success(id, status(ports.captures.get(), dictation));
        }
        RpcResponse operator()(const M::GetLastTranscript&) const {
            auto last = dictation.snapshot().last_transcript;
            // Null means that no transcript is held, which differs from an empty text.
            return RpcResponse::success(id, {{"transcript", last ? json(*last) : json(nullptr)}});
        }
        RpcResponse operator()(const M::Listen&) const { return listen(id, dictation, limits); }
        RpcResponse operator()(const M::VaultRecent& m) const {
            return library_items(ports.library.get(), id, std::nullopt, m.params.limit);
        }
        RpcResponse operator()(const M::VaultSearch& m) const {
            return library_items(ports.library.get(), id, m.params.query, m.params.limit);
        }
        RpcResponse operator()(const M::TriggerCapture& m) const {
            return trigger_capture(ports, id, m.params);
        }
        RpcResponse operator()(const M::ListProfiles&) const {
            return RpcResponse::success(id, list_profiles(ports.settings.get()));
        }
    };
    return checked(std::visit(Run{ports, dictation, limits, id}, parsed->method.kind));
}

}  // namespace kelo::socket
