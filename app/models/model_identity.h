// Telling which catalog model a file on this computer is, and, when it is
// none, why not, in words for the user. A model whose digest is pinned is
// matched by size and SHA-256 alone; a model without one takes a file of its
// exact size that the engine loads as the model's family.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>

#include "core/catalog/catalog.h"
#include "core/util/result.h"

namespace kelo::models {

// The architecture the engine loads a model file as ("whisper", ...), or why
// it does not load it.
using ArchitectureProbe = std::function<Result<std::string>(const std::filesystem::path&)>;
// The engine's own probe: loads the whole model, reads its family, releases
// it. Blocking for as long as a load takes.
Result<std::string> engine_architecture(const std::filesystem::path& path);

// Why a file is not a catalog model.
struct Refusal {
    enum class Why {
        not_a_file,  // a folder, a device, a pipe
        size,        // no catalog model has its size
        checksum,    // the size of pinned models, another digest
        family,      // the engine loaded it as another family
        load,        // the engine could not load it
    };
    Why why = Why::size;
    std::uint64_t size = 0;
    std::string model{};     // the first catalog model of that size (checksum, family, load)
    std::string expected{};  // the families that size allows: "whisper", "whisper or canary" (family)
    std::string found{};     // the family the file holds (family), or the engine's reason (load)
    bool operator==(const Refusal&) const = default;
};
// The sentence for the user, followed by how to use the file all the same.
std::string refusal_text(const Refusal& refusal);
// What the log says after "refused <path>: ".
std::string refusal_log(const Refusal& refusal);

// Reads what identification needs from one file, each only when asked.
struct FileEvidence {
    // SHA-256 as hex digits, or the read error.
    std::function<Result<std::string>()> digest;
    // The engine's verdict (ArchitectureProbe).
    std::function<Result<std::string>()> architecture;
};

// The catalog id of a file, or why it is none.
using Identity = std::variant<std::string, Refusal>;

// Which model of `catalog` a regular file of `size` bytes is. Nothing is read
// for a size no entry has; the digest is read only when an entry of that
// size pins one, and decides for it; the engine is asked only when an entry
// of that size pins none. The error is the digest's read error.
Result<Identity> identify_local_file(std::span<const catalog::CatalogEntry> catalog, std::uint64_t size,
                                     const FileEvidence& evidence);

}  // namespace kelo::models
