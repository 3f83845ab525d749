// Source labels, availability and start warnings of capture profiles.
#include "core/capture/offers.h"

#include "core/text/unicode.h"

namespace kelo::capture_model {
namespace {

// The trimmed text, or none when it is absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    const std::string_view t = text::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The first source of that kind wins, so a second one of the same kind is never offered. The
// pointer refers into `profile.sources` and holds only while that vector is left unchanged; null
// means the profile has no such source.
const ProfileSource* source_of(const CaptureProfile& profile, CaptureSource kind) {
    for (const ProfileSource& s : profile.sources)
        if (s.source == kind) return &s;
    return nullptr;
}

}  // namespace

std::string track_label(const std::optional<std::string>& custom_label, CaptureSource source,
                        const CaptureScope& scope, const std::optional<std::string>& device_name,
                        const std::optional<std::string>& app_name) {
    // Tried before the source is looked at, so a custom label wins for either kind.
    if (auto label = non_blank(custom_label)) return *label;
    if (source == CaptureSource::SystemOutput) {
        // Without an `app_id` the `app_name` is ignored, even when one is given.
        if (!scope.app_id) return "System audio";
        return non_blank(app_name).value_or("App audio");
    }
    return non_blank(device_name).value_or("Microphone");
}

std::vector<OfferSource> check_sources_available(const CaptureProfile& profile,
                                                 const InputDeviceCheck& microphone,
                                                 const SourceCapabilities& system_audio,
                                                 const std::optional<std::string>& microphone_device) {
    std::vector<OfferSource> out;
    if (const ProfileSource* mic = source_of(profile, CaptureSource::Microphone)) {
        OfferSource offer;
        offer.source = CaptureSource::Microphone;
        // The scope only fills the parameter here, as a microphone's label never reads it.
        offer.label = track_label(mic->label, CaptureSource::Microphone, CaptureScope::system(),
                                  microphone_device, std::nullopt);
        switch (microphone.kind) {
            case InputDeviceCheck::Kind::Available:
                // Leaves `unavailable` as none, which is how an offer says that it can record.
                break;
            case InputDeviceCheck::Kind::NoMicrophone:
                offer.unavailable = "no microphone is available";
                break;
            case InputDeviceCheck::Kind::Disconnected:
                offer.unavailable = "the input device \u201c" + microphone.device + "\u201d is not connected";
                break;
        }
        // Pushed whether or not it can record, so the caller can show the source together with its
        // reason.
        out.push_back(std::move(offer));
    }
    if (const ProfileSource* system = source_of(profile, CaptureSource::SystemOutput)) {
        OfferSource offer;
        offer.source = CaptureSource::SystemOutput;
        // The profile's own label or "System audio": with the whole-system scope the "App audio"
        // branch is never reached from here.
        offer.label = track_label(system->label, CaptureSource::SystemOutput, CaptureScope::system(),
                                  std::nullopt, std::nullopt);
        // The flag decides, not the text: a reason given while `system_output` is true is ignored,
        // and false without a reason gets the general wording.
        if (!system_audio.system_output)
            offer.unavailable = system_audio.unavailable_reason.value_or("system audio is unavailable");
        out.push_back(std::move(offer));
    }
    return out;
}

std::optional<std::string> start_warning(const std::optional<std::string>& microphone,
                                         const std::optional<std::string>& system_output) {
    // The separator appears only when both are present; a single warning is passed on unchanged.
    if (microphone && system_output) return *microphone + "; " + *system_output;
    if (microphone) return microphone;
    return system_output;
}

}  // namespace kelo::capture_model
