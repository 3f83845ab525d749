// Rebinding the global shortcuts when settings are saved.
#include "app/hotkeys/rebind.h"

#include "core/util/log.h"
#include "core/util/try.h"
#include "core/util/ui_dispatch.h"
#include "platform/global_shortcuts.h"

namespace kelo::shortcuts {
namespace {

std::optional<std::string> bound(const StashResolution& r) {
    if (r.kind == StashResolution::Kind::Bound) return r.accelerator;
    return std::nullopt;
}

}  // namespace

// Holds the texts as written and parses nothing, so it cannot fail. The same keys spelled
// differently therefore count as a change and lead to a rebind.
BindingPlan binding_plan(const Settings& settings) {
    const auto [toggle_stash, push_stash] = settings.resolve_stash_hotkeys();
    BindingPlan plan{
        settings.hotkey_toggle, settings.hotkey_push_to_talk, bound(toggle_stash), bound(push_stash), {}};
    for (const Profile& p : settings.profiles)
        if (p.hotkey) plan.profile_hotkeys.emplace_back(p.id, *p.hotkey);
    return plan;
}

// All old chords are released before any new one is registered, because the two sets usually
// overlap and a chord still held could be refused as already taken.
Result<void> rebind_chords(platform::GlobalShortcuts& service, const ChordSet& old_set,
                           const ChordSet& new_set) {
    const auto old_chords = old_set.chords();
    // Results are ignored: an old chord may never have been registered, if the service refused it
    // at start-up.
    for (const Chord& chord : old_chords) (void)service.unregister_chord(chord);
    std::vector<Chord> registered;
    for (const Chord& chord : new_set.chords()) {
        auto done = service.register_chord(chord);
        if (done) {
            registered.push_back(chord);
            continue;
        }
        // If the third new chord is refused, the first two are released here. This has to come
        // before the old chords return, since an old chord may be equal to one of those two.
        for (const Chord& back : registered) (void)service.unregister_chord(back);
        // Best effort: an old chord that cannot be registered again is not reported, and the
        // caller sees just the refusal that began the rollback.
        for (const Chord& old : old_chords) (void)service.register_chord(old);
        // already_exists: kelo itself holds the keys, under another of its chords.
        const bool ours = done.error().kind() == ErrorKind::already_exists;
        return fail(done.error().kind(), "the system would not register this shortcut (" +
                                             done.error().message() +
                                             (ours ? ")" : ") — another app may already use it"));
    }
    return {};
}

void rebind_job(RebindRequest request) {
    if (!request.ticket->claim()) return;  // the waiter gave up; its save failed
    request.reply.send(rebind_chords(*request.service, request.old_set, request.new_set));
}

Result<void> rebind_for_save(const RebindParts& parts, const Settings& current, const Settings& next,
                             std::chrono::milliseconds limit) {
    // Comes before the checks on `parts`, so a save that leaves the shortcuts alone succeeds even
    // when they are not installed.
    if (binding_plan(current) == binding_plan(next)) return {};
    // Resolved before anything is posted, so a bad text fails the save while the old chords are
    // still registered.
    KELO_TRY_ASSIGN(ChordSet new_set, resolve_bindings(next, false));
    const auto& state = parts.hotkeys;
    if (!state || !parts.service)
        return fail(ErrorKind::unavailable, "could not reach the hotkey manager",
                    "the shortcuts are not installed");
    const auto& ui = parts.ui;
    if (!ui)
        return fail(ErrorKind::unavailable, "could not reach the hotkey manager", "there is no main loop");

    OneShot<Result<void>> reply;
    // The job gets copies of both sets and shares ownership of the service, so it depends on
    // nothing in this stack frame. `new_set` is needed again below, once the job has succeeded.
    RebindRequest request{parts.service, reply.sender(), state->get(), new_set};
    // Taken before `request` is moved into the posted function; both sides must hold the same
    // ticket for claim and withdraw to exclude each other.
    auto ticket = request.ticket;
    if (!ui->post([request = std::move(request)]() mutable { rebind_job(std::move(request)); }))
        return fail(ErrorKind::unavailable, "could not reach the hotkey manager", "the main loop has ended");

    Result<void> answer;
    // On a timeout, withdraw decides what follows. If it wins, the job will do nothing and the
    // status stays timeout; if the job has already claimed the ticket, its real answer is awaited
    // past `limit`, since the chords are being changed.
    RecvStatus status = reply.wait_for(limit, answer);
    // A job that has already started runs on another thread than ours, so
    // waiting for it to finish cannot deadlock.
    if (status == RecvStatus::timeout && !ticket->withdraw())
        while ((status = reply.wait_for(std::chrono::seconds(1), answer)) == RecvStatus::timeout) {
        }
    if (status != RecvStatus::ok) return fail(ErrorKind::timeout, "the hotkey manager did not respond");
    // A refusal returns here with HotkeyState untouched, which matches the old chords that
    // rebind_chords has put back.
    KELO_TRY(answer);

    const BindingPlan plan = binding_plan(next);
    const auto stash = [](const std::optional<std::string>& text) {
        return text ? *text : std::string("none");
    };
    log::info("kelo_app_lib::hotkeys",
              "hotkey: rebound toggle → {} (stash {}), push-to-talk → {} (stash {}) ({} profile chord(s))",
              plan.toggle, stash(plan.toggle_stash), plan.push_to_talk, stash(plan.push_to_talk_stash),
              new_set.profile_chords.size());
    // Last, because the move empties `new_set` and the log line above still reads its profile
    // count.
    state->set(std::move(new_set));
    return {};
}

}  // namespace kelo::shortcuts
