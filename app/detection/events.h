// Carrying out what call detection decides: a prompt becomes the current
// prompt, the tray's offer and a desktop notification; a withdrawal takes
// them back; automatic starts and stops start and end a detected capture.
// Also the answers to a prompt (from the notification or the tray), the
// tray's record-playing action and the settings save's new profiles.
// Everything slow runs on a short-lived named thread of its own, so no
// caller waits for a capture to start or for the notification server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/detection/detection_state.h"
#include "core/capture/call_detector.h"
#include "platform/detected_audio.h"

namespace kelo::detection {

// Never fails toward its caller; called after the watch lock is released.
void apply_event(const AppHandle& app, const DetectionEvent& event);
void apply_events(const AppHandle& app, const Events& events);

// "Record <app> with <profile>?".
std::string prompt_title(const DetectedOffer& offer);

// Thread bodies.
// kelo-call-autostart: a detected capture of `app_id` under the profile;
// a failure releases the recorded application.
void auto_start_capture(const AppHandle& app, const std::string& app_id, const std::string& profile_id);
// kelo-call-autostop: ends the running capture when call detection started it.
void auto_stop_capture(const AppHandle& app);
// kelo-detected-notification: posts the prompt's notification through
// `installed` (null: no notification server) when the server shows actions
// and the prompt is still current in `state`.
void post_prompt(const std::shared_ptr<DetectionState>& state,
                 const std::shared_ptr<platform::DetectedAudioNotifications>& installed,
                 const std::string& app_id, std::uint64_t generation, const std::string& title,
                 const std::string& body);
// kelo-call-answer: applies an answer that still matches the app's watch.
void apply_answer(const AppHandle& app, const std::string& app_id, std::uint64_t generation, bool accepted);
// kelo-call-record-playing: records a playing, claimed application.
void record_playing_app(const AppHandle& app, const std::string& app_id);

// Whether the prompt is still current; when it is, kelo-call-answer carries
// the answer out.
bool answer_prompt(const AppHandle& app, const std::string& app_id, std::uint64_t generation, bool accepted);

// The notification answer handler: answers the prompt and logs the outcome.
// Holds the application weakly.
platform::DetectedAudioHandler on_notification_answer(const AppHandle& app);

// The settings save: the detector takes the new capture profiles, their
// events are carried out and the tray redrawn.
void replace_profiles(const AppHandle& app, std::vector<CaptureProfile> profiles);

}  // namespace kelo::detection
