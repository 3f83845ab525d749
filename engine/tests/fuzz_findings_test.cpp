// Model files that once stopped the process (a ggml assert, an overflow, an
// allocation sized from a forged count), found by the family fuzzer
// (engine/tools/fuzz) from the families' small files: each is now refused at
// load with a status and a line naming the fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/testing/family_seeds.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/gguf_rewrite.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

using transcribe_test::GgufFixture;
using transcribe_test::TensorDesc;

const engine_test::FamilySeed& seed(const std::string& name) {
    for (const engine_test::FamilySeed& s : engine_test::family_seeds())
        if (name == s.name) return s;
    ADD_FAILURE() << "no seed " << name;
    return engine_test::family_seeds().front();
}

struct Finding {
    const char* family;
    const char* what;
    std::function<void(GgufFixture&)> keys;  // a change to the seed's keys, or null
    const char* tensor;                      // the tensor changed after writing, or null
    std::function<void(TensorDesc&)> change;
    const char* message;  // a part of the refusal's level-3 line
};

std::function<void(GgufFixture&)> u32(const char* key, uint32_t value) {
    return [=](GgufFixture& f) { f.set_u32(key, value); };
}

std::function<void(GgufFixture&)> f32(const char* key, float value) {
    return [=](GgufFixture& f) { f.set_f32(key, value); };
}

std::function<void(TensorDesc&)> retype(ggml_type type) {
    return [=](TensorDesc& d) { d.type = type; };
}

// A third dimension of 2, the rows halved so the data stays the same size.
void third_dimension(TensorDesc& d) {
    d.ne[1] /= 2;
    d.ne[2] = 2;
}

void expect_findings_refused(const std::vector<Finding>& findings) {
    transcribe_test::TempDir dir;
    for (const Finding& f : findings) {
        SCOPED_TRACE(std::string(f.family) + ": " + f.what);
        GgufFixture fixture;
        seed(f.family).fill(fixture);
        if (f.keys) f.keys(fixture);
        const std::string path = fixture.write(dir.file("finding.gguf"));
        if (f.tensor != nullptr) {
            ASSERT_TRUE(transcribe_test::rewrite_tensor_file(path, f.tensor, f.change));
        }
        transcribe_test::LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        if (model != nullptr) transcribe_model_free(model);
        EXPECT_GE(log.count_containing(f.message), 1) << log.joined();
    }
}

TEST(FuzzFindings, ShapesGgmlWouldAbortOnAreRefused) {
    expect_findings_refused({
        {"canary", "an I32 token table", nullptr, "dec.embed.token.weight", retype(GGML_TYPE_I32),
         "canary: tensor \"dec.embed.token.weight\" type mismatch"},
        {"cohere", "an I32 token table", nullptr, "dec.embed.token.weight", retype(GGML_TYPE_I32),
         "cohere: tensor \"dec.embed.token.weight\" type mismatch"},
        {"cohere", "a 3-D token table", nullptr, "dec.embed.token.weight", third_dimension,
         "cohere: tensor \"dec.embed.token.weight\" has unexpected non-1 ne[2]=2"},
        {"moss", "an I32 token table", nullptr, "dec.token_embd.weight", retype(GGML_TYPE_I32),
         "moss: tensor \"dec.token_embd.weight\" type mismatch"},
        // A rotated width below one pair left the positions out of the
        // decoder's graph, whose input then had no buffer.
        {"moonshine_streaming", "a rotary factor of 1e-30",
         f32("stt.moonshine_streaming.partial_rotary_factor", 1e-30f), nullptr, nullptr,
         "moonshine_streaming: partial_rotary_factor=1e-30 rotates no pair of the decoder's 16-wide heads"},
        {"moonshine", "a rotary factor of 1e-30", f32("stt.moonshine.partial_rotary_factor", 1e-30f), nullptr,
         nullptr, "moonshine: partial_rotary_factor=1e-30 rotates no pair of the decoder's 16-wide heads"},
        {"moonshine", "16 heads of width 2",
         [](GgufFixture& f) {
             f.set_u32("stt.moonshine.encoder.n_heads", 16);
             f.set_u32("stt.moonshine.decoder.n_heads", 16);
         },
         nullptr, nullptr,
         "moonshine: partial_rotary_factor=0.9 rotates no pair of the decoder's 2-wide heads"},
        {"medasr", "heads of odd width", u32("stt.medasr.encoder.n_heads", 16), nullptr, nullptr,
         "medasr: encoder head width 1 (16 / 16 heads) must be even"},
        {"gigaam", "heads of odd width", u32("stt.gigaam.encoder.n_heads", 16), nullptr, nullptr,
         "gigaam: encoder head width 1 (16 / 16 heads) must be even"},
    });
}

TEST(FuzzFindings, SizesThatOverflowAreRefused) {
    expect_findings_refused({
        {"canary", "n_fft of 2^31", u32("stt.frontend.n_fft", 0x80000000u), nullptr, nullptr,
         "canary: frontend n_fft (-2147483648) must be a power of 2"},
    });
}

// A count is refused before anything is sized from it: a vector of layers,
// a cache of positions.
TEST(FuzzFindings, CountsBeyondTheFileAreRefused) {
    expect_findings_refused({
        {"moonshine", "2^31 - 1 decoder positions",
         u32("stt.moonshine.decoder.max_position_embeddings", INT32_MAX), nullptr, nullptr,
         "moonshine: max_position_embeddings 2147483647 is beyond 65536"},
        {"qwen3_asr", "1e8 decoder layers", u32("stt.qwen3_asr.decoder.n_layers", 100000000u), nullptr,
         nullptr, "qwen3_asr: decoder n_layers (100000000) is outside 0.."},
        {"qwen3_asr", "1e8 encoder layers", u32("stt.qwen3_asr.encoder.n_layers", 100000000u), nullptr,
         nullptr, "qwen3_asr: encoder n_layers (100000000) is outside 0.."},
        {"canary_qwen", "1e8 decoder layers", u32("stt.canary_qwen.decoder.n_layers", 100000000u), nullptr,
         nullptr, "canary_qwen: decoder n_layers (100000000) is outside 0.."},
    });
}

}  // namespace
