// Which application a stream of the sound server belongs to, and the list of
// this computer's applications with the ones that use audio now.
//
// A playing stream (a sink-input) is the unit a per-application tap records,
// so it stands where a process would: its app id is what it says
// (application.id, else its sandbox's id), else the desktop entry that
// starts its program, else the entry named as it names itself, else the name
// of its program. An application id then claims the streams whose app id it
// matches (bundle_id_matches).
//
// Threads: everything runs on the caller's thread; the installed-app cache is
// guarded by its own mutex, held for a scan and never during a server query.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/util/clock.h"
#include "platform/app_catalog.h"
#include "platform/sound_server.h"
#include "system-audio/error.h"

namespace kelo::system_audio {

namespace server {

enum class ObjectKind { playback_streams, capture_streams };

// The indices of the server's playing or recording streams, in its order.
SystemAudioResult<std::vector<std::uint32_t>> get_object_list(platform::SoundServer& sound, ObjectKind kind);

}  // namespace server

namespace clients {

using platform::DesktopApp;

// Whether a stream whose app id is `bundle_id` belongs to the application
// `app_id`: equal ids; an id that extends the application's after a dot;
// for application ids of 8 bytes or more, both in "us.zoom." or both (19
// bytes or more) in "com.microsoft.teams". Byte-wise, case-sensitive.
bool bundle_id_matches(std::string_view app_id, std::string_view bundle_id);

// The app id of a stream's client (see the file comment); none when it says
// nothing that names it.
std::optional<std::string> process_bundle_id(const platform::AudioClientProps& client,
                                             std::span<const DesktopApp> apps);

// The indices of the playing streams that belong to `app_id`, ascending.
// Fails with "could not list audio processes: <error>".
Expected<std::vector<std::uint32_t>, CoreError> process_objects_for(platform::SoundServer& sound,
                                                                    std::span<const DesktopApp> apps,
                                                                    std::string_view app_id);

// The desktop's application list, scanned at most once a minute for the
// picker and kept without a limit for the once-a-second sample. One per
// application, shared by the probe and the system-audio sources.
class InstalledAppCache {
public:
    InstalledAppCache(std::shared_ptr<platform::AppCatalog> catalog, std::shared_ptr<Clock> clock);
    // The list, scanned again when the last scan is 60 s old or older.
    std::vector<DesktopApp> fresh();
    // The list of the last scan, whatever its age; scans only when there is none.
    std::vector<DesktopApp> any();

private:
    std::vector<DesktopApp> scan();  // mu_ held

    std::shared_ptr<platform::AppCatalog> catalog_;
    std::shared_ptr<Clock> clock_;
    std::mutex mu_;
    std::optional<Clock::TimePoint> taken_at_;
    std::vector<DesktopApp> apps_;
};

// The catalog's entries with an id, each id once (the first wins), named
// (the id when the entry has no name) and sorted stably by lower-cased name.
std::vector<DesktopApp> installed_apps(platform::AppCatalog& catalog);

// One row of the application list.
struct AppEntry {
    std::string id;
    std::string name;
    bool using_audio = false;
    bool operator==(const AppEntry&) const = default;
};

struct AudioFlags {
    bool input = false;   // records: an uncorked recording stream on a source that is not a monitor
    bool output = false;  // plays: an uncorked playing stream, neither muted nor at zero volume
    bool operator==(const AudioFlags&) const = default;
};

// Who uses audio now, keyed by application: the first preferred id a stream
// belongs to, else the first installed app, else the stream's own app id.
// Fails with "could not list audio processes: <error>".
Expected<std::map<std::string, AudioFlags>, CoreError> audio_process_activity(
    platform::SoundServer& sound, std::span<const std::string> preferred, std::span<const DesktopApp> apps);

// Whether `id` names kelo itself: its desktop entry or its program.
bool is_own_app(std::string_view id);

// The installed applications, marked when they use audio, then every other
// client that uses audio (named as it names itself, else by its id); kelo
// itself is not among them. Never fails: without a server nothing is marked.
std::vector<AppEntry> list_applications(platform::SoundServer& sound, InstalledAppCache& cache);

}  // namespace clients
}  // namespace kelo::system_audio
