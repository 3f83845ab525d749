/*
 * Serves a retention set that is being held back: it reports the set as JSON, carries out the
 * user's answer and words the dialog that tells of it. The report plans afresh and hands out a
 * plan id; confirming or keeping takes that id back, and a stale id returns the new preview
 * instead of acting. The slot's note of the held set is the shared state, cleared once the plan
 * turns out empty, is applied or is kept, and left alone on errors and changed plans. The teller
 * registered on the slot may run on another thread, so it posts the dialog to the UI thread.
 */
#include "app/library/held_retention.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "app/library/commands.h"
#include "app/settings/settings.h"
#include "app/shell/core_failure.h"
#include "core/json/json.h"
#include "core/util/log.h"
#include "core/util/ui_dispatch.h"

namespace kelo::library {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::vault";

std::string changed_json(const RetentionPreview& preview) {
    return R"({"kind":"changed","preview":)" + retention::preview_json(preview) + "}";
}

// Integer division by a tenth of a day drops the remainder before the conversion: 100'000'000 ms
// gives 11 tenths, so 1.1 days and not 1.2.
double days_of(std::int64_t ms) {
    return static_cast<double>(ms / 8'640'000) / 10.0;
}

// Kinds with a zero count are left out. Counts of 2, 1 and 3 read "2 recordings, 1 transcript and
// 3 recordings' audio"; all zeros give an empty string.
std::string removal_words(const RetentionPreview& p) {
    std::vector<std::string> parts;
    auto count = [](std::uint64_t n, const char* one, const char* many) {
        return fmt::format("{} {}", n, n == 1 ? one : many);
    };
    if (p.items) parts.push_back(count(p.items, "recording", "recordings"));
    if (p.transcripts) parts.push_back(count(p.transcripts, "transcript", "transcripts"));
    if (p.audio) parts.push_back(count(p.audio, "recording's audio", "recordings' audio"));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
}

}  // namespace

Result<std::string> held_retention(VaultSlot& slot) {
    auto held = slot.held_retention();
    auto vault = held ? slot.open_vault() : nullptr;
    if (!held || !vault) return std::string("null");
    auto now = retention::preview(*vault, slot.retention());
    if (!now) return std::unexpected(std::move(now).error());
    if (now->plan_id.empty()) {
        // Removed or kept since: nothing waits any more.
        slot.note_retention(std::nullopt);
        return std::string("null");
    }
    nlohmann::ordered_json out;
    out["preview"] = nlohmann::ordered_json::parse(retention::preview_json(*now));
    // The count and the clock's move come from the note as it was taken, while the preview is new,
    // so the two can disagree on how many items there are.
    out["held"] = held->held;
    out["days"] = days_of(held->moved_ms);
    return json::dump_compact(out);
}

Result<std::string> confirm_held_retention(VaultSlot& slot, const std::string& plan_id) {
    auto vault = require_vault(slot);
    if (!vault) return std::unexpected(std::move(vault).error());
    auto applied = VaultSlot::apply_retention_plan(plan_id, slot.retention(), **vault);
    if (!applied) return std::unexpected(std::move(applied).error());
    // The note stays in place here, so the page can ask again with the id in the new preview.
    if (auto* changed = std::get_if<RetentionApply::Changed>(&applied->kind))
        return changed_json(changed->preview);
    const auto& items = std::get<RetentionApply::Applied>(applied->kind).items;
    if (!items.empty()) log::info(kLog, "{}, as the user confirmed", retention_summary(items));
    slot.note_retention(std::nullopt);
    return std::string(R"({"kind":"applied"})");
}

Result<std::string> keep_held_retention(VaultSlot& slot, const std::string& plan_id) {
    auto vault = require_vault(slot);
    if (!vault) return std::unexpected(std::move(vault).error());
    const std::int64_t now = now_ms();
    std::size_t count = 0;
    {
        // Planning, comparing the id and keeping share one guard: were the lock released in
        // between, the library could change after the comparison and other items than the user saw
        // would be kept.
        auto guard = (*vault)->lock();
        auto plan = (*vault)->plan_retention(guard, slot.retention(), now);
        if (!plan) return fail(from_core(plan.error()));
        RetentionPreview preview = retention::plan_summary(*plan);
        if (preview.plan_id != plan_id) return changed_json(preview);
        if (auto kept = vault::Vault::keep_from_retention(guard, *plan); !kept)
            return fail(from_core(kept.error()));
        // The plan ends with this block, so its size is copied out for the log line, which is
        // written after the lock is released.
        count = plan->size();
    }
    log::info(kLog, "the user kept the {} item(s) retention held back", count);
    slot.note_retention(std::nullopt);
    return std::string(R"({"kind":"kept"})");
}

platform::DialogRequest held_retention_request(const HeldRetention& held) {
    platform::DialogRequest request;
    request.title = "Retention is waiting for you";
    // The truncated value picks the wording: 23 hours is 0.9 and takes the second sentence, 36
    // hours reads as 1.5 days.
    const double days = days_of(held.moved_ms);
    const std::string why =
        days >= 1
            ? fmt::format("This computer's clock reads {:.1f} days later than your library last saw it", days)
            : std::string("Some recordings were stamped while this computer's clock was behind");
    request.message = fmt::format(
        "{}, so kelo removed nothing that only the clock made due.\n\nYour retention policy would now "
        "remove {}. Review it in Settings, and delete it or keep everything.",
        why, removal_words(held.preview));
    request.kind = platform::DialogKind::warning;
    request.ok_label = "Review";
    request.cancel_label = "Not Now";
    return request;
}

void tell_held_retention_to(const std::shared_ptr<UiDispatch>& ui,
                            const std::shared_ptr<platform::MessageDialogs>& dialogs, VaultSlot& slot,
                            std::function<void()> review) {
    slot.set_retention_teller([weak_ui = std::weak_ptr<UiDispatch>(ui),
                               weak_dialogs = std::weak_ptr<platform::MessageDialogs>(dialogs),
                               review = std::move(review)](const HeldRetention& held) {
        auto ui = weak_ui.lock();
        if (!ui) return;
        (void)ui->post([weak_dialogs, review, request = held_retention_request(held)]() mutable {
            // Locked again here because the dialogs may go between the post and this run. The
            // request was built before the post, since `held` is a reference that need not outlive
            // the teller's call.
            auto dialogs = weak_dialogs.lock();
            if (!dialogs) return;
            dialogs->show(std::move(request), [review](platform::DialogButton chosen) {
                if (chosen == platform::DialogButton::ok && review) review();
            });
        });
    });
}

}  // namespace kelo::library
