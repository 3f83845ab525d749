// The small valid model files of the families.
#include "engine/testing/family_seeds.h"

#include "engine/testing/canary_fixture.h"
#include "engine/testing/canary_qwen_fixture.h"
#include "engine/testing/funasr_nano_fixture.h"
#include "engine/testing/gigaam_fixture.h"
#include "engine/testing/granite_fixture.h"
#include "engine/testing/granite_nar_fixture.h"
#include "engine/testing/medasr_fixture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "engine/testing/moss_fixture.h"
#include "engine/testing/qwen3_asr_fixture.h"
#include "engine/testing/rigged_decoder.h"
#include "engine/testing/sensevoice_fixture.h"
#include "engine/testing/sortformer_fixture.h"
#include "engine/testing/voxtral_fixture.h"
#include "engine/testing/voxtral_realtime_fixture.h"
#include "engine/testing/whisper_fixture.h"

namespace engine_test {

using transcribe_test::GgufFixture;

namespace {

// One encoder and one decoder block, the decoder rigged to end on token.
template <class Config>
std::function<void(GgufFixture&)> one_block_rigged(void (*fill)(GgufFixture&, const Config&), int32_t token) {
    // Captures the function pointer and the token by value, so the result stays usable after this
    // call returns. Config is deduced from the signature of fill, and a new one is built on each
    // call, so fixtures share no settings.
    return [fill, token](GgufFixture& f) {
        Config c = rigged_config<Config>(token);
        // Comes after rigged_config, so these depths replace whatever it chose.
        c.enc_layers = c.dec_layers = 1;
        fill(f, c);
    };
}

}  // namespace

const std::vector<FamilySeed>& family_seeds() {
    // Built on the first call and kept for the rest of the program, so the reference returned
    // stays valid and later calls reuse the list. Each fill makes its own config, so a seed can be
    // written many times.
    static const std::vector<FamilySeed> seeds = {
        {"whisper",
         [](GgufFixture& f) {
             // A window of two seconds, so that a run reaches the decoder.
             WhisperFixtureConfig c;
             c.enc_layers = c.dec_layers = 1;
             // The three sizes of the window belong together: 32000 samples at 16 kHz are two
             // seconds, a hop of 160 makes 200 mel frames of them, and Whisper's stride-two
             // convolution leaves 100 encoder positions. Change one and the others have to follow.
             c.max_source_positions = 100;
             fill_whisper_fixture(f, c);
             // Set after the fill, since setting a key again replaces its value; before it, the
             // fill could put its own back.
             f.set_u32("stt.frontend.n_samples", 32000);
             f.set_u32("stt.frontend.nb_max_frames", 200);
         }},
        {"moonshine",
         [](GgufFixture& f) {
             MoonshineFixtureConfig c;
             c.enc_layers = c.dec_layers = 1;
             fill_moonshine_fixture(f, c);
         }},
        {"moonshine_streaming",
         [](GgufFixture& f) {
             StreamingFixtureConfig c;
             c.enc_layers = c.dec_layers = 1;
             c.sliding_windows = {3, 2};
             fill_streaming_fixture(f, c);
         }},
        {"canary",
         [](GgufFixture& f) {
             CanaryFixture c;
             c.enc_layers = c.dec_layers = 1;
             c.rig_token = CanaryTokens::kEndOfText;
             c.fill(f);
         }},
        {"cohere",
         [](GgufFixture& f) {
             CanaryFixture c;
             // This flag is all that sets the seed apart from canary above; depth and rigged token
             // are the same.
             c.cohere = true;
             c.enc_layers = c.dec_layers = 1;
             c.rig_token = CanaryTokens::kEndOfText;
             c.fill(f);
         }},
        {"sortformer",
         [](GgufFixture& f) {
             SortformerFixture c;
             c.enc_layers = c.tf_layers = 1;
             c.fill(f);
         }},
        {"gigaam",
         [](GgufFixture& f) {
             GigaamFixtureConfig c;
             c.n_layers = 1;
             // A blank adds no text in CTC or transducer decoding, so a model that keeps choosing
             // it yields an empty transcript.
             c.rig_class = GigaamTokens::kBlank;
             fill_gigaam_fixture(f, c);
         }},
        {"medasr",
         [](GgufFixture& f) {
             MedAsrFixtureConfig c;
             c.rig_token = MedAsrTokens::kThe;
             c.n_layers = 1;
             fill_medasr_fixture(f, c);
         }},
        {"sensevoice",
         [](GgufFixture& f) {
             SenseVoiceFixtureConfig c;
             c.rig_token = SenseVoiceTokens::kEn;
             c.tp_blocks = 0;
             fill_sensevoice_fixture(f, c);
         }},
        {"qwen3_asr", one_block_rigged(&fill_qwen3_fixture, Qwen3Tokens::kImEnd)},
        {"voxtral", one_block_rigged(&fill_voxtral_fixture, VoxtralTokens::kEos)},
        {"voxtral_realtime", one_block_rigged(&fill_realtime_fixture, RealtimeTokens::kEos)},
        {"canary_qwen", one_block_rigged(&fill_canary_qwen_fixture, CanaryQwenTokens::kEndOfText)},
        {"funasr_nano",
         [](GgufFixture& f) {
             FunAsrFixtureConfig c;
             // With zero tp_blocks the fill writes no enc.tp_encoders tensors, though it still
             // writes enc.tp_norm. n_blocks keeps its default of 2, which gives enc.encoders0.0
             // and enc.encoders.0.
             c.tp_blocks = 0;
             c.dec_layers = 1;
             // Both fields are needed: rig_token says which token wins, and rigged turns the
             // rigging on. The token is id 0, which the fill also writes as the end-of-sequence
             // id.
             c.rigged = true;
             c.rig_token = FunAsrTokens::kEndOfText;
             fill_funasr_fixture(f, c);
         }},
        {"granite",
         [](GgufFixture& f) {
             GraniteFixtureConfig c;
             c.rigged = true;
             c.rig_token = GraniteTokens::kEndOfText;
             // Only these two depths are cut to one; any other keeps the config's default.
             c.prj_layers = c.dec_layers = 1;
             fill_granite_fixture(f, c);
         }},
        {"granite_nar",
         [](GgufFixture& f) {
             GraniteNarFixtureConfig c;
             c.enc_layers = 2;
             c.layer_indices = {-1};
             c.prj_layers = c.dec_layers = 1;
             fill_granite_nar_fixture(f, c);
         }},
        {"moss", one_block_rigged(&fill_moss_fixture, MossTokens::kEos)},
    };
    return seeds;
}

}  // namespace engine_test
