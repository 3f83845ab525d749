// libFuzzer target over the model loaders: each input is written to a file
// and opened with transcribe_model_load_file (a legacy whisper .bin by its
// magic, GGUF otherwise); with KELO_FUZZ_RUN=1 a model that loads is also
// run once on a short tone (slow: a whole window each time). Built only by
// engine/tools/fuzz_loaders.sh, never by the project's build.
//
// With KELO_FUZZ_SEEDS=<dir> the initialisation writes the seed corpus first:
// a complete tiny whisper GGUF model and the same model as a legacy .bin.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/runtime/engine_log.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

// Turns each fuzzer input into a file on disk, hands its path to the model loader and frees
// whatever loads. The initialiser runs once before the first input and fixes the path and the run
// flag, which every later input reads. When seeds are asked for, it first writes a GGUF fixture,
// then reads that file back and re-encodes its tensors under their legacy names in the legacy
// layout.
std::string g_input_path;
bool g_run = false;

// Swallows log messages; it is installed unless KELO_FUZZ_VERBOSE is set.
void quiet(int32_t, const char*, void*) {}

// Copies the integer's own bytes, so the file takes the host's byte order.
void put_i32(std::string& out, int32_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Legacy names of the fixture's tensors; the fixture's layer count is 1.
std::string old_name(const std::string& name) {
    static const std::pair<const char*, const char*> fixed[] = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    for (const auto& [canonical, old] : fixed) {
        if (name == canonical) return old;
    }
    // Two canonical names may share a legacy one: norm_attn and norm_self both become attn_ln, so
    // a block holding both would give two records of the same name.
    static const std::pair<const char*, const char*> parts[] = {
        {"norm_attn", "attn_ln"},
        {"attn.q", "attn.query"},
        {"attn.k", "attn.key"},
        {"attn.v", "attn.value"},
        {"attn.out", "attn.out"},
        {"norm_self", "attn_ln"},
        {"self_attn.q", "attn.query"},
        {"self_attn.k", "attn.key"},
        {"self_attn.v", "attn.value"},
        {"self_attn.out", "attn.out"},
        {"norm_cross", "cross_attn_ln"},
        {"cross_attn.q", "cross_attn.query"},
        {"cross_attn.k", "cross_attn.key"},
        {"cross_attn.v", "cross_attn.value"},
        {"cross_attn.out", "cross_attn.out"},
        {"norm_ffn", "mlp_ln"},
        {"ffn.fc1", "mlp.0"},
        {"ffn.fc2", "mlp.2"},
    };
    for (const char* side : {"enc", "dec"}) {
        const std::string prefix = std::string(side) + ".blocks.0.";
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        for (const auto& [canonical, old] : parts) {
            const std::string c = canonical;
            // The added dot makes the match end on a whole name part. For
            // "dec.blocks.0.self_attn.q.weight" the rest is "self_attn.q.weight", which matches
            // "self_attn.q" and gives "decoder.blocks.0.attn.query.weight".
            if (rest.rfind(c + ".", 0) == 0) {
                return std::string(side[0] == 'e' ? "encoder" : "decoder") + ".blocks.0." + old +
                       rest.substr(c.size());
            }
        }
    }
    // An empty name tells legacy_bytes to write no record for the tensor.
    return {};
}

// The fixture model as a legacy file: the geometry check wants a real
// vocabulary size, so the token embedding is rebuilt for 51864 tokens.
std::string legacy_bytes(const std::string& gguf_path, const engine_test::WhisperFixtureConfig& config) {
    ggml_context* data = nullptr;
    gguf_init_params gp{};
    // With no_alloc false the tensor data is read into the ggml context too; the copies below need
    // those bytes, not just the shapes.
    gp.no_alloc = false;
    gp.ctx = &data;
    gguf_context* g = gguf_init_from_file(gguf_path.c_str(), gp);
    if (g == nullptr) return {};
    constexpr int32_t kVocab = 51864;
    std::string out;
    put_i32(out, 0x67676d6c);
    // d_model and n_heads appear twice because the header describes the audio side and the text
    // side separately. The order is the format, as no field carries a name.
    for (int32_t v :
         {kVocab, config.max_source_positions, config.d_model, config.n_heads, config.enc_layers,
          config.max_target_positions, config.d_model, config.n_heads, config.dec_layers, config.n_mels, 1}) {
        put_i32(out, v);
    }
    put_i32(out, config.n_mels);
    put_i32(out, 201);
    const ggml_tensor* fb = ggml_get_tensor(data, "frontend.mel_filterbank");
    out.append(static_cast<const char*>(fb->data), ggml_nbytes(fb));
    // The count must match the list below. Each token is its length and then its bytes, so the
    // empty one is a bare zero.
    put_i32(out, 4);
    for (const char* t : {"a", "b", "hello", ""}) {
        put_i32(out, static_cast<int32_t>(std::strlen(t)));
        out += t;
    }
    // One tensor record: dimension count, name length, type, the dimensions, the name without a
    // terminator, then the raw data with no padding.
    auto record = [&](const std::string& name, int32_t type, const std::vector<int32_t>& ne,
                      const void* bytes, size_t n) {
        put_i32(out, static_cast<int32_t>(ne.size()));
        put_i32(out, static_cast<int32_t>(name.size()));
        put_i32(out, type);
        for (int32_t v : ne) put_i32(out, v);
        out += name;
        out.append(static_cast<const char*>(bytes), n);
    };
    for (ggml_tensor* t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
        const std::string name = old_name(ggml_get_name(t));
        if (name.empty()) continue;
        if (name == "decoder.token_embedding.weight") {
            // With d_model 2 this is 2 × 51864 = 103728 half floats, 207456 bytes, all about 0.01.
            // The fixture's own embedding data is not used.
            const std::vector<ggml_fp16_t> embd(static_cast<size_t>(config.d_model) * kVocab,
                                                ggml_fp32_to_fp16(0.01f));
            record(name, GGML_TYPE_F16, {config.d_model, kVocab}, embd.data(),
                   embd.size() * sizeof(ggml_fp16_t));
            continue;
        }
        std::vector<int32_t> ne;
        for (int i = 0; i < ggml_n_dims(t); ++i) ne.push_back(static_cast<int32_t>(t->ne[i]));
        // The convolution biases are stored with two dimensions: {2} becomes {1, 2}. The element
        // count stays the same, so the data is copied unchanged.
        if (name == "encoder.conv1.bias" || name == "encoder.conv2.bias") ne = {1, ne[0]};
        record(name, t->type, ne, t->data, ggml_nbytes(t));
    }
    // Freed only after the loop, because the tensors and their data live in the ggml context.
    // gguf_free does not release that context, hence the second call.
    gguf_free(g);
    ggml_free(data);
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // loader opens it. Truncation keeps the tail of a longer earlier input out.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_seeds(const std::string& dir) {
    engine_test::WhisperFixtureConfig config;
    // old_name knows block 0 only; tensors of a second layer would be left out of the legacy file.
    config.enc_layers = config.dec_layers = 1;
    // Narrow: the legacy token embedding holds 51864 rows of d_model, and
    // the legacy format knows only a feed-forward width of 4 × d_model.
    config.d_model = 2;
    config.n_heads = 1;
    config.ffn_dim = 8;
    config.max_source_positions = 1500;
    config.max_target_positions = 16;
    transcribe_test::GgufFixture f;
    engine_test::fill_whisper_fixture(f, config);
    // The legacy seed is built by reading this file back, so it has to be written first.
    const std::string gguf = f.write(dir + "/whisper.gguf");
    write_file(dir + "/whisper.bin", legacy_bytes(gguf, config));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("KELO_FUZZ_SEEDS"); seeds != nullptr && seeds[0] != '\0')
        write_seeds(seeds);
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps parallel fuzzing processes from overwriting each other's input. An
    // empty TMPDIR counts as unset.
    g_input_path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelo-fuzz-" +
                   std::to_string(getpid()) + ".model";
    // Only the variable's presence counts, so KELO_FUZZ_RUN=0 turns runs on as well.
    g_run = std::getenv("KELO_FUZZ_RUN") != nullptr;
    if (std::getenv("KELO_FUZZ_VERBOSE") == nullptr) transcribe::set_log_callback(&quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_file(g_input_path, std::string(reinterpret_cast<const char*>(data), size));
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    transcribe_model* model = nullptr;
    // A refused file is an ordinary outcome and returns 0 like a loaded one; what the fuzzer looks
    // for is a crash or a sanitizer report.
    if (transcribe_model_load_file(g_input_path.c_str(), &lp, &model) != TRANSCRIBE_OK || model == nullptr)
        return 0;
    if (!g_run) {
        transcribe_model_free(model);
        return 0;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK) {
        std::vector<float> pcm(1600);
        // A sine of amplitude 0.3 with a period of about 126 samples, so the 1600 samples hold
        // nearly 13 cycles. The result of the run is ignored, since failing is allowed.
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        transcribe_session_free(session);
    }
    // The model goes last, after the session that was made from it.
    transcribe_model_free(model);
    return 0;
}
