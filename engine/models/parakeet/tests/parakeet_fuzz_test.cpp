// Crafted and damaged Parakeet files end in a status, never in an abort
// inside ggml or an allocation sized from a forged count.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using engine_test::ParakeetFixture;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Loads the file and, when that works, runs a short input and a second of
// audio, long enough to build and compute every graph.
transcribe_status load_and_run(const std::string& path) {
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    // A refused load leaves the model null and ends here with its status. After a successful load
    // the function still returns the load status, so failures of the session or of a run never
    // reach the caller; those steps only have to return.
    if (model == nullptr) return st;
    transcribe_session_params sp;
    // Init fills in the defaults, so it has to come before the thread count is set.
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* s = nullptr;
    if (transcribe_session_init(model, &sp, &s) == TRANSCRIBE_OK) {
        const std::vector<float> pcm = engine_test::test_audio(16000);
        // Sixteen samples are one millisecond at 16 kHz, which takes the path for input too short
        // to be useful before the full second is tried on the same session. Both run statuses are
        // dropped on purpose: a damaged file may load and then fail here.
        transcribe_run(s, pcm.data(), 16, nullptr);
        transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        // The session keeps a pointer to its model, so it is freed first.
        transcribe_session_free(s);
    }
    transcribe_model_free(model);
    return st;
}

// Each row damages one aspect of an otherwise complete fixture file and expects the load to fail.
// The failure status is left open in the table; the CTC case at the end pins it.
TEST(ParakeetFuzz, CraftedCountsAreRefused) {
    const std::pair<const char*, std::function<void(GgufFixture&)>> cases[] = {
        {"layer count above INT32_MAX",
         [](GgufFixture& f) { f.set_u32("stt.parakeet.encoder.n_layers", 0xFFFFFFF0u); }},
        {"layer count of two billion",
         [](GgufFixture& f) { f.set_u32("stt.parakeet.encoder.n_layers", 2000000000u); }},
        {"predictor layers of two billion",
         [](GgufFixture& f) { f.set_u32("stt.parakeet.predictor.n_layers", 2000000000u); }},
        {"vocabulary above INT32_MAX",
         [](GgufFixture& f) { f.set_u32("stt.parakeet.predictor.vocab", 0x80000001u); }},
        {"mels not divisible by 8", [](GgufFixture& f) { f.set_u32("stt.frontend.num_mels", 20); }},
        {"huge attention window",
         [](GgufFixture& f) {
             // Each side fits an int32_t, but their sum of four billion does not, so a check that
             // adds them in 32 bits first would overflow.
             f.set_i32("stt.parakeet.encoder.att_context_left", 2000000000);
             f.set_i32("stt.parakeet.encoder.att_context_right", 2000000000);
         }},
        {"huge convolution context",
         [](GgufFixture& f) {
             // 1 << 30 is 1073741824. The right side is a plain 0, so the row offers an explicit
             // causal padding whose left part is far beyond the kernel.
             f.set_i32("stt.parakeet.encoder.conv_context_left", 1 << 30);
             f.set_i32("stt.parakeet.encoder.conv_context_right", 0);
         }},
        {"huge prompt count",
         [](GgufFixture& f) {
             // 0x7FFFFFFF is INT32_MAX, so the count survives a conversion to a signed integer.
             // The other prompt keys are filled with acceptable values, one locale with index 0
             // and the relu activation, so that neither the dictionary nor the activation is a
             // reason to refuse the file.
             f.set_u32("stt.parakeet.prompt.num_prompts", 0x7FFFFFFFu);
             f.set_u32("stt.parakeet.prompt.hidden", 4);
             f.set_str("stt.parakeet.prompt.field", "x");
             f.set_str("stt.parakeet.prompt.activation", "relu");
             f.set_str_array("stt.parakeet.prompt.dictionary.locales", {"a"});
             f.set_i32_array("stt.parakeet.prompt.dictionary.indices", {0});
         }},
    };
    TempDir dir;
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        // The fixture and the file are rebuilt for each row, so one row's damage does not carry
        // into the next. The mutation runs after fill because it overwrites keys that fill has
        // written.
        ParakeetFixture fx;
        GgufFixture f;
        fx.fill(f);
        mutate(f);
        EXPECT_NE(load_and_run(f.write(dir.file("crafted.gguf"))), TRANSCRIBE_OK);
    }
    // A CTC head of one class.
    ParakeetFixture ctc;
    ctc.head = "ctc";
    // The fixture's own head tensors are left out so that the two added below can take their
    // names.
    ctc.omit = {"head.ctc.weight", "head.ctc.bias"};
    GgufFixture f;
    ctc.fill(f);
    // The shape is one class by the model width of 32, hence 32 values. The blank is the last
    // class, so with a single class it would be index 0 and no token would remain.
    f.add_f32("head.ctc.weight", {1, 32, 1}, std::vector<float>(32, 0.0f));
    f.add_f32("head.ctc.bias", {1}, {0.0f});
    EXPECT_EQ(load_and_run(f.write(dir.file("ctc1.gguf"))), TRANSCRIBE_ERR_GGUF_LOAD);
}

// Streaming sizes from the file that the window and chunk arithmetic
// multiplies by samples per frame (cache-aware chunks, buffered menus) once
// overflowed it at stream begin: refused at load, named in the log.
TEST(ParakeetFuzz, StreamingSizesBeyondTheContextAreRefused) {
    ParakeetFixture streaming;
    streaming.head = "rnnt";
    streaming.style = "chunked_limited";
    streaming.att_left = 4;
    streaming.att_right = 1;
    // With the whole kernel - 1 on the left and nothing on the right the convolution is causal and
    // keeps the frame count, so the convolution check has no objection to this fixture.
    streaming.conv_left = streaming.conv_kernel - 1;
    streaming.conv_right = 0;
    ParakeetFixture buffered;
    buffered.head = "rnnt";
    buffered.style = "chunked_limited_with_rc";
    buffered.chunk_left = {4};
    buffered.chunk_chunk = {2};
    buffered.chunk_right = {1};
    const char* kPre = "stt.parakeet.encoder.streaming.pre_encode_cache_size";
    const char* kFirst = "stt.parakeet.encoder.streaming.sampling_frames_first";
    // The rows share two fixtures through const pointers. A change is applied to the filled
    // GgufFixture, so the shared fixtures stay as they were set up above.
    const struct {
        const char* what;
        const ParakeetFixture* fixture;
        std::function<void(GgufFixture&)> change;
        const char* message;
    } cases[] = {
        {"pre-encode cache of INT32_MAX frames", &streaming,
         [&](GgufFixture& f) { f.set_i32(kPre, INT32_MAX); },
         "parakeet: streaming pre_encode_cache_size 2147483647 is outside 0..65536"},
        {"first chunk of INT32_MAX frames", &streaming, [&](GgufFixture& f) { f.set_i32(kFirst, INT32_MAX); },
         "parakeet: streaming sampling_frames_first 2147483647 is outside 0..65536"},
        {"context menu right of 2^30", &streaming,
         [](GgufFixture& f) {
             // The array is read as pairs, and the first must equal the fixture's att_left and
             // att_right, here (4, 1). Keeping it valid lets the check reach the second pair, (4,
             // 1073741824), which is the one named in the message.
             f.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 1 << 30});
         },
         "parakeet: att_context_size_choices entry (4, 1073741824) is outside -1..65536"},
        {"buffered left menu of 2^30", &buffered,
         [](GgufFixture& f) { f.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", {1 << 30}); },
         "parakeet: att_chunk_left_choices entry 1073741824 is outside -1..65536"},
        {"buffered chunk menu of INT32_MAX", &buffered,
         [](GgufFixture& f) { f.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {INT32_MAX}); },
         "parakeet: att_chunk_chunk_choices entry 2147483647 is outside -1..65536"},
        {"buffered right menu of 2^30", &buffered,
         [](GgufFixture& f) { f.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", {1 << 30}); },
         "parakeet: att_chunk_right_choices entry 1073741824 is outside -1..65536"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GgufFixture f;
        c.fixture->fill(f);
        c.change(f);
        // The capture lives for one row, so the count below covers this load alone. Exactly one
        // matching line is expected: a repeated message fails the test too.
        LogCapture log;
        EXPECT_EQ(load_and_run(f.write(dir.file("streaming.gguf"))), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(log.count_containing(c.message), 1) << log.joined();
    }
}

// Convolution shapes whose depthwise step would hand the residual add one
// frame more or fewer than it takes: refused at load, named in the log.
TEST(ParakeetFuzz, ConvolutionsThatChangeTheFrameCountAreRefused) {
    // A side of -1 means not given. With T frames in, the depthwise step gives T + left + right -
    // (kernel - 1) out: for kernel 9, (7, 0) gives T - 1 and (4, 5) gives T + 1. An even kernel of
    // 8 needs 7 frames of padding, which cannot be split into two equal sides.
    struct Case {
        const char* what;
        int32_t kernel, left, right;
        const char* message;
    };
    const Case cases[] = {
        {"even kernel, symmetric padding", 8, -1, -1, "parakeet: conv_kernel (8) must be odd"},
        {"even kernel, one side given", 8, 7, -1, "parakeet: conv_kernel (8) must be odd"},
        {"causal context one short", 9, 7, 0,
         "parakeet: conv_context_left (7) + conv_context_right (0) must be conv_kernel - 1 (8)"},
        {"context one long", 9, 4, 5,
         "parakeet: conv_context_left (4) + conv_context_right (5) must be conv_kernel - 1 (8)"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetFixture fx;
        fx.n_layers = 1;
        fx.conv_kernel = c.kernel;
        fx.conv_left = c.left;
        fx.conv_right = c.right;
        LogCapture log;
        EXPECT_EQ(load_and_run(fx.write(dir, "conv.gguf")), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(c.message, 3)) << log.joined();
    }
    // The shapes that keep the count still load and run.
    for (const auto& [left, right] : {std::pair{-1, -1}, {8, 0}, {4, 4}, {2, 6}}) {
        // The kernel stays at the fixture's default here. The three explicit pairs each add up to
        // 8, which is kernel - 1 for a kernel of 9, and (-1, -1) leaves the padding to the loader.
        ParakeetFixture fx;
        fx.n_layers = 1;
        fx.conv_left = left;
        fx.conv_right = right;
        EXPECT_EQ(load_and_run(fx.write(dir, "ok.gguf")), TRANSCRIBE_OK) << left << ", " << right;
    }
}

// Reads the whole file as bytes. Binary mode keeps line-end translation from altering them on
// Windows. A file that cannot be opened gives an empty string, which the caller's first load would
// then report.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Damages a small, valid file in two ways: by cutting it at regular lengths, which must fail, and
// by overwriting bytes near its start, which must merely return.
TEST(ParakeetFuzz, TruncationsAndHeaderFlipsGiveStatuses) {
    TempDir dir;
    ParakeetFixture fx;
    fx.n_layers = 1;
    fx.pred_layers = 1;
    const std::string good = slurp(fx.write(dir, "good.gguf"));
    // The undamaged bytes must load after the same read and write round trip, otherwise the
    // failures below would prove nothing about the damage.
    ASSERT_EQ(load_and_run(dir.write_bytes("copy.gguf", good)), TRANSCRIBE_OK);
    // (The last 32 bytes may be alignment padding after the last tensor.)
    for (size_t len = 0; len + 32 < good.size(); len += good.size() / 40) {
        // The lengths start at 0, an empty file, and grow by a fortieth of the size: a file of
        // 40000 bytes is cut at 0, 1000, and so on up to 39000.
        EXPECT_NE(load_and_run(dir.write_bytes("cut.gguf", good.substr(0, len))), TRANSCRIBE_OK) << len;
    }
    // The metadata and tensor descriptions: everything before the data.
    const size_t header = std::min<size_t>(good.size(), 6000);
    // The fixed seed makes the sequence the same on each run, so a crash can be reproduced. Adding
    // or reordering draws changes all later files.
    std::mt19937 rng(42);
    for (int i = 0; i < 150; ++i) {
        std::string bad = good;
        const int flips = 1 + static_cast<int>(rng() % 3);
        // One to three bytes are replaced rather than inverted. A draw may hit the same position
        // twice or write the value already there, so a file can come out unchanged and load, which
        // is why no status is expected.
        for (int k = 0; k < flips; ++k) bad[rng() % header] = static_cast<char>(rng() & 0xff);
        load_and_run(dir.write_bytes("flip.gguf", bad));  // any status; it must return
    }
}

}  // namespace
