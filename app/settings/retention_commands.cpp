// Retention preview and save over the library slot.
#include "app/settings/retention_commands.h"

#include <variant>

#include "app/events.h"
#include "core/json/json.h"
#include "core/util/log.h"
#include "vault/vault.h"

namespace kelo::retention {
namespace {

constexpr std::string_view kDatabase = "vault.sqlite3";

// A clock set before 1970 counts as 0, so a reading of -5 becomes 0 and planning never gets a
// negative time.
std::int64_t now_ms(const Clock& clock) {
    return std::max<std::int64_t>(clock.unix_millis(), 0);
}

// The outcome of carrying a plan out.
struct Applied {};
// The confirmed plan no longer matches. It carries the current preview, so the user can be shown
// what would be removed now. This is an answer, not an error.
struct Changed {
    RetentionPreview preview;
};
using PlanOutcome = Result<std::variant<Applied, Changed>>;

// The library's failures reach the page as its display text.
std::unexpected<Error> library_failure(const CoreError& error) {
    return fail(ErrorKind::io, error.display());
}

// Plans and, when the plan is still the confirmed one, purges, all in one
// hold of the library's lock so nothing changes between check and purge.
PlanOutcome apply_plan(vault::Vault& library, const RetentionPolicy& policy, const std::string& plan_id,
                       const Clock& clock) {
    // One clock reading serves both the plan and the note to trust_clock, so the time noted is
    // exactly the time planned with.
    const std::int64_t at = now_ms(clock);
    auto guard = library.lock();
    auto plan = library.plan_retention(guard, policy, at);
    if (!plan) return library_failure(plan.error());
    RetentionPreview now = plan_summary(*plan);
    // The id stands for the plan the user confirmed. If it differs, the function leaves before the
    // purge and nothing is removed.
    if (now.plan_id != plan_id) return Changed{std::move(now)};
    if (auto purged = library.purge(guard, *plan); !purged) return library_failure(purged.error());
    // The user saw this plan at this clock reading: the daily pass may go on
    // from it.
    if (auto trusted = vault::Vault::trust_clock(guard, at); !trusted)
        log::error("kelo_app_lib", "retention could not note the clock: {}", trusted.error().display());
    // The purge is done by now, so a failure here or in the step above is only logged. Returning
    // it would report the whole operation as failed although the items are gone.
    if (auto forgot = vault::Vault::forget_kept_from_retention(guard); !forgot)
        log::error("kelo_app_lib", "retention could not clear what was kept: {}", forgot.error().display());
    return Applied{};
}

// Runs `work` on the open library, or on the folder's database opened for
// this call alone; `absent` answers when the folder holds no database yet.
template <class T>
Result<T> on_library(VaultAccess& slot, const std::function<Result<T>(vault::Vault&)>& work,
                     const std::function<Result<T>()>& absent) {
    // Filled by whichever callback with_library runs. The dereference at the end relies on one of
    // them having run, and on each of their branches setting a value.
    std::optional<Result<T>> out;
    slot.with_library([&](std::shared_ptr<vault::Vault> open) { out = work(*open); },
                      [&](const VaultAccess::Closed& closed) {
                          // A folder that is not ready is refused with its status text before the
                          // disk is looked at, so it is not mistaken for a library that was never
                          // used.
                          if (closed.status != LocationStatus::Ready) {
                              out = fail(ErrorKind::unavailable,
                                         std::string(location_status_text(closed.status)));
                              return;
                          }
                          std::error_code ec;
                          const auto db = closed.folder / kDatabase;
                          // With an error code passed, a failed check yields false rather than an
                          // exception, so it is answered as an absent database.
                          if (!std::filesystem::is_regular_file(db, ec)) {
                              out = absent();
                              return;
                          }
                          auto library = vault::Vault::open(db, closed.folder);
                          if (!library) {
                              out = library_failure(library.error());
                              return;
                          }
                          // The library opened here lives only until this callback returns, so
                          // `work` must return plain values and keep no reference to it.
                          out = work(**library);
                      });
    return std::move(*out);
}

}  // namespace

std::string preview_json(const RetentionPreview& p) {
    nlohmann::ordered_json out;
    out["plan_id"] = p.plan_id;
    out["items"] = p.items;
    out["transcripts"] = p.transcripts;
    out["audio"] = p.audio;
    return json::dump_compact(out);
}

// The lock is released on return, so the library may change before the user confirms. That is why
// apply_plan plans again and compares ids instead of relying on this result.
Result<RetentionPreview> preview(vault::Vault& library, const RetentionPolicy& policy, const Clock& clock) {
    const std::int64_t now = now_ms(clock);
    auto guard = library.lock();
    auto plan = library.plan_retention(guard, policy, now);
    if (!plan) return library_failure(plan.error());
    return plan_summary(*plan);
}

// Each kind is judged separately, and a flag sent on is never turned off. If the stored dictation
// coupling is on and the audio rule comes back unchanged with the flag off, the flag comes out on.
// If the audio rule was changed as well, the flag stays off as sent.
RetentionPolicy policy_to_apply(const RetentionPolicy& stored, const RetentionPolicy& sent) {
    RetentionPolicy out = sent;
    if (stored.audio_coupled_to_text.dictations && sent.audio.dictations == stored.audio.dictations)
        out.audio_coupled_to_text.dictations = true;
    if (stored.audio_coupled_to_text.captures && sent.audio.captures == stored.audio.captures)
        out.audio_coupled_to_text.captures = true;
    return out;
}

Result<RetentionPreview> preview_retention(const SettingsState& settings, VaultAccess& slot,
                                           const RetentionPolicy& sent, const Clock& clock) {
    // Saving passes the sent policy through the same function, so the preview is planned with the
    // policy that saving would apply.
    const RetentionPolicy policy = policy_to_apply(settings.snapshot().vault.retention, sent);
    if (slot.relocation() != Relocation::None) return fail(ErrorKind::busy, std::string(kMovingText));
    return on_library<RetentionPreview>(
        slot, [&](vault::Vault& library) { return preview(library, policy, clock); },
        [] { return Result<RetentionPreview>(RetentionPreview{}); });
}

Result<std::string> save_retention_policy(EventSink* events, SettingsState& settings, VaultAccess& slot,
                                          const RetentionPolicy& sent, const std::string& plan_id,
                                          const Clock& clock) {
    // The policy is tried out on a copy, so one that fails validation leaves the live settings,
    // the slot and the library untouched.
    Settings copy = settings.snapshot();
    const RetentionPolicy policy = policy_to_apply(copy.vault.retention, sent);
    copy.vault.retention = policy;
    if (auto valid = copy.validate(); !valid)
        return fail(ErrorKind::invalid_argument, valid.error().display());
    if (slot.relocation() != Relocation::None) return fail(ErrorKind::busy, std::string(kMovingText));

    const PlanOutcome carried = on_library<std::variant<Applied, Changed>>(
        slot, [&](vault::Vault& library) { return apply_plan(library, policy, plan_id, clock); },
        [&]() -> PlanOutcome {
            // Nothing can be purged from a library never used.
            if (plan_id.empty()) return Applied{};
            return Changed{RetentionPreview{}};
        });
    // On a library failure the function ends before the slot or the settings take the new policy.
    if (!carried) return fail(carried.error());
    const auto& outcome = *carried;
    // A changed plan also leaves the old policy in force. The preview is already JSON text and is
    // inserted as an object, giving {"kind":"changed","preview":{...}}, not a quoted string.
    if (const auto* changed = std::get_if<Changed>(&outcome))
        return R"({"kind":"changed","preview":)" + preview_json(changed->preview) + "}";

    // From here on the plan has been carried out, so the slot takes the policy whether or not the
    // save below succeeds.
    slot.set_retention(policy);
    // Only the retention field is written into the live settings. Storing `copy` whole would undo
    // any other setting changed since the snapshot was taken.
    auto saved = settings.update_and_save([&](Settings& s) { s.vault.retention = policy; },
                                          "kelo has no writable settings directory");
    // Sent before the save result is examined, so the windows hear of the new policy in both
    // cases.
    if (events) events->emit_json_all("settings-changed", "null");
    if (saved) return std::string(R"({"kind":"applied"})");
    // The removal has already happened, so a failed save is reported as its own kind with the
    // reason, not as an error that would suggest nothing was done.
    log::error("kelo_app_lib", "retention policy applied but not saved: {}", saved.error().message());
    nlohmann::ordered_json out;
    out["kind"] = "applied_not_saved";
    out["reason"] = saved.error().message();
    return json::dump_compact(out);
}

}  // namespace kelo::retention
