/*
 * Narrows the catalog to the entries of a file's exact size, then settles the match by digest and,
 * where that does not decide, by the family the engine reports. The evidence callbacks run only
 * when the remaining entries call for them, because both can be slow on large files. The outcome
 * is a catalog id, a Refusal, or an error when the digest cannot be read. refusal_text and
 * refusal_log word the same Refusal for the user and for the log, so a new reason needs a case in
 * both.
 */
#include "app/models/model_identity.h"

#include <algorithm>
#include <vector>

#include "core/catalog/model_choice.h"
#include "engine-adapter/transcribe_engine.h"

namespace kelo::models {
namespace {

constexpr std::string_view kHowToUseAnyway =
    " This build of kelo can import only model files it can identify. To use this file anyway, start kelo "
    "with KELO_MODEL_PATH set to its path.";

}  // namespace

// Every probe failure is passed on as `corrupt` with the engine's message, whatever its cause was.
Result<std::string> engine_architecture(const std::filesystem::path& path) {
    auto probed = TranscribeEngine::probe_file(path.string());
    if (!probed) return fail(ErrorKind::corrupt, probed.error().message());
    return std::move(probed->architecture);
}

// Each reason reads only the fields filled for it. `found` has two meanings: a family name for
// `family`, the engine's complaint for `load`.
std::string refusal_text(const Refusal& r) {
    std::string text;
    switch (r.why) {
        case Refusal::Why::not_a_file:
            text = "That is not a model file but a folder or a special file.";
            break;
        case Refusal::Why::size:
            text = "That file is " + std::to_string(r.size) +
                   " bytes, and no model in kelo's list has that size.";
            break;
        case Refusal::Why::checksum:
            text = "That file has the size of " + r.model +
                   ", but its checksum differs, so it is not an exact copy.";
            break;
        case Refusal::Why::family:
            text = "That file has the size of " + r.model + ", but it holds a " + r.found + " model, not a " +
                   r.expected + " model.";
            break;
        case Refusal::Why::load:
            text = "That file has the size of " + r.model + ", but kelo's engine cannot load it: " + r.found +
                   ".";
            break;
    }
    return text + std::string(kHowToUseAnyway);
}

std::string refusal_log(const Refusal& r) {
    switch (r.why) {
        case Refusal::Why::not_a_file:
            return "it is not a regular file";
        case Refusal::Why::size:
            return "no catalog model is " + std::to_string(r.size) + " bytes";
        case Refusal::Why::checksum:
            return "its checksum matches no catalog model";
        case Refusal::Why::family:
            return "it holds a " + r.found + " model, not " + r.expected;
        // Leaves the switch so that the `load` wording doubles as the return at the end of the
        // function.
        case Refusal::Why::load:
            break;
    }
    return "the engine cannot load it: " + r.found;
}

Result<Identity> identify_local_file(std::span<const catalog::CatalogEntry> catalog, std::uint64_t size,
                                     const FileEvidence& evidence) {
    // These point into `catalog` and are used only during this call. Catalog order is kept, so
    // front() is the first entry of that size.
    std::vector<const catalog::CatalogEntry*> pinned, unpinned;
    for (const auto& e : catalog) {
        if (e.size_bytes != size) continue;
        (catalog::has_digest(e) ? pinned : unpinned).push_back(&e);
    }
    if (pinned.empty() && unpinned.empty()) return Refusal{Refusal::Why::size, size, "", "", ""};

    if (!pinned.empty()) {
        auto digest = evidence.digest();
        if (!digest) return fail(std::move(digest).error());
        if (auto id = model_choice::identify_file(catalog, size, *digest)) return Identity(*id);
        // A digest that matches nothing is final only if all entries of this size are pinned. With
        // pinned A and unpinned B both of 500 bytes, a file that is not A may still be B, so the
        // engine is asked next.
        if (unpinned.empty())
            return Refusal{Refusal::Why::checksum, size, pinned.front()->display_name, "", ""};
    }

    // `unpinned` cannot be empty here: either nothing was pinned and the size test above found an
    // entry, or the checksum branch has just ruled it out.
    const std::string& model = unpinned.front()->display_name;
    auto architecture = evidence.architecture();
    // Unlike an unreadable digest, a file the engine cannot load is an answer about the file, so
    // it becomes a Refusal and not an error.
    if (!architecture) return Refusal{Refusal::Why::load, size, model, "", architecture.error().message()};
    if (architecture->empty())
        return Refusal{Refusal::Why::load, size, model, "", "it names no model family"};
    if (auto id = model_choice::identify_by_family(catalog, size, *architecture)) return Identity(*id);
    // Several entries of one size may share a family; each name is listed once, in catalog order.
    // Entries of whisper, whisper and canary give "whisper or canary".
    std::vector<std::string_view> families;
    for (const auto* e : unpinned) {
        const std::string_view name = catalog::family_name(e->family);
        if (std::find(families.begin(), families.end(), name) == families.end()) families.push_back(name);
    }
    std::string expected;
    for (std::size_t i = 0; i < families.size(); ++i) {
        if (i > 0) expected += " or ";
        expected += families[i];
    }
    return Refusal{Refusal::Why::family, size, model, std::move(expected), std::move(*architecture)};
}

}  // namespace kelo::models
