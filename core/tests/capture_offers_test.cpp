// Source labels, the sources a profile offers with their unavailability, and
// the start warning.
#include <gtest/gtest.h>

#include "core/capture/offers.h"

namespace kelo::capture_model {
namespace {

using Mic = InputDeviceCheck::Kind;
using Text = std::optional<std::string>;

// The cases run from strongest to weakest source of a name. A label that still has text after
// trimming wins, even over an app name ("Call" beats "Zoom"). Without one, a microphone takes its
// device name and a client-scoped output takes the app name. Blank text counts as absent at each
// step, so an app name of " " ends at "App audio".
TEST(CaptureOffers, TrackLabelTakesTheFirstRuleThatApplies) {
    const auto system = CaptureScope::system();
    const auto app = CaptureScope::client("us.zoom.xos");
    const auto mic = CaptureSource::Microphone;
    const auto out = CaptureSource::SystemOutput;
    struct Case {
        Text label;
        CaptureSource source;
        CaptureScope scope;
        // The device name matters only to a microphone and the app name only to a client-scoped
        // output. Some cases fill in the one that must be ignored: "USB" on a system output still
        // gives "System audio".
        Text device, app_name;
        std::string expected;
    };
    const Case cases[] = {
        {"  Desk mic ", mic, system, "USB", {}, "Desk mic"},
        {"   ", mic, system, " USB Mic ", {}, "USB Mic"},
        {{}, mic, system, "\t", {}, "Microphone"},
        {{}, mic, app, {}, "Zoom", "Microphone"},  // the scope is for system output only
        {{}, out, system, "USB", "Zoom", "System audio"},
        {{}, out, app, {}, " Zoom ", "Zoom"},
        {{}, out, app, {}, " ", "App audio"},
        {{}, out, app, {}, {}, "App audio"},
        {"Call", out, app, {}, "Zoom", "Call"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(track_label(c.label, c.source, c.scope, c.device, c.app_name), c.expected) << c.expected;
}

// Keeps the sources in the order the caller gives, so a test can hand them over in the wrong order
// and see the checker put them right.
CaptureProfile profile_of(std::vector<ProfileSource> sources) {
    CaptureProfile p;
    p.id = "p";
    p.name = "P";
    p.sources = std::move(sources);
    return p;
}

TEST(CaptureOffers, SourcesInFixedOrderWithWhyTheyCannotRecord) {
    SourceCapabilities can;
    can.system_output = true;
    SourceCapabilities cannot;
    cannot.unavailable_reason = "this computer's sound server offers no monitor source";
    // Refuses system output without giving a reason, so the expected text is the general "system
    // audio is unavailable" and not a specific one.
    const SourceCapabilities silent_refusal;

    // The system output listed first still comes after the microphone.
    const auto both = profile_of({ProfileSource{CaptureSource::SystemOutput, "Room", {}, {}},
                                  ProfileSource{CaptureSource::Microphone, {}, "USB Mic", {}}});
    // The comparison covers label, reason, source and position together. An empty reason means the
    // source can record.
    EXPECT_EQ(check_sources_available(both, {Mic::Available, {}}, can, "USB Mic"),
              (std::vector<OfferSource>{{"USB Mic", {}, CaptureSource::Microphone},
                                        {"Room", {}, CaptureSource::SystemOutput}}));
    EXPECT_EQ(
        check_sources_available(both, {Mic::NoMicrophone, {}}, silent_refusal, {}),
        (std::vector<OfferSource>{{"Microphone", "no microphone is available", CaptureSource::Microphone},
                                  {"Room", "system audio is unavailable", CaptureSource::SystemOutput}}));
    // Only the first offer is compared, which is the microphone although the profile lists it
    // second. The message quotes the device name held by the microphone check.
    EXPECT_EQ(check_sources_available(both, {Mic::Disconnected, "USB Mic"}, cannot, "USB Mic")[0].unavailable,
              "the input device \u201cUSB Mic\u201d is not connected");

    const auto system_only = profile_of({ProfileSource{CaptureSource::SystemOutput, {}, {}, {}}});
    // The missing microphone must not show up here, because the profile has no microphone source.
    // The reason given by the sound server check is passed on word for word.
    EXPECT_EQ(check_sources_available(system_only, {Mic::NoMicrophone, {}}, cannot, "USB Mic"),
              (std::vector<OfferSource>{
                  {"System audio", *cannot.unavailable_reason, CaptureSource::SystemOutput}}));
}

// The separator "; " appears only when both reasons are present, with the microphone's reason
// first. With neither there is no warning at all, not an empty string.
TEST(CaptureOffers, StartWarningJoinsWhatWasLeftOut) {
    EXPECT_EQ(start_warning({}, {}), std::nullopt);
    EXPECT_EQ(start_warning({}, "system audio is unavailable"), "system audio is unavailable");
    EXPECT_EQ(start_warning("no microphone is available", {}), "no microphone is available");
    EXPECT_EQ(start_warning("no microphone is available", "system audio is unavailable"),
              "no microphone is available; system audio is unavailable");
}

}  // namespace
}  // namespace kelo::capture_model
