// The takes kept aside, as files.
#include "app/dictation/spool.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/util/atomic_file.h"

namespace fs = std::filesystem;

namespace kelo::dictation {
namespace {

using Json = nlohmann::ordered_json;

// A missing member and one of another type, null included, look the same to the caller, who
// chooses the default.
std::optional<std::string> text_member(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Writes a take as two files named after its id: the samples in .f32 and everything else in .json.
// Pass `audio_kept` as true when the samples are already on disk, to rewrite the JSON alone. The
// id must be a UUID because it becomes a file name.
Result<void> TakeSpool::keep(const SpooledTake& take, bool audio_kept) {
    if (!vault::is_uuid(take.id))
        return fail(ErrorKind::invalid_argument, "the take's id \"" + take.id + "\" is not a UUID");
    std::error_code ec;
    // A folder that already exists is no error, but a missing parent is: one level is created.
    fs::create_directory(folder_, ec);
    if (ec) return fail(Error::from_errno("create " + folder_.string(), ec.value()));
    if (!audio_kept) {
        // The bare floats in memory order, with no header: 16000 samples make 64000 bytes, and
        // load() gets the count back from the file's size.
        const std::string_view bytes(reinterpret_cast<const char*>(take.samples.data()),
                                     take.samples.size() * sizeof(float));
        if (auto written = replace_file(folder_ / (take.id + ".f32"), bytes); !written)
            return fail(written.error());
    }
    Json doc;
    doc["id"] = take.id;
    doc["created_at"] = take.created_at;
    doc["duration_ms"] = take.duration_ms;
    if (take.transcript)
        doc["transcript"] = Json{{"raw", take.transcript->raw_transcript},
                                 {"cleaned", take.transcript->cleaned_transcript},
                                 {"model", take.transcript->model_used}};
    else
        doc["transcript"] = nullptr;
    // Absent values are written as null, which load() reads back as absent.
    doc["failure"] = take.failure ? Json(*take.failure) : Json(nullptr);
    doc["transcribing"] = take.transcribing;
    doc["profile_id"] = take.profile_id;
    // Written after the audio: ids() and holds() go by the JSON, so a new take is not found before
    // its samples are in place.
    if (auto written = replace_file(folder_ / (take.id + ".json"), doc.dump()); !written)
        return fail(written.error());
    return {};
}

// Oldest first, with equal times ordered by id. A JSON that cannot be parsed or lacks a
// whole-number time counts as 0 and so comes first: times 200, 100 and a broken file give broken,
// 100, 200. It is still listed, and load() reports what is wrong with it.
std::vector<std::string> TakeSpool::ids() const {
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::error_code ec;
    // A missing folder sets `ec` and gives an empty list; an error midway ends the walk with what
    // was found so far.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".json" || !vault::is_uuid(p.stem().string())) continue;
        std::ifstream in(p);
        const auto doc = nlohmann::json::parse(in, nullptr, false);
        const auto at = doc.is_object() && doc.contains("created_at") && doc["created_at"].is_number_integer()
                            ? doc["created_at"].get<std::int64_t>()
                            : 0;
        found.emplace_back(at, p.stem().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [at, id] : found) out.push_back(std::move(id));
    return out;
}

bool TakeSpool::holds(const std::string& id) const {
    std::error_code ec;
    // Looks for the JSON alone and does not check the audio; a lookup error counts as not held.
    return vault::is_uuid(id) && fs::exists(folder_ / (id + ".json"), ec);
}

// Strict about the files, lenient about the members: an unreadable file or a JSON that is no
// object fails, while a missing or mistyped member keeps its default.
Result<SpooledTake> TakeSpool::load(const std::string& id) const {
    const fs::path json_path = folder_ / (id + ".json");
    std::ifstream in(json_path);
    if (!in) return fail(ErrorKind::io, "open " + json_path.string(), "the file cannot be read");
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return fail(ErrorKind::corrupt, json_path.string() + " is not a kept take");
    SpooledTake take;
    take.id = id;
    if (auto it = doc.find("created_at"); it != doc.end() && it->is_number_integer())
        take.created_at = it->get<std::int64_t>();
    // The parser stores whole numbers from zero up as unsigned, so a negative duration is passed
    // over.
    if (auto it = doc.find("duration_ms"); it != doc.end() && it->is_number_unsigned())
        take.duration_ms = it->get<std::uint32_t>();
    // An object lacking some texts still counts as a transcript, with those texts empty; null
    // leaves the take without one.
    if (auto it = doc.find("transcript"); it != doc.end() && it->is_object())
        take.transcript =
            SpooledText{text_member(*it, "raw").value_or(""), text_member(*it, "cleaned").value_or(""),
                        text_member(*it, "model").value_or("")};
    take.failure = text_member(doc, "failure");
    if (auto it = doc.find("transcribing"); it != doc.end() && it->is_boolean())
        take.transcribing = it->get<bool>();
    take.profile_id = text_member(doc, "profile_id").value_or("");

    const fs::path audio_path = folder_ / (id + ".f32");
    std::ifstream audio(audio_path, std::ios::binary);
    if (!audio) return fail(ErrorKind::io, "open " + audio_path.string(), "the file cannot be read");
    const std::string bytes((std::istreambuf_iterator<char>(audio)), std::istreambuf_iterator<char>());
    // Whole floats only: 10 bytes give 2 samples and the last 2 bytes are dropped. The bytes are
    // copied because a char buffer may not be read as floats in place.
    take.samples.resize(bytes.size() / sizeof(float));
    std::memcpy(take.samples.data(), bytes.data(), take.samples.size() * sizeof(float));
    return take;
}

void TakeSpool::remove(const std::string& id) {
    // Errors are not reported, and a file already gone is not one.
    std::error_code ec;
    // The JSON first: audio without it is never taken for a whole take.
    fs::remove(folder_ / (id + ".json"), ec);
    fs::remove(folder_ / (id + ".f32"), ec);
}

}  // namespace kelo::dictation
