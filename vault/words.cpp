// The fixed words stored for the vault's enumerations, and how stored words
// read back: leniently, an unknown word falling back to one fixed member.
#include <fmt/format.h>

#include <charconv>

#include "vault/records.h"

namespace kelo::vault {

// Maps the vault's enumerations to stored words and back, and turns lists of peak values into
// comma-separated text and back. The word functions are plain lookups without shared state, and
// "meeting" also reads as a capture. PeaksParser hands back the numbers format_peaks writes, one a
// call.
std::string_view recording_kind_word(RecordingKind kind) {
    return kind == RecordingKind::Capture ? "capture" : "dictation";
}
RecordingKind recording_kind_from_word(std::string_view word) {
    return word == "capture" || word == "meeting" ? RecordingKind::Capture : RecordingKind::Dictation;
}

std::string_view version_kind_word(VersionKind kind) {
    switch (kind) {
        case VersionKind::ReClean:
            return "re-clean";
        case VersionKind::ReTranscribe:
            return "re-transcribe";
        case VersionKind::Capture:
            break;
    }
    return "capture";
}
VersionKind version_kind_from_word(std::string_view word) {
    if (word == "re-clean") return VersionKind::ReClean;
    if (word == "re-transcribe") return VersionKind::ReTranscribe;
    return VersionKind::Capture;
}

std::string_view archive_format_word(ArchiveFormat format) {
    return format == ArchiveFormat::Flac ? "flac" : "ogg_opus";
}

// Values are clamped to 0..1 and written with three decimals: 0.25, 2 and -1 become
// "0.250,1.000,0.000". An empty list gives an empty string.
std::string format_peaks(const std::vector<float>& peaks) {
    std::string out;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        float v = peaks[i];
        if (!(v >= 0)) v = 0;  // NaN too
        if (v > 1) v = 1;
        if (i) out += ',';
        out += fmt::format("{:.3f}", v);
    }
    return out;
}

// Once done_ is set, later calls return nothing; failed_ tells a bad piece from the plain end of
// the text.
std::optional<float> PeaksParser::next() {
    if (done_) return std::nullopt;
    auto comma = rest_.find(',');
    std::string_view piece = rest_.substr(0, comma);
    if (comma == std::string_view::npos)
        done_ = true;
    else
        rest_.remove_prefix(comma + 1);
    float value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The whole piece has to be a number: "0.5x" fails, and so do an empty text and the empty
    // piece after a trailing comma.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) {
        failed_ = true;
        done_ = true;
        return std::nullopt;
    }
    return value;
}

}  // namespace kelo::vault
