/*
 * Joins each catalog entry with what the disk, the settings, the downloads and the last scan say
 * about it, and turns the result into JSON text. list_models gathers all of that afresh on every
 * call and keeps no cache. An installed model with no stored probe result also gets a background
 * probe, whose success event lets the windows ask for a fuller list. ModelProbes is the state
 * concurrent callers share, and its mutex makes the once-per-run rule hold between them.
 * preselected_model walks the same catalog but returns a single id.
 */
#include "app/models/model_list.h"

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/models/active_model.h"
#include "app/models/downloads.h"
#include "app/models/model_download.h"
#include "app/models/model_files.h"
#include "app/models/model_switch.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::models {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::models";
using Json = nlohmann::ordered_json;

Json capabilities_object(const catalog::ModelCapabilities& c) {
    Json j;
    j["multilingual"] = c.multilingual;
    j["accepts_language_hint"] = c.accepts_language_hint;
    j["lang_detect"] = c.lang_detect;
    j["streaming"] = c.streaming;
    j["translate"] = c.translate;
    j["timestamps"] = c.timestamps;
    return j;
}

// Writes one key, "probed" with the codes or "claimed" with a count, so a reader tells the two
// cases apart by which key is present. std::get throws if the variant ever holds a third
// alternative.
Json coverage_object(const catalog::LanguageCoverage& coverage) {
    Json j;
    if (const auto* probed = std::get_if<catalog::LanguageCoverage::Probed>(&coverage.value)) {
        j["probed"] = probed->codes;
    } else {
        j["claimed"] = std::get<catalog::LanguageCoverage::Claimed>(coverage.value).count;
    }
    return j;
}

Json badge(std::string_view kind) {
    Json j;
    j["kind"] = kind;
    return j;
}

// The id is marked before the thread starts, so two list calls running at once cannot both launch
// a probe. A failed start leaves the mark in place, and later lists in this run do not try again.
void start_probe(const ModelHost& host, const std::string& id) {
    if (!host.probes || !host.probes->mark(id)) return;
    // The lambda owns copies of the host and the id because the detached thread can outlive this
    // call.
    auto started = spawn_named_thread("kelo-model-probe-" + id, [host, id] { probe_thread_body(host, id); });
    if (!started) {
        log::warn(kTarget, "could not start the capability probe for model '{}': {}", id,
                  started.error().message());
        return;
    }
    host.probes->count_launch();
    started->detach();
}

}  // namespace

bool ModelProbes::mark(std::string_view id) {
    std::lock_guard lock(mutex_);
    // Looking up and inserting happen under one lock, so of several simultaneous callers exactly
    // one gets true.
    return ids_.emplace(id).second;
}

bool ModelProbes::contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
}

std::size_t ModelProbes::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

void ModelProbes::count_launch() {
    std::lock_guard lock(mutex_);
    ++launches_;
}

std::optional<int> featured_rank(std::string_view id) {
    static constexpr std::string_view kFeatured[] = {"whisper-large-v3-turbo-q5_k_m", "parakeet-tdt-0.6b-v3",
                                                     "whisper-small-q5_k_m", "moonshine-base"};
    for (int i = 0; i < int(std::size(kFeatured)); ++i) {
        // Ranks count from 0: "parakeet-tdt-0.6b-v3" gives 1, and the first name gives 0. Callers
        // must therefore test whether a rank is present, not whether it is nonzero.
        if (kFeatured[i] == id) return i;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> disk_bytes(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::uint64_t total = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        struct stat st;
        // Links and subfolders add nothing, and an entry that disappears before lstat is skipped.
        // Files of 100 and 50 bytes beside a link to a large file total 150.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += std::uint64_t(st.st_size);
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop before its
    // own check runs. This check keeps a partial total from being returned as the full size.
    if (ec) return std::nullopt;
    return total;
}

std::optional<std::string> preselected_model(const ModelHost& host) {
    const std::string chosen = active_model(host);
    const auto& models = host.models();
    std::optional<std::string> installed, found, recommended;
    for (const catalog::CatalogEntry& entry : models) {
        if (is_model_installed(host, entry.id)) {
            // The chosen model may come after other installed ones, so the loop goes on after
            // recording the first. With A and B installed and B chosen, A is recorded and then B
            // is returned.
            if (entry.id == chosen) return chosen;
            if (!installed) installed = entry.id;
        } else if (!found && host.found_in && host.found_in(entry.id)) {
            found = entry.id;
        }
        if (entry.recommended && can_download(entry)) recommended = entry.id;
    }
    if (installed) return installed;
    if (found) return found;
    return recommended;
}

std::string list_models(const ModelHost& host) {
    const std::string active = active_model(host);
    const auto& models = host.models();
    Json list = Json::array();
    for (const catalog::CatalogEntry& entry : models) {
        const bool installed = is_model_installed(host, entry.id);
        const auto probed = read_capabilities(host, entry.id);
        // This answer is still built without a probe result; only a later call can read what the
        // probe stored.
        if (!probed && installed) start_probe(host, entry.id);
        const auto effective = catalog::effective_capabilities(entry, probed);

        std::optional<std::string> found_in;
        // The found copy is looked up only for models that are not installed, so "found_in" is
        // null for an installed one even if another copy exists.
        if (!installed && host.found_in) found_in = host.found_in(entry.id);
        std::optional<std::uint64_t> bytes;
        std::optional<std::string> file;
        // Without a model folder path, both "disk_bytes" and "model_file" are null. With one, the
        // file path is given even when no file is there yet.
        if (auto dir = model_dir(host, entry.id)) {
            bytes = disk_bytes(*dir);
            file = (*dir / "model.bin").string();
        }
        const bool is_active = entry.id == active;
        const auto rank = featured_rank(entry.id);

        Json badges = Json::array();
        if (entry.recommended) badges.push_back(badge("recommended"));
        if (installed) {
            // "in_use" needs the file as well as the choice: an active model that is not installed
            // has "active" true but gets neither of these badges.
            badges.push_back(badge(is_active ? "in_use" : "installed"));
        } else if (found_in) {
            Json found = badge("found");
            found["place"] = *found_in;
            badges.push_back(std::move(found));
        }

        Json j;
        j["id"] = entry.id;
        j["display_name"] = entry.display_name;
        j["engine"] = "wordloom";
        j["family"] = catalog::family_name(entry.family);
        j["capabilities"] = capabilities_object(effective.capabilities);
        j["language_count"] = entry.language_count;
        j["size_bytes"] = entry.size_bytes;
        j["sha256"] = entry.sha256;
        j["recommended"] = entry.recommended;
        j["installed"] = installed;
        j["language_coverage"] = coverage_object(effective.coverage);
        j["disk_bytes"] = bytes ? Json(*bytes) : Json(nullptr);
        j["active"] = is_active;
        j["downloading"] = host.downloads && host.downloads->contains(entry.id);
        j["found_in"] = found_in ? Json(*found_in) : Json(nullptr);
        // Whether a download can bring the model, and where its file goes
        // when the user puts it there by hand.
        j["downloadable"] = can_download(entry);
        j["model_file"] = file ? Json(*file) : Json(nullptr);
        j["badges"] = std::move(badges);
        j["shown_first"] = installed || found_in.has_value() || rank.has_value();
        j["featured_rank"] = rank ? Json(*rank) : Json(nullptr);
        list.push_back(std::move(j));
    }
    // The path and place strings may hold bytes that are not valid UTF-8. The replace handler
    // substitutes them, where the default handler would throw and lose the whole list.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelo::models
