// Every variant's tensors are rows of Parakeet's checked table: each file
// loads, and each of its tensors left out, given a type no weight may have or
// made wider is refused at load by name.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/sortformer_fixture.h"
#include "support/parakeet_fixture.h"

namespace {

struct Variant {
    const char* name;
    std::function<void(engine_test::ParakeetFixture&)> change;
    bool diarizer = false;  // an embedded diariser under "sortformer."
};

TEST(ParakeetTables, EveryTensorOfEachVariantIsChecked) {
    const Variant variants[] = {
        {"tdt", nullptr},
        {"rnnt", [](engine_test::ParakeetFixture& f) { f.head = "rnnt"; }},
        {"ctc", [](engine_test::ParakeetFixture& f) { f.head = "ctc"; }},
        {"prompted", [](engine_test::ParakeetFixture& f) { f.num_prompts = 2; }},
        {"multi-speaker",
         [](engine_test::ParakeetFixture& f) {
             f.speaker_kernels = true;
             f.background_kernel = true;
         },
         true},
    };
    transcribe_test::TempDir dir;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        engine_test::ParakeetFixture fx;
        fx.n_layers = 1;
        fx.pred_layers = 1;
        if (v.change) v.change(fx);
        transcribe_test::GgufFixture f;
        fx.fill(f);
        if (v.diarizer) {
            engine_test::SortformerFixture sf;
            sf.fill_diarizer(f, "sortformer.");
            f.set_bool("stt.parakeet.diarizer.embedded", true);
        }
        const std::string path = f.write(dir.file(std::string(v.name) + ".gguf"));
        EXPECT_GT(engine_test::expect_every_tensor_checked(path), 3);
    }
}

}  // namespace
