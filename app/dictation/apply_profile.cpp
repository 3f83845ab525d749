/*
 * Moves a running dictation session to the active profile of a new settings document and then
 * stores that document. The old and new profiles are compared to decide whether an engine must be
 * loaded; the loading happens before the recorder is locked, and chains and engine are then
 * swapped together. Saving comes after the swap, so a failed save is returned as an error while
 * the change stays live. The model event and the tray redraw follow whatever the save gave.
 */
#include "app/dictation/apply_profile.h"

#include <memory>

#include "app/dictation/lane.h"
#include "app/dictation/profile_switch.h"
#include "app/events.h"
#include "app/models/models.h"
#include "core/text/chains.h"
#include "core/util/log.h"

namespace kelo {
namespace {

constexpr std::string_view kLog = "kelo_app_lib";

std::string language_debug(const LanguageChoice& language) {
    return language.specific ? "Specific(\"" + *language.specific + "\")" : "Auto";
}

}  // namespace

const Profile& active_profile_of(const Settings& settings) {
    for (const auto& p : settings.profiles)
        if (p.id == settings.active_profile_id) return p;
    // Reached when the id matches no profile; front() needs a list that is not empty.
    return settings.profiles.front();
}

Result<void> apply_active_profile(const ProfileParts& parts, Settings next, const Settings& previous,
                                  SettingsState& state) {
    // A copy, because next is moved into the stored settings further down.
    const Profile profile = active_profile_of(next);
    next.model = profile.model;
    const Profile& before = active_profile_of(previous);
    const bool model_changed = before.model != profile.model;
    const std::optional<std::string> hint = chains::engine_prompt(profile);
    // A new language or prompt alone also forces a rebuild, since both are given to the engine
    // when it loads.
    const bool rebuild =
        model_changed || previous.language != next.language || chains::engine_prompt(before) != hint;

    auto host = parts.model_host ? parts.model_host() : nullptr;
    std::optional<models::LoadedModel> loaded;
    if (rebuild && host) {
        log::info(kLog, "rebuilding the transcription engine (profile '{}', model '{}', language {})",
                  profile.name, profile.model, language_debug(next.language));
        loaded = models::load_active_model(*host, profile.model, next.language, hint);
    }
    if (const auto& rec = parts.recorder) {
        std::lock_guard lock(rec->mutex);
        rec->recorder.audio_chain = profile.audio_chain;
        rec->recorder.text_chain = profile.text_chain;
        // Without a newly loaded engine the recorder keeps its present one and only the chains
        // change.
        if (loaded) rec->recorder.transcriber = loaded->transcriber;
    }
    if (loaded) models::install_transcriber(*host, loaded->live);

    const bool writable = state.has_file();
    auto updated = state.update([&](Settings& stored) {
        // Owned by other commands: the stored values stand.
        next.captures.last_profile_id = stored.captures.last_profile_id;
        next.vault.retention = stored.vault.retention;
        next.interface_zoom = stored.interface_zoom;
        next.setup_finished = stored.setup_finished;
        stored = std::move(next);
    });
    Result<void> saved;
    if (!updated)
        saved = fail(ErrorKind::io, updated.error().message());
    else if (!writable)
        saved = fail(ErrorKind::unavailable,
                     "kelo has no writable settings directory; the change applies to this session only");

    if (model_changed && parts.events) parts.events->emit_json_all("model-changed", "null");
    dictation::render_tray_profiles(parts.tray_profiles.get());
    return saved;
}

}  // namespace kelo
