/*
 * Finds a model's folder, tests whether its model file is there, and keeps a JSON record beside it
 * of what the model supports. model_dir is the gate: the functions that take an id go through it
 * before they touch the disk. probe_capabilities asks the engine, serializes the answer with
 * capabilities_json and replaces the sidecar; read_capabilities loads that text and hands it to
 * parse_capabilities. A record that cannot be used comes back as none, which leaves it to the
 * caller to probe again. Nothing is cached in memory between calls.
 */
#include "app/models/model_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text/unicode.h"
#include "core/util/atomic_file.h"
#include "core/util/log.h"
#include "engine-adapter/transcribe_engine.h"

namespace kelo::models {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::models";
constexpr const char* kSidecar = "capabilities.json";

// Strict on type: 0, 1 or "true" is refused rather than converted. `key` serves only to name the
// field in the error.
Result<bool> read_bool(const nlohmann::json& v, std::string_view key) {
    if (!v.is_boolean()) return fail(ErrorKind::corrupt, "`" + std::string(key) + "` is not a boolean");
    return v.get<bool>();
}

// One element that is not text rejects the whole list. An empty array is valid, and order and
// duplicates are kept as stored.
Result<std::vector<std::string>> read_languages(const nlohmann::json& v) {
    if (!v.is_array()) return fail(ErrorKind::corrupt, "`languages` is not an array");
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) return fail(ErrorKind::corrupt, "`languages` holds a value that is not text");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Both layouts of the record end here, so they get the same type checks. The values are checked in
// record order and the first bad one decides the error; a partly filled record is never returned.
Result<catalog::ProbedCapabilities> from_values(const nlohmann::json& languages,
                                                const nlohmann::json& lang_detect,
                                                const nlohmann::json& streaming,
                                                const nlohmann::json& translate) {
    catalog::ProbedCapabilities caps;
    auto langs = read_languages(languages);
    if (!langs) return fail(std::move(langs).error());
    caps.languages = std::move(*langs);
    auto d = read_bool(lang_detect, "lang_detect");
    if (!d) return fail(std::move(d).error());
    auto s = read_bool(streaming, "streaming");
    if (!s) return fail(std::move(s).error());
    auto t = read_bool(translate, "translate");
    if (!t) return fail(std::move(t).error());
    caps.lang_detect = *d;
    caps.streaming = *s;
    caps.translate = *t;
    return caps;
}

}  // namespace

// Only builds the path; the folder need not exist. The id is checked first because it becomes a
// path component, and an id such as ".." would otherwise lead out of the models folder.
Result<std::filesystem::path> model_dir(const ModelHost& host, std::string_view id) {
    if (!catalog::is_safe_model_id(id))
        return fail(ErrorKind::not_found, "unknown model '" + std::string(id) + "'");
    // Calling an empty std::function throws, so a host without a folder source is turned into an
    // ordinary error here.
    if (!host.data_dir) return fail(ErrorKind::not_found, "resolve app data dir", "unknown path");
    auto data = host.data_dir();
    if (!data) return fail(std::move(data).error().within("resolve app data dir"));
    return *data / "models" / std::string(id);
}

// Looks at file metadata only: a single byte is enough to count as installed, and no digest is
// compared. Partial downloads and staged imports do not count, because they lie under other names.
bool is_model_installed(const ModelHost& host, std::string_view id) {
    auto dir = model_dir(host, id);
    if (!dir) return false;
    struct stat st;
    if (::stat((*dir / "model.bin").c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string capabilities_json(const catalog::ProbedCapabilities& caps) {
    // ordered_json keeps insertion order; the plain json type would sort the keys and put
    // "lang_detect" before "languages". Bytes that are not valid UTF-8 are replaced when the text
    // is dumped instead of raising an exception.
    nlohmann::ordered_json j;
    j["languages"] = caps.languages;
    j["lang_detect"] = caps.lang_detect;
    j["streaming"] = caps.streaming;
    j["translate"] = caps.translate;
    // This layout is nlohmann's own indented form: empty lists stay "[]" on
    // the key's line and there is no final line break.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<catalog::ProbedCapabilities> parse_capabilities(std::string_view text) {
    nlohmann::json j;
    try {
        // The parser reports bad text by throwing; catching it here keeps exceptions out of the
        // callers, which expect a Result.
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(ErrorKind::corrupt, e.what());
    }
    if (j.is_array()) {
        // The array form has no names, so position decides: [["en"], true, false, true] reads as
        // languages, lang_detect, streaming, translate. The length must be exact before the
        // elements are indexed.
        if (j.size() != 4)
            return fail(ErrorKind::corrupt,
                        "expected an array of 4 values, found " + std::to_string(j.size()));
        return from_values(j[0], j[1], j[2], j[3]);
    }
    if (!j.is_object()) return fail(ErrorKind::corrupt, "expected an object or an array");
    // Presence is tested before the lookups below, since operator[] on a mutable object inserts
    // null for an absent key and the error would then complain of a wrong type instead of a
    // missing field.
    for (const char* key : {"languages", "lang_detect", "streaming", "translate"}) {
        if (!j.contains(key)) return fail(ErrorKind::corrupt, "missing field `" + std::string(key) + "`");
    }
    return from_values(j["languages"], j["lang_detect"], j["streaming"], j["translate"]);
}

std::optional<catalog::ProbedCapabilities> read_capabilities(const ModelHost& host, std::string_view id) {
    auto dir = model_dir(host, id);
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / kSidecar, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !text::is_valid_utf8(text)) return std::nullopt;
    // Only a failure to parse is logged. A missing sidecar is the normal state before the first
    // probe, so it gives none silently.
    auto caps = parse_capabilities(text);
    if (!caps) {
        log::warn(kTarget, "model '{}' has an unreadable capability sidecar ({}); re-probing", id,
                  caps.error().message());
        return std::nullopt;
    }
    return *std::move(caps);
}

std::optional<catalog::ProbedCapabilities> probe_capabilities(const ModelHost& host, std::string_view id) {
    auto dir = model_dir(host, id);
    if (!dir) return std::nullopt;
    auto reported = TranscribeEngine::probe_file((*dir / "model.bin").string());
    if (!reported) {
        log::warn(kTarget, "could not read what model '{}' supports: {}", id, reported.error());
        return std::nullopt;
    }
    // From here on the result is complete. Failing to serialize or store it costs only the cached
    // copy, so both failures are logged and the record is still returned.
    catalog::ProbedCapabilities caps{std::move(reported->languages), reported->lang_detect,
                                     reported->streaming, reported->translate};
    std::string text;
    try {
        text = capabilities_json(caps);
    } catch (const std::exception& e) {
        log::warn(kTarget, "could not serialize what model '{}' supports: {}", id, e.what());
        return caps;
    }
    // Adds up to mode 0644: the owner reads and writes, everyone else reads.
    constexpr auto kReadable = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                               std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    if (auto written = replace_file(*dir / kSidecar, text, kReadable); !written)
        log::warn(kTarget, "could not cache what model '{}' supports: {}", id, written.error().message());
    return caps;
}

// write may accept fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
// with 4 written, the next call gets the remaining 6. A size of 0 succeeds without a call.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace kelo::models
