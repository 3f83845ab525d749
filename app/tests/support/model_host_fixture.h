// A temporary data folder with a ModelHost over it, a small catalog of fake
// entries, and helpers that install tiny whisper model files or other files
// into a model's folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/models/downloads.h"
#include "app/models/model_host.h"
#include "app/models/model_list.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "support/recording_events.h"

namespace kelo::testing {

namespace fs = std::filesystem;

// Sets up a model host that works entirely from local, made-up data. fake_catalog supplies one
// whisper and one parakeet entry, and the ModelHostFixture constructor puts them, or a list the
// test passes, into the host along with an event recorder, downloads and probes. The host's data
// folder and the file helpers resolve to the same place under one temporary directory, so a file
// put in with install_whisper or write lies in the data folder the host is given.
inline std::vector<catalog::CatalogEntry> fake_catalog() {
    const catalog::Publisher pub{"hub.test", "mirror.test", "kelo-models"};
    using catalog::ModelFamily;
    const char* rev = "0123456789abcdef0123456789abcdef01234567";
    return {
        catalog::make_entry({"alpha",
                             "Alpha",
                             ModelFamily::whisper,
                             {true, true, true, false, true, true},
                             99,
                             1000,
                             "alpha.gguf",
                             "alpha-gguf",
                             rev,
                             "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                            pub),
        catalog::make_entry({"beta",
                             "Beta",
                             ModelFamily::parakeet,
                             {false, true, false, false, false, true},
                             1,
                             2000,
                             "beta.gguf",
                             "beta-gguf",
                             rev,
                             "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"},
                            pub),
    };
}

class ModelHostFixture {
public:
    explicit ModelHostFixture(std::vector<catalog::CatalogEntry> models = fake_catalog()) {
        // Captures the root path by value, so the callback does not refer back to the fixture. It
        // spells out the same folder as data(); the two have to change together, or the helpers
        // would write outside the host's data folder.
        host.data_dir = [root = fs::path(dir.path())]() -> Result<fs::path> {
            return root / "com.fernwick.kelo";
        };
        host.catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(std::move(models));
        // The same object as the fixture's `events`, so a test reads there what the host emits.
        host.events = events;
        host.downloads = std::make_shared<models::Downloads>();
        host.probes = std::make_shared<models::ModelProbes>();
    }

    fs::path data() const { return fs::path(dir.path()) / "com.fernwick.kelo"; }
    // Just computes a path: the id is not checked against the catalog, and nothing is created
    // until install_whisper or write runs.
    fs::path folder(const std::string& id) const { return data() / "models" / id; }

    // Writes a tiny whisper model as `id`'s model.bin. Without languages the
    // file lists none and claims no detection or translation.
    fs::path install_whisper(const std::string& id, bool with_languages = true, uint32_t seed = 1) const {
        fs::create_directories(folder(id));
        transcribe_test::GgufFixture f;
        engine_test::WhisperFixtureConfig config;
        config.seed = seed;
        config.multilingual = with_languages;
        engine_test::fill_whisper_fixture(f, config);
        // Comes after the fill and before the write, because model.bin gets what `f` holds when it
        // is written.
        if (!with_languages) f.remove("general.languages");
        return f.write((folder(id) / "model.bin").string());
    }

    fs::path write(const std::string& id, const std::string& name, const std::string& bytes) const {
        fs::create_directories(folder(id));
        // The temporary stream is closed at the end of this statement, so the bytes are flushed
        // before the path is returned. An existing file of that name is replaced.
        std::ofstream(folder(id) / name, std::ios::binary) << bytes;
        return folder(id) / name;
    }

    // A missing file reads as an empty string, the same as a file with no bytes.
    std::string read(const std::string& id, const std::string& name) const {
        std::ifstream in(folder(id) / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Declared before the host, so it is ready when the constructor body asks for its path and is
    // destroyed after the host.
    transcribe_test::TempDir dir;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    models::ModelHost host;
};

}  // namespace kelo::testing
