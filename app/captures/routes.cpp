// Routing the capture commands: arguments out of the call, the handler's
// answer back.
#include "app/captures/routes.h"

#include <nlohmann/json.hpp>

#include "app/captures/audio_window.h"
#include "app/captures/capture_state.h"
#include "app/captures/control_commands.h"
#include "app/captures/detail.h"
#include "app/captures/exports.h"
#include "app/captures/offers.h"
#include "app/captures/profiles.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "app/captures/transcript_commands.h"
#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "app/settings/settings.h"
#include "platform/file_chooser.h"

namespace kelo::captures {
namespace {

using commands::access;
using commands::Invocation;
using commands::Reply;
using commands::text;

// Hands out a reference and not a copy, so the result must not be kept beyond the invocation's
// arguments.
const std::optional<std::string>& optional_text(const Invocation& inv, std::string_view key) {
    return inv.args.get<std::optional<std::string>>(key);
}

// The desktop's file chooser, where the window shell registered one.
platform::FileChooser* chooser(const Invocation& inv) {
    // The handle is dropped on return, so the raw pointer is good only while the application keeps
    // the chooser registered. It is null where none was.
    return inv.app->try_state<platform::FileChooser>().get();
}

// May be null; the profile lookups and the offers take that as having no profiles.
const SettingsState* settings_of(const Invocation& inv) {
    return inv.app->try_state<SettingsState>().get();
}

// What the capture views name tracks from: the registered settings and job services.
TrackNaming naming(const Invocation& inv) {
    return {settings_of(inv), jobs::job_services(inv.app)};
}

// How the capture view reads a track back: as the controller does, else in
// one streaming pass.
MeasureTrack measure(const Invocation& inv) {
    // The function is copied out while `controller` is held, so the result does not depend on the
    // handle afterwards.
    const auto controller = try_capture_state(inv.app);
    return controller ? controller->measure : MeasureTrack(scan_measure);
}

}  // namespace

// The handlers capture nothing and look up what they need on each call. Registering them therefore
// needs no controller, settings or library to exist yet, and one that is registered later is found
// by the next call.
void route_capture_commands(commands::Routes& d) {
    d.route("capture_capabilities", [](Invocation& inv) -> Reply {
        // Both pointers may be null, when the controller or the audio device layer is not
        // registered; the handles live until the call returns.
        return capture_capabilities(try_capture_state(inv.app).get(),
                                    inv.app->try_state<platform::AudioDeviceLayer>().get());
    });
    d.route("archive_qualities", [](Invocation&) -> Reply { return archive_qualities_json(); });
    d.route("capture_status", [](Invocation& inv) -> Reply {
        CaptureStatus status;
        // Without a snapshot the default status goes back, so asking while nothing records gets an
        // answer and not an error.
        if (auto snapshot = inv.args.state<CaptureState>("captures")->status()) {
            status.id = snapshot->id;
            status.elapsed_ms = snapshot->elapsed_ms;
        }
        return status.json();
    });
    d.route("capture_offers", [](Invocation& inv) -> Reply {
        return compute_capture_offers(settings_of(inv), try_capture_state(inv.app).get()).json();
    });
    d.route("start_capture", [](Invocation& inv) -> Reply {
        const auto& id = optional_text(inv, "profileId");
        // The default profile is used only when no id was sent. An id that matches nothing is not
        // replaced by the default, since that would record with other sources than the page asked
        // for; it ends in kProfileGone below.
        const auto profile =
            id ? find_capture_profile(settings_of(inv), id) : default_capture_profile(settings_of(inv));
        if (!profile) return fail(ErrorKind::not_found, std::string(id ? kProfileGone : kNoProfile));
        // Started by hand and with no detected app: the system output is not narrowed to one
        // application, and the profile is remembered as the last one used.
        auto started = begin_capture(inv.app, true, std::nullopt, *profile);
        if (!started) return fail(started.error());
        return started->json();
    });
    d.route("stop_capture", [](Invocation& inv) -> Reply {
        auto stopped = end_capture(inv.app);
        if (!stopped) return fail(stopped.error());
        // The value has no json() of its own here, unlike the status from begin_capture, so it is
        // turned into JSON text on the spot.
        return nlohmann::json(*stopped).dump();
    });
    d.route("get_capture", [](Invocation& inv) -> Reply {
        return get_capture(naming(inv), measure(inv), access(inv), text(inv, "id"));
    });
    d.route("get_capture_audio", [](Invocation& inv) -> Reply {
        // The track id may be absent and is passed on as such; the start is an unsigned count of
        // milliseconds and is not optional.
        return get_capture_audio(access(inv), text(inv, "id"), optional_text(inv, "trackId"),
                                 inv.args.get<std::uint32_t>("startMs"));
    });
    d.route("export_capture_audio", [](Invocation& inv) -> Reply {
        // The chooser may be null here, as in the segments export below.
        return export_capture_audio(access(inv), chooser(inv), text(inv, "id"), text(inv, "name"));
    });
    d.route("export_capture_segments", [](Invocation& inv) -> Reply {
        return export_capture_segments(naming(inv), access(inv), chooser(inv), text(inv, "id"),
                                       text(inv, "name"));
    });
    d.route("transcribe_capture", [](Invocation& inv) -> Reply {
        // The profile is optional here, while reclean_capture below takes its profile id as
        // required text.
        return transcribe_capture(inv.app, access(inv), text(inv, "id"), optional_text(inv, "profileId"));
    });
    d.route("copy_capture_transcript", [](Invocation& inv) -> Reply {
        // The clipboard's handle is a temporary that lasts until the call returns, which keeps the
        // pointer good for that long.
        return copy_capture_transcript(naming(inv), access(inv),
                                       inv.app->try_state<recorder::Clipboard>().get(), text(inv, "id"));
    });
    d.route("reclean_capture", [](Invocation& inv) -> Reply {
        // The time is read here and passed in, so the handler works with a single instant.
        return reclean_capture(access(inv), *inv.args.state<SettingsState>("settings"), text(inv, "id"),
                               text(inv, "profileId"), library::now_ms());
    });
    d.route("set_capture_title", [](Invocation& inv) -> Reply {
        // An absent title is passed on as none and not as an empty string, so the handler can tell
        // the two apart.
        return set_capture_title(access(inv), text(inv, "id"), optional_text(inv, "title"));
    });
    d.route("delete_capture_audio",
            [](Invocation& inv) -> Reply { return delete_capture_audio(access(inv), text(inv, "id")); });
}

}  // namespace kelo::captures
