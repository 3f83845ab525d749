/*
 * Carries a model change through the engine, the settings and the windows. switch_active_model
 * loads the engine, hands it to the recorder and the live caption, and ends in
 * persist_active_model, which saves and emits the events. after_install reaches the same path when
 * the newly installed file belongs to the active model. The probe threads are detached and work on
 * their own copies of the host and id.
 */
#include "app/models/model_switch.h"

#include "app/models/active_model.h"
#include "app/models/downloads.h"
#include "app/models/model_files.h"
#include "core/text/chains.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::models {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::models";

// Falls back to the first profile when the active id matches none, and gives null only when there
// are no profiles. The pointer leads into `s`, so it must not outlive that snapshot.
const Profile* active_profile(const Settings& s) {
    for (const Profile& p : s.profiles) {
        if (p.id == s.active_profile_id) return &p;
    }
    return s.profiles.empty() ? nullptr : &s.profiles.front();
}

std::unexpected<Error> unknown_model(std::string_view id) {
    return fail(ErrorKind::not_found, "unknown model '" + std::string(id) + "'");
}

}  // namespace

Result<void> switch_active_model(const ModelHost& host, std::string_view id) {
    // An id becomes a folder name below: refuse one that would leave the
    // models folder before anything is loaded or saved.
    if (!catalog::is_safe_model_id(id)) return unknown_model(id);
    LanguageChoice language;
    std::optional<std::string> prompt;
    if (host.settings) {
        // Two short reads; the model load below holds no lock.
        const Settings s = host.settings->snapshot();
        language = s.language;
        if (const Profile* p = active_profile(s)) prompt = chains::engine_prompt(*p);
    }
    LoadedModel loaded = load_active_model(host, id, language, std::move(prompt));
    // The engines are swapped before the save, so when the save fails the new model is already in
    // use for this run.
    if (host.replace_recorder_transcriber) host.replace_recorder_transcriber(std::move(loaded.transcriber));
    install_transcriber(host, std::move(loaded.live));
    return persist_active_model(host, id);
}

Result<void> persist_active_model(const ModelHost& host, std::string_view id) {
    if (!catalog::is_safe_model_id(id)) return unknown_model(id);
    if (host.settings) {
        auto saved = host.settings->update([&](Settings& s) {
            s.model = std::string(id);
            for (Profile& p : s.profiles) {
                // Unlike active_profile, this has no fallback: when no profile has the active id,
                // only the global model changes.
                if (p.id == s.active_profile_id) {
                    p.model = std::string(id);
                    break;
                }
            }
        });
        if (!saved) return saved;
    }
    host.emit("model-changed");
    host.emit("settings-changed");
    return {};
}

void after_install(const ModelHost& host, std::string_view id) {
    (void)probe_capabilities(host, id);
    // A probe failure is ignored above because the installed file changes the list either way.
    if (id != active_model(host)) {
        emit_model_changed(host);
        return;
    }
    // The id is unchanged but its file is new, so the model is loaded again. On success the switch
    // emits "model-changed" itself; only a failure needs the event sent here.
    if (auto switched = switch_active_model(host, id); !switched) {
        log::error(kTarget, "hot-swap after installing active model '{}' failed: {}", id,
                   switched.error().message());
        emit_model_changed(host);
    }
}

void spawn_probe(const ModelHost& host, std::string_view id) {
    // The id is copied into a string because the view's text may be gone before the detached
    // thread reads it.
    auto started = spawn_named_thread("kelo-model-probe-" + std::string(id),
                                      [host, id = std::string(id)] { after_install(host, id); });
    if (!started) {
        log::warn(kTarget, "could not start the capability probe: {}", started.error().message());
        return;
    }
    started->detach();
}

void probe_thread_body(const ModelHost& host, std::string_view id) {
    if (probe_capabilities(host, id)) emit_model_changed(host);
}

std::vector<std::string> installed_catalog_ids(const ModelHost& host) {
    std::vector<std::string> out;
    for (const auto& e : host.models()) {
        if (is_model_installed(host, e.id)) out.push_back(e.id);
    }
    return out;
}

}  // namespace kelo::models
