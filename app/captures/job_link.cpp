// The jobs' CaptureLink over CaptureState, the profile lookups and the library.
#include "app/captures/job_link.h"

#include "app/captures/capture_state.h"
#include "app/captures/profiles.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "app/library/library.h"
#include "app/settings/settings.h"

namespace kelo::captures {
namespace {

// Lets the jobs and the socket reach the capture controller without owning the application. Both
// adapters hold only a weak reference, lock it for the length of one call and look up the state
// they need each time. SocketControl is itself stored in the app by register_capture_state, so a
// strong reference there would keep the app alive forever. Once the app is gone, queries answer
// false or nothing, while starting and stopping return an "unavailable" error.
class JobLink final : public jobs::CaptureLink {
public:
    JobLink(std::weak_ptr<AppStates> app,
            std::function<std::vector<std::pair<std::string, std::string>>()> apps)
        : app_(std::move(app)), apps_(std::move(apps)) {}

    bool recording() const override {
        auto app = app_.lock();
        auto state = app ? try_capture_state(app) : nullptr;
        return state && state->recording();
    }

    std::optional<CaptureProfile> profile_of_capture(const std::string& capture_id) override {
        auto app = app_.lock();
        if (!app) return std::nullopt;
        auto slot = library::try_vault_state(app);
        // A vault slot can be registered while it holds no library, so both are checked. The
        // shared pointer keeps the library alive for the lookup below.
        auto vault = slot ? slot->vault_arc() : nullptr;
        if (!vault) return std::nullopt;
        return captures::profile_of_capture(app->try_state<SettingsState>().get(), *vault, capture_id);
    }

    std::optional<std::string> microphone_name(const CaptureProfile* profile) override {
        auto app = app_.lock();
        if (!app) return std::nullopt;
        std::optional<std::string> device;
        // The device the profile resolves to wins. Without a profile, or when it yields no device,
        // the capture sources are asked for a name with no particular device given.
        if (profile) device = microphone_device(app->try_state<SettingsState>().get(), *profile);
        if (device) return device;
        auto state = try_capture_state(app);
        return state ? state->sources().microphone_name(std::nullopt) : std::nullopt;
    }

    std::vector<std::pair<std::string, std::string>> applications() override {
        // Calling an empty std::function would throw, so a missing callback counts as no known
        // applications.
        return apps_ ? apps_() : std::vector<std::pair<std::string, std::string>>{};
    }

private:
    std::weak_ptr<AppStates> app_;
    std::function<std::vector<std::pair<std::string, std::string>>()> apps_;
};

class SocketControl final : public socket::CaptureControl {
public:
    explicit SocketControl(std::weak_ptr<AppStates> app) : app_(std::move(app)) {}

    std::optional<socket::CaptureSnapshot> status() override {
        auto app = app_.lock();
        auto state = app ? try_capture_state(app) : nullptr;
        // Nothing is answered alike when the app is gone, when no controller is registered and
        // when nothing records; the caller cannot tell these apart.
        if (!state) return std::nullopt;
        auto snapshot = state->status();
        if (!snapshot) return std::nullopt;
        return socket::CaptureSnapshot{snapshot->id, snapshot->elapsed_ms};
    }
    Result<std::optional<std::string>> begin_capture(const CaptureProfile& profile) override {
        auto app = app_.lock();
        if (!app) return fail(ErrorKind::unavailable, std::string(kRecordingUnavailable));
        // Goes through the free function of the same name; the qualifier is needed, as the bare
        // name would find this method.
        auto started = captures::begin_capture(app, true, std::nullopt, profile);
        if (!started) return std::unexpected(started.error());
        return started->id;
    }
    Result<std::string> end_capture() override {
        auto app = app_.lock();
        if (!app) return fail(ErrorKind::unavailable, std::string(kRecordingUnavailable));
        return captures::end_capture(app);
    }

private:
    std::weak_ptr<AppStates> app_;
};

}  // namespace

std::shared_ptr<socket::CaptureControl> make_socket_control(const AppHandle& app) {
    return std::make_shared<SocketControl>(app);
}

void register_capture_state(const AppHandle& app, std::shared_ptr<CaptureSources> sources) {
    app->manage(std::make_shared<CaptureState>(std::move(sources)));
    // The control needs no pointer to the CaptureState just registered, since it finds it through
    // the app on each call.
    app->manage(make_socket_control(app));
}

std::shared_ptr<jobs::CaptureLink> make_job_link(
    const AppHandle& app, std::function<std::vector<std::pair<std::string, std::string>>()> applications) {
    return std::make_shared<JobLink>(app, std::move(applications));
}

}  // namespace kelo::captures
