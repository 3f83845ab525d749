/*
 * Builds the engine for a model id and decides which language it is given. load_active_model
 * settles the model's capabilities first, from the catalog or from permissive defaults, passes
 * them through effective_language, then works out the file's path and creates the engine. The
 * engine comes back under three handles whether or not it holds a model, so callers take one path
 * in both cases. The two functions at the end go through the host's optional hook and settings,
 * and do without them when they are unset.
 */
#include "app/models/active_model.h"

#include <cstdlib>

#include "app/models/model_files.h"
#include "core/util/log.h"

namespace kelo::models {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::models";

// Folds A to Z alone, so the locale plays no part: "EN" matches "en", while "en" and "en-US"
// already differ in length.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The three pointers share ownership, so the engine lives until the last of them is dropped.
LoadedModel both_ports(std::shared_ptr<TranscribeEngine> engine) {
    return LoadedModel{engine, engine, engine};
}

}  // namespace

std::optional<std::string> effective_language(const catalog::EffectiveCapabilities& effective,
                                              const LanguageChoice& language) {
    if (!effective.capabilities.multilingual || !effective.capabilities.accepts_language_hint)
        return std::nullopt;
    if (!language.specific) return std::nullopt;
    const std::string& wanted = *language.specific;
    // Only a probed list can rule a language out; with other coverage the wish goes through
    // unchecked.
    if (const auto* probed = std::get_if<catalog::LanguageCoverage::Probed>(&effective.coverage.value)) {
        for (const std::string& code : probed->codes) {
            // Returns the setting's own spelling, not the list's: "DE" against a listed "de" gives
            // "DE".
            if (ascii_iequal(code, wanted)) return wanted;
        }
        return std::nullopt;
    }
    return wanted;
}

LoadedModel load_active_model(const ModelHost& host, std::string_view id, const LanguageChoice& language,
                              std::optional<std::string> prompt) {
    catalog::EffectiveCapabilities effective;
    if (auto entry = catalog::find(host.models(), id)) {
        effective = catalog::effective_capabilities(*entry, read_capabilities(host, id));
    } else {
        // An id outside the catalog has no recorded capabilities. Claiming all of them, with
        // coverage that is not probed, lets the setting's language reach the engine.
        effective.capabilities.multilingual = true;
        effective.capabilities.accepts_language_hint = true;
        effective.capabilities.lang_detect = true;
        effective.coverage.value = catalog::LanguageCoverage::Claimed{};
    }
    std::optional<std::string> lang = effective_language(effective, language);

    std::string path;
    const char* over = std::getenv("KELO_MODEL_PATH");
    if (over) {
        // The override skips model_dir, so a folder that cannot be resolved does not matter here.
        path = over;
    } else {
        auto dir = model_dir(host, id);
        if (!dir)
            return both_ports(TranscribeEngine::unavailable(
                std::string(id), dir.error().within("could not resolve model path").message()));
        path = (*dir / "model.bin").string();
    }
    log::info(kTarget, "loading wordloom model '{}' from {}", id, path);
    // Created even when the file is absent; the checks below only choose the log text and leave
    // the result as it is.
    auto engine = TranscribeEngine::create(std::string(id), path, std::move(lang), std::move(prompt));
    // Says where the file was looked for and the two ways to give kelo one.
    if (!engine->model() && over)
        log::warn(kTarget,
                  "transcription unavailable for '{}': no usable model at {} (KELO_MODEL_PATH). Point "
                  "KELO_MODEL_PATH at a GGUF model file, or unset it to use kelo's models folder. Recording "
                  "still works.",
                  id, path);
    else if (!engine->model() && !std::filesystem::exists(path))
        // Before a model arrives (a first run, a download still running) this is how things are.
        log::info(kTarget,
                  "no model yet for '{}' at {}. Put the model's GGUF file there, in kelo's models folder, or "
                  "set KELO_MODEL_PATH=/path/to/model.gguf, then start kelo again. Recording still works.",
                  id, path);
    else if (!engine->model())
        log::warn(kTarget,
                  "transcription unavailable for '{}': no usable model at {}. Put the model's GGUF file "
                  "there, in kelo's models folder, or set KELO_MODEL_PATH=/path/to/model.gguf, then start "
                  "kelo again. Recording still works.",
                  id, path);
    return both_ports(std::move(engine));
}

void install_transcriber(const ModelHost& host, std::shared_ptr<recorder::LiveTranscriber> live) {
    if (host.replace_live_transcriber) host.replace_live_transcriber(std::move(live));
}

std::string active_model(const ModelHost& host) {
    return host.settings ? host.settings->active_model() : std::string();
}

}  // namespace kelo::models
