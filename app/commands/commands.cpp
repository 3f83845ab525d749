// The handlers of the commands answered inside the dispatcher, and the one
// place that says which commands wait for parts not built yet.
#include "app/commands/commands.h"

#include <fstream>
#include <iterator>

#include "app/bulk/bulk.h"
#include "app/captures/captures.h"
#include "app/detection/detection.h"
#include "app/dictation/dictation.h"
#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "app/setup/setup.h"
#include "app/shell/core_failure.h"
#include "app/shell/state_ports.h"
#include "app/socket/socket.h"
#include "app/updater/updater.h"
#include "audio/capture/input_devices.h"
#include "core/dsp/audio_chain.h"
#include "core/json/json.h"
#include "core/text/chains.h"
#include "core/util/base64.h"
#include "core/util/paths.h"
#include "core/util/version.h"
#include "vault/paths.h"
#include "vault/vault.h"
#include "vault/wav.h"

namespace kelo::commands {
namespace {

// The profile the settings make active: the one named, else the first.
const Profile* active_profile(const Settings& s) {
    // The result points into `s`, so the caller must keep those settings alive while using it. An
    // active id that matches no profile falls back to the first one, and null comes back only when
    // there are no profiles.
    for (const Profile& p : s.profiles)
        if (p.id == s.active_profile_id) return &p;
    return s.profiles.empty() ? nullptr : &s.profiles.front();
}

std::shared_ptr<InlineServices> services(const Invocation& inv) {
    return inv.app->try_state<InlineServices>();
}

// A command whose work belongs to a part that registers `member` of the
// inline services.
template <class F>
Reply with_service(const Invocation& inv, F InlineServices::*member, std::string_view owner,
                   const std::function<Reply(const F&)>& use) {
    // The local shared pointer keeps the services alive while `use` runs. A missing state and an
    // unset member get the same answer, which names the command and the owner it waits for.
    auto s = services(inv);
    if (!s || !((*s).*member))
        return fail(ErrorKind::unsupported, "kelo cannot run " + std::string(inv.row.name) + " yet: " +
                                                std::string(owner) + " is not part of this build.");
    return use((*s).*member);
}

Reply get_recording_audio(Invocation& inv) {
    // The vault argument was already looked up by read_params, which fails the call when the state
    // is missing, so the slot is used here without a check.
    auto slot = inv.args.state<VaultAccess>("vault");
    KELO_TRY_ASSIGN(auto library, slot->require_vault());
    const std::string& id = inv.args.get<std::string>("id");
    auto entry = library->get_recording(id);
    if (!entry) return fail(from_core(entry.error()));
    if (!*entry) return fail(ErrorKind::not_found, "That recording no longer exists.");
    const vault::Recording& rec = (*entry)->recording;
    // A stored path that library_path will not resolve and a file that is not there get the same
    // answer. The error_code overload keeps a failed lookup from throwing; it counts as a missing
    // file.
    const auto path = vault::library_path(library->root(), rec.audio_filepath);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec))
        return fail(ErrorKind::not_found,
                    "The audio for this recording is gone. Its transcript is what is left.");
    std::ifstream in(*path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened yields an empty vector, so this must come before decoding,
    // or an unreadable file would be reported as a bad recording.
    if (in.bad() || !in.is_open())
        return fail(ErrorKind::io, "read recording audio: could not read " + path->string());
    // The samples serve only for the waveform: the answer carries the file's own bytes, not a
    // re-encoded copy, and takes its duration from the recording's row. A file that does not
    // decode fails the whole call, even though its bytes were read.
    auto samples = vault::decode_wav(bytes);
    if (!samples) return fail(from_core(samples.error()));
    nlohmann::ordered_json out;
    out["wav_base64"] = base64_encode(bytes);
    nlohmann::ordered_json peaks = nlohmann::ordered_json::array();
    for (float p : dsp::waveform_peaks(*samples)) peaks.push_back(json::float_for_writing(p));
    out["peaks"] = std::move(peaks);
    out["duration_ms"] = rec.duration_ms;
    return json::dump_compact(out);
}

std::shared_ptr<models::ModelHost> model_host(const Invocation& inv) {
    return inv.app->try_state<models::ModelHost>();
}

// A registered probe wins over the desktop one. The fallback is made afresh for each call, which
// loses nothing because the grant flags live outside the probe.
std::shared_ptr<access::AccessProbe> access_probe(const Invocation& inv) {
    if (auto probe = inv.app->try_state<access::AccessProbe>()) return probe;
    return std::make_shared<access::DesktopAccessProbe>();
}

// These handlers capture nothing and take what they need from the Invocation. States read through
// inv.args were found before the handler runs; those read through try_state may be absent, so each
// such use needs its own answer for that case.
void route_inline(Dispatcher& d) {
    d.route("accessibility_status", [](Invocation& inv) -> Reply {
        return json_text(access::accessibility_state(*access_probe(inv)));
    });
    d.route("request_accessibility", [](Invocation& inv) -> Reply {
        auto probe = access_probe(inv);
        // Raised before the state is read below, because accessibility_state settles the flags: a
        // grant that is already there can then clear it within this same call.
        access::grant_pending().store(true, std::memory_order_release);
        (void)probe->prompt_for_trust();
        return json_text(access::accessibility_state(*probe));
    });
    d.route("open_accessibility", [](Invocation& inv) -> Reply {
        // Here the flag is raised only after the settings opened. A failure leaves it as it was,
        // since the user was not sent anywhere.
        if (auto opened = access_probe(inv)->open_settings(); !opened)
            return fail(opened.error().within("could not launch the desktop's settings"));
        access::grant_pending().store(true, std::memory_order_release);
        return null_reply();
    });
    d.route("app_info", [](Invocation&) -> Reply { return app_info_json(); });
    d.route("desktop_session", [](Invocation& inv) -> Reply {
        auto state = inv.app->try_state<startup::DesktopSessionState>();
        // Without a registered session a default one is described, so the call still answers with
        // all its keys.
        return desktop_session_json(state ? state->get() : startup::DesktopSession{});
    });
    d.route("open_shortcut_dialog", [](Invocation& inv) -> Reply {
        auto state = inv.app->try_state<startup::DesktopSessionState>();
        auto opened = state
                          ? state->open_shortcut_dialog()
                          : Result<void>(fail(ErrorKind::unsupported,
                                              "this desktop has no dialog of its own for kelo's shortcuts"));
        if (!opened) return fail(opened.error().within("could not open the desktop's shortcut dialog"));
        return null_reply();
    });
    d.route("get_settings", [](Invocation& inv) -> Reply {
        return settings::get_settings_reply(*inv.args.state<SettingsState>("state"));
    });
    d.route("resolve_stash_hotkeys", [](Invocation& inv) -> Reply {
        return settings::stash_hotkeys_json(inv.args.get<Settings>("settings"));
    });
    d.route("default_profile_template", [](Invocation& inv) -> Reply {
        // The snapshot is a named local because active_profile returns a pointer into it. With no
        // profiles at all, the model of the settings themselves is used.
        const Settings s = inv.args.state<SettingsState>("state")->snapshot();
        const Profile* active = active_profile(s);
        return profile_template_json(active ? active->model : s.model);
    });
    d.route("preview_text_stages", [](Invocation& inv) -> Reply {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // Each stage runs alone as a chain of one, over its own sample, so one item's output never
        // feeds the next. The answers keep the order of the items.
        for (const TextStagePreview& item : inv.args.get<std::vector<TextStagePreview>>("items"))
            out.push_back(chains::apply_text_chain(item.sample, std::span(&item.stage, 1)));
        return json::dump_compact(out);
    });
    d.route("builtin_capture_profiles", [](Invocation&) -> Reply {
        std::string out;
        CaptureProfile::write_json(CaptureProfile::builtins(), out);
        return out;
    });
    d.route("preview_retention", [](Invocation& inv) -> Reply {
        auto preview = retention::preview_retention(*inv.args.state<SettingsState>("state"),
                                                    *inv.args.state<VaultAccess>("vault"),
                                                    inv.args.get<RetentionPolicy>("policy"));
        if (!preview) return fail(preview.error());
        return retention::preview_json(*preview);
    });
    d.route("get_recording_audio", get_recording_audio);
    d.route("preselected_model", [](Invocation& inv) -> Reply {
        auto host = model_host(inv);
        // A missing model host is answered as null, the same as having no preselected model.
        // list_models below differs: there, a missing host is an error.
        if (!host) return "null";
        const auto id = models::preselected_model(*host);
        return id ? json_text(*id) : std::string("null");
    });
    d.route("list_models", [](Invocation& inv) -> Reply {
        auto host = model_host(inv);
        if (!host) return fail(ErrorKind::unsupported, unbuilt_answer(inv.row));
        return models::list_models(*host);
    });
    d.route("open_settings", [](Invocation& inv) -> Reply {
        using Nav = std::function<void(std::string_view, std::optional<std::string>)>;
        // The template argument is spelled out because the lambda cannot be deduced as a
        // std::function. Capturing by reference is sound since with_service calls it before
        // returning.
        return with_service<Nav>(inv, &InlineServices::navigate_main, "the window shell",
                                 [&](const Nav& nav) {
                                     nav("settings", inv.args.get<std::optional<std::string>>("section"));
                                     return null_reply();
                                 });
    });
    d.route("stop_dictation", [](Invocation& inv) -> Reply {
        using Stop = std::function<void()>;
        return with_service<Stop>(inv, &InlineServices::stop_dictation, "the dictation pipeline",
                                  [](const Stop& stop) {
                                      stop();
                                      return null_reply();
                                  });
    });
    d.route("list_microphones", [](Invocation& inv) -> Reply {
        // Created as an array so that a system without devices, or without a device layer, answers
        // [] and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        if (auto devices = inv.app->try_state<platform::AudioDeviceLayer>())
            for (const std::string& name : audio::list_input_devices(*devices)) out.push_back(name);
        return json::dump_compact(out);
    });
}

}  // namespace

std::string desktop_session_json(const startup::DesktopSession& session) {
    // The braces become a JSON object because each entry is a pair that starts with a string; an
    // entry of another shape would turn the whole value into an array.
    nlohmann::json out = {
        {"kind", startup::session_name(session.kind)},
        {"keystrokes", startup::layer_name(session.keystrokes)},
        {"clipboard", startup::layer_name(session.clipboard)},
        {"shortcuts", startup::layer_name(session.shortcuts)},
        {"notices", session.notices},
        {"shortcut_dialog", session.shortcut_dialog},
    };
    // Started as an object so that a session without triggers gives {} and not null.
    nlohmann::json triggers = nlohmann::json::object();
    for (const auto& [chord, keys] : session.shortcut_triggers) triggers[chord] = keys;
    out["shortcut_triggers"] = std::move(triggers);
    auto folder = paths::app_data_dir();
    // The hint is built around the socket's path, which lies in the application's data folder;
    // when that folder cannot be found the key stays, with null as its value.
    out["shortcut_command"] =
        folder ? nlohmann::json(startup::shortcut_command_hint(socket::socket_path(*folder).string()))
               : nlohmann::json(nullptr);
    return json::dump_compact(out);
}

std::string app_info_json() {
    // The text is joined by hand without escaping, so kVersion must hold no quotes, backslashes or
    // control characters.
    return std::string(R"({"name":"kelo","version":")") + kVersion + R"(","state":"idle"})";
}

std::string profile_template_json(const std::string& model) {
    Profile p;
    p.id = "";
    p.name = "";
    p.model = model;
    p.prompt = std::nullopt;
    p.hotkey = std::nullopt;
    // Both chains are emptied first, so the template's stages come only from with_complete_chains
    // and not from whatever a fresh Profile starts with.
    p.audio_chain.clear();
    p.text_chain.clear();
    return json::dump_compact(settings_json::to_json(p.with_complete_chains()));
}

// Runs the routing functions one after another on the same dispatcher. Routing a name again
// replaces its handler, so if two of them routed the same command, the later call here would win.
void install_commands(Dispatcher& dispatcher) {
    route_inline(dispatcher);
    route_settings_commands(dispatcher);
    updater::route_update_commands(dispatcher);
    models::route_model_commands(dispatcher);
    library::route_library_commands(dispatcher);
    jobs::route_job_commands(dispatcher);
    dictation::route_dictation_commands(dispatcher);
    setup::route_setup_commands(dispatcher);
    captures::route_capture_commands(dispatcher);
    bulk::route_bulk_commands(dispatcher);
    detection::route_detection_commands(dispatcher);
    // Every other command waits for its owner: the dispatcher answers naming
    // the owner until the owner routes it here.
}

}  // namespace kelo::commands
