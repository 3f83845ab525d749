/*
 * Turns the recorder's result types into one-line text: a sentence explaining why a transcript was
 * copied, and debug forms for the rest. The debug functions nest, so a finished recording prints
 * its stop outcome, which in turn prints its transcript. Transcripts and audio are reduced to
 * their sizes at the bottom of that chain, so an outer function that formats through the inner
 * ones shows no dictated words or sample values.
 */
#include "core/recorder/outcomes.h"

#include <fmt/format.h>

namespace kelo::recorder {
namespace {

// Merges several lambdas into one callable, so that std::visit picks the branch by the
// alternative's type. With no catch-all branch, an alternative left unhandled fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

std::string text_length(const std::string& text) {
    // Counts bytes, not characters: "é" in UTF-8 gives <2 bytes>.
    return fmt::format("<{} bytes>", text.size());
}

std::string samples_length(const std::vector<float>& samples) {
    return fmt::format("[{} samples]", samples.size());
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view reason_text(CopyReason reason) {
    switch (reason) {
        case CopyReason::PasteDisabled:
            return "paste at cursor is off in Settings";
        case CopyReason::SelfFrontmost:
            return "kelo's own window was frontmost";
        case CopyReason::PermissionDenied:
            return "kelo cannot send key events in this desktop session, so the paste keystroke would be lost — "
                   "Settings › Dictation tells what this session allows";
        case CopyReason::SecureInput:
            return "secure input is active (a password field)";
    }
    // Reached only by a value outside the cases above; the caller then gets an empty view.
    return {};
}

std::string debug_string(CopyReason reason) {
    switch (reason) {
        case CopyReason::PasteDisabled:
            return "PasteDisabled";
        case CopyReason::SelfFrontmost:
            return "SelfFrontmost";
        case CopyReason::PermissionDenied:
            return "PermissionDenied";
        case CopyReason::SecureInput:
            return "SecureInput";
    }
    return "Unknown";
}

std::string debug_string(const Transcript& t) {
    // Doubled braces are fmt's escape for a literal brace.
    return fmt::format("Transcript {{ raw_transcript: {}, cleaned_transcript: {} }}",
                       text_length(t.raw_transcript), text_length(t.cleaned_transcript));
}

std::string debug_string(const DeliveryOutcome& outcome) {
    using D = DeliveryOutcome;
    return std::visit(
        Overloaded{
            [](const D::Pasted& o) { return fmt::format("Pasted({})", debug_string(o.transcript)); },
            [](const D::Copied& o) {
                return fmt::format("Copied({}, {})", debug_string(o.transcript), debug_string(o.reason));
            },
            [](const D::Stashed& o) { return fmt::format("Stashed({})", debug_string(o.transcript)); },
            [](const D::Silent&) { return std::string("Silent"); },
            // An error's display text names what failed, never the dictated text.
            [](const D::Failed& o) { return fmt::format("Failed(\"{}\")", o.message); },
        },
        outcome.kind);
}

std::string debug_string(const Completion& completion) {
    // Whatever is not a delivery outcome prints as a cancelled take.
    if (const auto* outcome = std::get_if<DeliveryOutcome>(&completion)) return debug_string(*outcome);
    return "TakeCancelled";
}

std::string debug_string(const StopOutcome& o) {
    // With 16000 samples and two 5-byte texts: StopOutcome { samples: [16000 samples], transcript:
    // Transcript { raw_transcript: <5 bytes>, cleaned_transcript: <5 bytes> } }.
    return fmt::format("StopOutcome {{ samples: {}, transcript: {} }}", samples_length(o.samples),
                       debug_string(o.transcript));
}

std::string debug_string(const CommandOutcome& outcome) {
    using C = CommandOutcome;
    // std::visit needs the same return type from each branch, hence std::string around the bare
    // literals beside fmt::format's results.
    return std::visit(
        Overloaded{
            [](const C::Started&) { return std::string("Started"); },
            [](const C::Stopped& o) { return fmt::format("Stopped({})", debug_string(o.outcome)); },
            [](const C::Cancelled&) { return std::string("Cancelled"); },
            [](const C::Ignored&) { return std::string("Ignored"); },
        },
        outcome.kind);
}

std::string debug_string(const FinishedRecording& finished) {
    using F = FinishedRecording;
    return std::visit(
        Overloaded{
            [](const F::NotRecording&) { return std::string("NotRecording"); },
            [](const F::Finished& o) { return fmt::format("Finished({})", debug_string(o.outcome)); },
            [](const F::ReadyToTranscribe& o) {
                // A null cancel pointer is tested before the load and reads as "clear", the same
                // as a flag not set. The flag is sampled once, so the text tells its state at that
                // moment only.
                return fmt::format(
                    "ReadyToTranscribe {{ take_audio: {}, speech: {}, cancel: {}, stash: {} }}",
                    samples_length(o.take_audio), samples_length(o.speech),
                    o.cancel && o.cancel->load(std::memory_order_acquire) ? "set" : "clear", o.stash);
            },
        },
        finished.kind);
}

}  // namespace kelo::recorder
