/*
 * Works out which applications are playing or recording by turning the sound server's streams into
 * application ids. Each stream's client properties are resolved to an id with the help of the
 * installed desktop apps, and the streams are then grouped under a caller's preferred id, an
 * installed app's id or their own id. The list of applications joins that grouping with the
 * catalog, which a cache behind a mutex keeps between calls. Failures of the sound server come
 * back as errors, except in the application list, which then shows the installed apps as inactive.
 */
#include "system-audio/clients.h"

#include <algorithm>
#include <chrono>

#include "core/util/paths.h"

namespace kelo::system_audio {

namespace server {

// Applies no filter, so paused and muted streams are included, unlike in the activity query below.
SystemAudioResult<std::vector<std::uint32_t>> get_object_list(platform::SoundServer& sound, ObjectKind kind) {
    std::vector<std::uint32_t> ids;
    if (kind == ObjectKind::playback_streams) {
        auto streams = sound.playback_streams();
        if (!streams) return std::unexpected(SystemAudioError::core_audio(streams.error()));
        for (auto& s : *streams) ids.push_back(s.index);
    } else {
        auto streams = sound.capture_streams();
        if (!streams) return std::unexpected(SystemAudioError::core_audio(streams.error()));
        for (auto& s : *streams) ids.push_back(s.index);
    }
    return ids;
}

}  // namespace server

namespace clients {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A path ending in a slash gives an empty name, which process_bundle_id treats as no binary. The
// result points into `path`, so it must not outlive it.
std::string_view basename(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

CoreError list_failed(const SystemAudioError& e) {
    return CoreError::audio("could not list audio processes: " + e.display());
}

// Bytes outside A to Z pass through unchanged, so UTF-8 names stay intact but their accented
// letters are not folded.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Activity {
    AudioFlags flags;
    std::string name;  // what the first stream of the key calls itself
};

// The activity query; `names` also keeps each key's self-given name.
Expected<std::map<std::string, Activity>, CoreError> activity(platform::SoundServer& sound,
                                                              std::span<const std::string> preferred,
                                                              std::span<const DesktopApp> apps) {
    // Both lists are fetched before anything is counted, so a failure of either fails the whole
    // query instead of giving half a picture.
    auto playing = sound.playback_streams();
    if (!playing) return std::unexpected(list_failed(SystemAudioError::core_audio(playing.error())));
    auto recording = sound.capture_streams();
    if (!recording) return std::unexpected(list_failed(SystemAudioError::core_audio(recording.error())));

    std::map<std::string, Activity> map;
    auto note = [&](const platform::AudioClientProps& client, AudioFlags flags) {
        auto own = process_bundle_id(client, apps);
        // A client that gives no usable identity is left out of the map.
        if (!own) return;
        std::string key = *own;
        auto first_of = [&](auto&& ids) -> std::optional<std::string> {
            for (auto& id : ids)
                if (bundle_id_matches(id, *own)) return std::string(id);
            return std::nullopt;
        };
        // Preferred ids win over installed ones, and within each list the first match wins, so the
        // order of both matters. With "org.foo.App" installed, a stream of "org.foo.App.helper" is
        // filed under "org.foo.App"; with no match it keeps its own id.
        if (auto p = first_of(preferred)) {
            key = *p;
        } else {
            for (auto& app : apps)
                if (bundle_id_matches(app.id, *own)) {
                    key = app.id;
                    break;
                }
        }
        auto& entry = map[key];
        // Flags accumulate, so an app with one playing and one recording stream ends up with both
        // set.
        entry.flags.input = entry.flags.input || flags.input;
        entry.flags.output = entry.flags.output || flags.output;
        // Playback streams are noted first, so a name found there wins over one from a capture
        // stream.
        if (entry.name.empty()) entry.name = platform::trim_app_name(client.app_name);
    };
    // A stream that is paused, muted or at zero volume does not make its app active.
    for (auto& p : *playing)
        if (!p.corked && !p.muted && !p.volume_zero) note(p.client, {false, true});
    for (auto& c : *recording)
        if (!c.corked && !c.from_monitor) note(c.client, {true, false});
    return map;
}

}  // namespace

// Not symmetric: `app_id` is the shorter, general side. "org.foo.App" matches "org.foo.App.helper"
// but not "org.foo.Apple", because a dot must follow the prefix.
bool bundle_id_matches(std::string_view app_id, std::string_view bundle_id) {
    if (app_id.empty()) return false;
    if (app_id == bundle_id) return true;
    if (bundle_id.size() > app_id.size() && starts_with(bundle_id, app_id) && bundle_id[app_id.size()] == '.')
        return true;
    // "us.zoom." is 8 characters and the Teams prefix is longer, so a shorter id can match neither
    // family below. Within a family any two ids match, whichever is longer.
    if (app_id.size() < 8) return false;
    if (starts_with(app_id, "us.zoom.") && starts_with(bundle_id, "us.zoom.")) return true;
    constexpr std::string_view teams = "com.microsoft.teams";
    return starts_with(app_id, teams) && starts_with(bundle_id, teams);
}

// Goes from the most to the least reliable identity: the ids the client states, then its binary,
// then its name. A name counts only if an installed app bears it; otherwise the binary's file name
// serves as the id.
std::optional<std::string> process_bundle_id(const platform::AudioClientProps& client,
                                             std::span<const DesktopApp> apps) {
    if (!client.app_id.empty()) return client.app_id;
    if (!client.flatpak_id.empty()) return client.flatpak_id;
    const std::string_view binary = basename(client.process_binary);
    if (!binary.empty())
        for (auto& app : apps)
            if (!app.executable.empty() && basename(app.executable) == binary) return app.id;
    const std::string name = platform::trim_app_name(client.app_name);
    if (!name.empty())
        for (auto& app : apps)
            if (app.name == name) return app.id;
    if (!binary.empty()) return std::string(binary);
    return std::nullopt;
}

// Covers playback streams, paused and muted ones too. No match gives an empty list, not an error;
// sorting makes results comparable whatever order the server reports.
Expected<std::vector<std::uint32_t>, CoreError> process_objects_for(platform::SoundServer& sound,
                                                                    std::span<const DesktopApp> apps,
                                                                    std::string_view app_id) {
    auto streams = sound.playback_streams();
    if (!streams) return std::unexpected(list_failed(SystemAudioError::core_audio(streams.error())));
    std::vector<std::uint32_t> ids;
    for (auto& s : *streams) {
        auto own = process_bundle_id(s.client, apps);
        if (own && bundle_id_matches(app_id, *own)) ids.push_back(s.index);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<DesktopApp> installed_apps(platform::AppCatalog& catalog) {
    std::vector<DesktopApp> apps;
    for (auto& app : catalog.installed()) {
        if (app.id.empty()) continue;
        // The first entry with an id wins; later duplicates are dropped.
        if (std::any_of(apps.begin(), apps.end(), [&](const DesktopApp& a) { return a.id == app.id; }))
            continue;
        app.name = platform::trim_app_name(app.name);
        if (app.name.empty()) app.name = app.id;
        apps.push_back(std::move(app));
    }
    // Names that differ only in ASCII case compare equal and keep the catalog's order.
    std::stable_sort(apps.begin(), apps.end(), [](const DesktopApp& a, const DesktopApp& b) {
        return lower_ascii(a.name) < lower_ascii(b.name);
    });
    return apps;
}

InstalledAppCache::InstalledAppCache(std::shared_ptr<platform::AppCatalog> catalog,
                                     std::shared_ptr<Clock> clock)
    : catalog_(std::move(catalog)), clock_(std::move(clock)) {}

// The caller must hold `mu_`. Without a catalog the empty list is stamped too, so it is cached
// like any other result.
std::vector<DesktopApp> InstalledAppCache::scan() {
    apps_ = catalog_ ? installed_apps(*catalog_) : std::vector<DesktopApp>{};
    taken_at_ = clock_->now();
    return apps_;
}

std::vector<DesktopApp> InstalledAppCache::fresh() {
    std::lock_guard lock(mu_);
    if (taken_at_) {
        // The age is cut to whole seconds: 59.9 s counts as 59 and reuses the list, 60 s scans
        // again. The lock is held during the scan, so concurrent callers wait for it and share its
        // result.
        const auto now = clock_->now();
        // A scan stamped later than now counts as fresh.
        if (*taken_at_ > now ||
            std::chrono::duration_cast<std::chrono::seconds>(now - *taken_at_).count() < 60)
            return apps_;
    }
    return scan();
}

// Accepts a list of any age and scans only if there has been no scan yet.
std::vector<DesktopApp> InstalledAppCache::any() {
    std::lock_guard lock(mu_);
    if (taken_at_) return apps_;
    return scan();
}

Expected<std::map<std::string, AudioFlags>, CoreError> audio_process_activity(
    platform::SoundServer& sound, std::span<const std::string> preferred, std::span<const DesktopApp> apps) {
    auto found = activity(sound, preferred, apps);
    if (!found) return std::unexpected(found.error());
    std::map<std::string, AudioFlags> map;
    for (auto& [key, a] : *found) map[key] = a.flags;
    return map;
}

// The bare name is what process_bundle_id falls back to for a binary called "kelo" that matches no
// installed app.
bool is_own_app(std::string_view id) {
    return id == "kelo" || bundle_id_matches(paths::kBundleId, id);
}

std::vector<AppEntry> list_applications(platform::SoundServer& sound, InstalledAppCache& cache) {
    const auto apps = cache.fresh();
    auto found = activity(sound, {}, apps);
    // A failed query becomes an empty map, so the installed apps are still listed, each marked
    // inactive.
    std::map<std::string, Activity> map = found ? std::move(*found) : std::map<std::string, Activity>{};
    std::vector<AppEntry> out;
    // kelo records no capture of itself: its own entry and streams are left out.
    for (auto& app : apps)
        if (!is_own_app(app.id)) out.push_back({app.id, app.name, map.contains(app.id)});
    for (auto& [key, a] : map) {
        if (is_own_app(key)) continue;
        // Keys of installed apps were listed above. What remains are programs unknown to the
        // catalog, appended in key order and labelled with their own name, or the key if they gave
        // none.
        if (std::any_of(apps.begin(), apps.end(), [&](const DesktopApp& app) { return app.id == key; }))
            continue;
        out.push_back({key, a.name.empty() ? key : a.name, true});
    }
    return out;
}

}  // namespace clients
}  // namespace kelo::system_audio
