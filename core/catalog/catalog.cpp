// The built-in catalog table and its lookups.
#include "core/catalog/catalog.h"

#include <algorithm>

namespace kelo::catalog {
namespace {

// Compared with each row's id in `make_entry`. Changing the id in the table without changing it
// here leaves no model marked as recommended.
constexpr std::string_view kRecommended = "whisper-large-v3-turbo-q5_k_m";

// One model's pins as the pin file gives them.
struct Pin {
    // An empty id marks an entry to ignore: both the lookup and the compile-time check skip it.
    std::string_view id;
    // Goes into the download path, so it fixes which state of the repository is fetched.
    std::string_view revision;
    // Copied to the entry's `sha256`; while it is empty, `require_digest` refuses the model.
    std::string_view sha256;
};

#include "catalog_pins.inc"
#include "core/util/error.h"

// The hub and mirror are fixed; the publishing account comes from the pin
// file. Until it is pinned no model offers a download.
const Publisher& publisher() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const Publisher p{"huggingface.co", "hf-mirror.com", std::string(kPinnedOwner)};
    return p;
}

// The flags are passed on by position. Swapping two of them in a table row still compiles, so
// check a new row against the field order of `ModelCapabilities`.
constexpr ModelCapabilities caps(bool m, bool h, bool d, bool s, bool t, bool ts) {
    return ModelCapabilities{m, h, d, s, t, ts};
}

using F = ModelFamily;

// clang-format off
constexpr CatalogRow kRows[] = {
    {"whisper-tiny-q5_k_m", "Whisper Tiny", F::whisper, caps(1, 1, 1, 0, 1, 1), 99, 44211616,
     "whisper-tiny-Q5_K_M.gguf", "whisper-tiny-gguf"},
    {"whisper-base-q5_k_m", "Whisper Base", F::whisper, caps(1, 1, 1, 0, 1, 1), 99, 63786048,
     "whisper-base-Q5_K_M.gguf", "whisper-base-gguf"},
    {"whisper-small-q5_k_m", "Whisper Small", F::whisper, caps(1, 1, 1, 0, 1, 1), 99, 193749056,
     "whisper-small-Q5_K_M.gguf", "whisper-small-gguf"},
    {"whisper-large-v3-turbo-q5_k_m", "Whisper Large v3 Turbo", F::whisper, caps(1, 1, 1, 0, 1, 1), 99, 619628128,
     "whisper-large-v3-turbo-Q5_K_M.gguf", "whisper-large-v3-turbo-gguf"},
    {"whisper-large-v3-q5_k_m", "Whisper Large v3", F::whisper, caps(1, 1, 1, 0, 1, 1), 99, 1161143008,
     "whisper-large-v3-Q5_K_M.gguf", "whisper-large-v3-gguf"},
    {"parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B V3", F::parakeet, caps(1, 1, 1, 0, 0, 1), 25, 739508576,
     "parakeet-tdt-0.6b-v3-Q8_0.gguf", "parakeet-tdt-0.6b-v3-gguf"},
    {"parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B V2 (English)", F::parakeet, caps(0, 1, 0, 0, 0, 1), 1, 729574912,
     "parakeet-tdt-0.6b-v2-Q8_0.gguf", "parakeet-tdt-0.6b-v2-gguf"},
    {"canary-1b-flash-q5_k_m", "Canary 1B Flash", F::canary, caps(1, 1, 1, 0, 1, 1), 4, 769563424,
     "canary-1b-flash-Q5_K_M.gguf", "canary-1b-flash-gguf"},
    {"canary-180m-flash-q5_k_m", "Canary 180M Flash", F::canary, caps(1, 1, 0, 0, 1, 0), 4, 158704320,
     "canary-180m-flash-Q5_K_M.gguf", "canary-180m-flash-gguf"},
    {"moonshine-base", "Moonshine Base (English)", F::moonshine, caps(0, 1, 0, 0, 0, 0), 1, 77476480,
     "moonshine-base-Q8_0.gguf", "moonshine-base-gguf"},
    {"moonshine-tiny", "Moonshine Tiny (English)", F::moonshine, caps(0, 1, 0, 0, 0, 0), 1, 35466912,
     "moonshine-tiny-Q8_0.gguf", "moonshine-tiny-gguf"},
    {"sensevoice-small", "SenseVoice Small", F::sensevoice, caps(1, 1, 1, 0, 0, 0), 5, 252684608,
     "SenseVoiceSmall-Q8_0.gguf", "SenseVoiceSmall-gguf"},
    {"nemotron-3.5-asr-streaming-0.6b", "Nemotron 3.5 ASR Streaming 0.6B", F::parakeet, caps(1, 1, 1, 1, 0, 0), 28,
     751094240, "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", "nemotron-3.5-asr-streaming-0.6b-gguf"},
    {"qwen3-asr-0.6b", "Qwen3-ASR-0.6B", F::qwen3_asr, caps(1, 0, 1, 0, 0, 0), 30, 850423456,
     "Qwen3-ASR-0.6B-Q8_0.gguf", "Qwen3-ASR-0.6B-gguf"},
};
// clang-format on

constexpr const Pin* pin_of(std::string_view id) {
    // Gives a pointer into the constant pin table, or null for a model without a pin, which is an
    // ordinary case.
    for (const Pin& pin : kPins)
        if (!pin.id.empty() && pin.id == id) return &pin;
    return nullptr;
}

// A pin for a model the table does not have, or two pins for one model, is
// a mistake in the pin file that would otherwise go unnoticed.
constexpr bool pins_name_rows_once() {
    for (const Pin& pin : kPins) {
        if (pin.id.empty()) continue;
        // Each pin is counted against both tables. `pins` includes the pin itself, so 1 means no
        // duplicate; `rows` is 0 for an unknown model and 2 or more for an id the catalog repeats.
        int rows = 0, pins = 0;
        for (const CatalogRow& row : kRows) rows += row.id == pin.id;
        for (const Pin& other : kPins) pins += other.id == pin.id;
        if (rows != 1 || pins != 1) return false;
    }
    return true;
}
// Checked while compiling, so a bad pin stops the build. Only this direction is covered: a row
// without a pin passes.
static_assert(pins_name_rows_once(), "pins.json pins a model the catalog lacks, or one model twice");

// Changes A to Z alone and ignores the locale, so other bytes, including those of multi-byte UTF-8
// characters, stay as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

}  // namespace

std::string_view family_name(ModelFamily family) {
    switch (family) {
        case ModelFamily::whisper:
            return "whisper";
        case ModelFamily::parakeet:
            return "parakeet";
        case ModelFamily::canary:
            return "canary";
        case ModelFamily::moonshine:
            return "moonshine";
        case ModelFamily::sensevoice:
            return "sensevoice";
        case ModelFamily::qwen3_asr:
            return "qwen3_asr";
    }
    // Reached only by a value outside the enumerators. A new family needs its own case, or it
    // would be named "whisper".
    return "whisper";
}

CatalogEntry make_entry(const CatalogRow& row, const Publisher& publisher) {
    CatalogEntry e;
    e.id = row.id;
    e.display_name = row.display_name;
    e.sha256 = row.sha256;
    e.size_bytes = row.size_bytes;
    e.capabilities = row.capabilities;
    e.language_count = row.language_count;
    e.recommended = row.id == kRecommended;
    e.family = row.family;
    // A URL without its owner or revision would name some other file, or none.
    if (!publisher.owner.empty() && !row.revision.empty()) {
        // The hub's URL comes first and the mirror's second, both for the same file, so one digest
        // serves either download.
        for (const std::string& host : {publisher.hub_host, publisher.mirror_host}) {
            // The path is owner, repository, "resolve", revision, file. For "whisper-tiny-q5_k_m"
            // the repository is "whisper-tiny-gguf" and the file "whisper-tiny-Q5_K_M.gguf". The
            // parts are joined without escaping, so they must already be fit for a URL.
            e.urls.push_back("https://" + host + "/" + publisher.owner + "/" + std::string(row.repository) +
                             "/resolve/" + std::string(row.revision) + "/" + std::string(row.file));
        }
    }
    return e;
}

std::vector<CatalogEntry> builtin_models() {
    std::vector<CatalogEntry> out;
    out.reserve(std::size(kRows));
    // Copied by value because the table is constant and the pin's fields are filled in here.
    for (CatalogRow row : kRows) {
        // A model without a pin is still listed, but its revision stays empty and so it gets no
        // URLs.
        if (const Pin* pin = pin_of(row.id)) {
            row.revision = pin->revision;
            row.sha256 = pin->sha256;
        }
        out.push_back(make_entry(row, publisher()));
    }
    return out;
}

std::optional<CatalogEntry> find(std::string_view id) {
    // Builds the whole catalog on each call. The result is a copy, so it outlives that temporary
    // list; for repeated lookups, keep one list and use the other overload.
    return find(builtin_models(), id);
}

std::optional<CatalogEntry> find(std::span<const CatalogEntry> catalog, std::string_view id) {
    for (const CatalogEntry& e : catalog) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

EffectiveCapabilities effective_capabilities(const CatalogEntry& entry,
                                             const std::optional<ProbedCapabilities>& probed) {
    // Starts from what the catalog claims. Without a probe this is the answer, with the coverage
    // given as a bare language count.
    EffectiveCapabilities out{entry.capabilities, {LanguageCoverage::Claimed{entry.language_count}}};
    if (!probed) return out;
    // The probe overrides the catalog in both directions: it can take a capability away as well as
    // add one.
    out.capabilities.streaming = probed->streaming;
    out.capabilities.translate = probed->translate;
    // An empty list is read as no answer about languages, so the catalog's multilingual flag and
    // claimed count remain.
    if (!probed->languages.empty()) {
        std::vector<std::string> codes;
        for (const std::string& code : probed->languages) {
            // Keeps the part before the first hyphen, or the whole code if it has none. "en-US",
            // "en-GB" and "DE" become "en" and "de"; the second "en" is dropped by the search
            // below.
            std::string base = ascii_lower(std::string_view(code).substr(0, code.find('-')));
            if (std::find(codes.begin(), codes.end(), base) == codes.end()) codes.push_back(std::move(base));
        }
        // Counts distinct base languages, so "en-US" with "en-GB" is one language and not
        // multilingual. Must stay ahead of the next line, which moves `codes` away.
        out.capabilities.multilingual = codes.size() > 1;
        out.coverage.value = LanguageCoverage::Probed{std::move(codes)};
    }
    // Comes last because it needs the final multilingual flag: a model with a single language
    // never reports detection, whatever the probe says.
    out.capabilities.lang_detect = out.capabilities.multilingual && probed->lang_detect;
    return out;
}

bool has_digest(const CatalogEntry& entry) {
    return !entry.sha256.empty();
}

Result<void> require_digest(const CatalogEntry& entry) {
    // Success carries no value; the failure names the model by its display name, ready to be
    // shown.
    if (has_digest(entry)) return {};
    return fail(ErrorKind::unsupported, "this build of kelo has no checksum for " + entry.display_name +
                                            ", so it cannot verify the model's file");
}

bool is_safe_model_id(std::string_view id) {
    // The id must work as a single path component: "." and ".." name directories, a slash would
    // split it into several, and a NUL would end the path early in C interfaces. Dots inside a
    // name are fine, as in "parakeet-tdt-0.6b-v3".
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

}  // namespace kelo::catalog
