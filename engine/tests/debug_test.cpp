// Tensor dump files and the once-per-process dump switch.
#include "engine/core/runtime/debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core/decode/causal_greedy.h"
#include "engine/testing/gguf_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// Exercises the tensor dump by writing into a temporary directory and comparing the resulting
// files and stderr messages with exact text. Whether dumping is on is process-wide state, settled
// from TRANSCRIBE_DUMP_DIR at the first query, so the fixture resets it, sets the variable and
// forces the decision before a test body runs. Tests then dump tensors or plain arrays, some under
// a pushed scope prefix, and read the files back. A file that can't be opened reads as an empty
// string, so a missing dump fails the comparison instead of throwing.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Dumps : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the first query: a decision left by an earlier test in this process
        // would otherwise stand, and the new directory would be ignored.
        transcribe::debug::testing::reset_dump_state();
        setenv("TRANSCRIBE_DUMP_DIR", dir_.path().c_str(), 1);
        testing::internal::CaptureStderr();
        // This call settles the switch and prints the announcement, which is captured here so that
        // it stays out of the messages the tests compare exactly.
        ASSERT_TRUE(transcribe::debug::dump_enabled());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "transcribe-debug: dumping tensors to " + dir_.path() + "\n");
    }
    void TearDown() override {
        // Both the variable and the decision go, or the next test's first query could turn dumping
        // on into this test's directory.
        unsetenv("TRANSCRIBE_DUMP_DIR");
        transcribe::debug::testing::reset_dump_state();
    }
    // A host-memory F32 (or other type) tensor with the given extents.
    ggml_tensor* tensor(ggml_type type, std::vector<int64_t> ne) {
        if (ctx_ == nullptr) {
            // Zero-initialising leaves no_alloc false, so tensor data lives in the context's 1 MiB
            // pool and can be written right after creation.
            ggml_init_params p{};
            p.mem_size = 1 << 20;
            ctx_ = ggml_init(p);
        }
        return ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    }
    ~Dumps() override {
        // Stays null in a test that never calls tensor(), such as HostArrays.
        if (ctx_ != nullptr) ggml_free(ctx_);
    }
    transcribe_test::TempDir dir_;
    ggml_context* ctx_ = nullptr;
};

TEST(DumpSwitch, DecidedOnceAtTheFirstCall) {
    transcribe::debug::testing::reset_dump_state();
    unsetenv("TRANSCRIBE_DUMP_DIR");
    // The first query after the reset, so the off state is fixed here while the variable is unset.
    EXPECT_FALSE(transcribe::debug::dump_active());
    EXPECT_FALSE(transcribe::debug::dump_enabled());
    setenv("TRANSCRIBE_DUMP_DIR", "/tmp", 1);
    EXPECT_FALSE(transcribe::debug::dump_enabled()) << "setting it later has no effect";
    EXPECT_FALSE(transcribe::debug::dump_active());
    unsetenv("TRANSCRIBE_DUMP_DIR");
    EXPECT_EQ(transcribe::debug::dump_level(), 0);
    EXPECT_EQ(transcribe::debug::dump_filter(), nullptr);
    // Drops the settled off state so that it doesn't outlive this test.
    transcribe::debug::testing::reset_dump_state();
}

TEST_F(Dumps, TensorFilesCarryDataAndDescription) {
    // ggml's {3, 2, 1, 1} is written as shape [2, 3]: trailing ones dropped and the order reversed
    // to row-major.
    ggml_tensor* t = tensor(GGML_TYPE_F32, {3, 2, 1, 1});
    float* v = static_cast<float*>(t->data);
    // The NaN is passed over by min (-2) and max (5) but makes the mean null, since JSON has no
    // NaN.
    const float values[] = {1, -2, 3, 4, 5, NAN};
    std::memcpy(v, values, sizeof values);
    transcribe::debug::push_scope("outer.");
    // Only the innermost scope prefixes the file name: enc.out, not outer.enc.out. The JSON "name"
    // stays "out".
    transcribe::debug::push_scope("enc.");
    transcribe::debug::dump_tensor("out", t, "encoder");
    transcribe::debug::pop_scope();
    transcribe::debug::pop_scope();

    const std::string raw = read_file(dir_.file("enc.out.f32"));
    ASSERT_EQ(raw.size(), sizeof values);
    // Compares the first five floats (20 bytes); the NaN in the sixth is left out.
    EXPECT_EQ(std::memcmp(raw.data(), values, 20), 0);
    EXPECT_EQ(
        read_file(dir_.file("enc.out.json")),
        "{\n  \"name\": \"out\",\n  \"stage\": \"encoder\",\n  \"shape\": [2, 3],\n  \"dtype\": \"f32\",\n"
        "  \"layout\": \"row-major\",\n  \"min\": -2,\n  \"max\": 5,\n  \"mean\": null,\n"
        "  \"source\": {\"kind\": \"cpp\"}\n}\n");

    ggml_tensor* col = tensor(GGML_TYPE_F32, {5});
    std::memset(col->data, 0, 20);
    // With both scopes popped, the file name carries no prefix.
    transcribe::debug::dump_tensor("col", col, nullptr);
    EXPECT_NE(read_file(dir_.file("col.json")).find("  \"shape\": [5],\n  \"dtype\""), std::string::npos);
}

TEST_F(Dumps, RefusedTensorsWriteNothing) {
    ggml_tensor* f16 = tensor(GGML_TYPE_F16, {4});
    ggml_tensor* f32 = tensor(GGML_TYPE_F32, {4});
    testing::internal::CaptureStderr();
    transcribe::debug::dump_tensor("enc/out", f32, nullptr);
    transcribe::debug::dump_tensor("half", f16, nullptr);
    transcribe::debug::dump_tensor("none", nullptr, nullptr);
    transcribe::debug::dump_tensor("", f32, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "transcribe-debug: dump_tensor: rejecting unsafe name \"enc/out\"\n"
              "transcribe-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n"
              "transcribe-debug: dump_tensor(\"none\"): null tensor\n"
              "transcribe-debug: dump_tensor: rejecting unsafe name \"\"\n");
    // Each refusal has to happen before a file is created, so not even an empty one may remain.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(Dumps, HostArrays) {
    const float data[6] = {1, 2, 3, 4, 5, 6};
    const int64_t bad_shape[2] = {2, 4};
    const int64_t zero_shape[2] = {2, 0};
    testing::internal::CaptureStderr();
    transcribe::debug::dump_host_f32("x", data, 6, bad_shape, 2, nullptr);
    // The extent check comes before the product check: 2 * 0 would also differ from 6, but the
    // message names shape[1].
    transcribe::debug::dump_host_f32("x", data, 6, zero_shape, 2, nullptr);
    // Null data is reported first, although bad_shape's product of 8 is wrong too.
    transcribe::debug::dump_host_f32("x", nullptr, 6, bad_shape, 2, nullptr);
    transcribe::debug::dump_host_f32("x", data, 6, nullptr, 2, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "transcribe-debug: dump_host_f32(\"x\"): shape product 8 != n_elem 6\n"
              "transcribe-debug: dump_host_f32(\"x\"): non-positive shape[1]=0\n"
              "transcribe-debug: dump_host_f32(\"x\"): null data or zero elements\n"
              "transcribe-debug: dump_host_f32(\"x\"): missing shape\n");

    // Already in row-major order, so it is written unreversed, unlike a tensor's extents.
    const int64_t shape[2] = {2, 3};
    transcribe::debug::push_scope("mel.");
    // An empty stage leaves the "stage" line out. Here the scope prefix goes into the JSON "name"
    // as well as the file name.
    transcribe::debug::dump_host_f32("feat", data, 6, shape, 2, "");
    transcribe::debug::pop_scope();
    EXPECT_EQ(read_file(dir_.file("mel.feat.json")),
              "{\n  \"name\": \"mel.feat\",\n  \"shape\": [2, 3],\n  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n  \"min\": 1,\n  \"max\": 6,\n  \"mean\": 3.5,\n"
              "  \"source\": {\"kind\": \"cpp\"}\n}\n");
    EXPECT_EQ(read_file(dir_.file("mel.feat.f32")).size(), 24u);
}

// Each tap of a prefill lands under its stage, the middle block's only when
// asked for; the blocks' files take the names their graph gave them.
TEST_F(Dumps, PrefillTapsEachUnderTheirStage) {
    transcribe::causal_lm::PrefillGraph g;
    ggml_tensor** taps[] = {&g.token_emb,  &g.with_audio,      &g.block0, &g.block_mid,
                            &g.block_last, &g.out_before_head, &g.logits};
    for (ggml_tensor** tap : taps) {
        *tap = tensor(GGML_TYPE_F32, {2});
        std::memset((*tap)->data, 0, 8);
    }
    // Only the middle and last blocks need names set; block 0's file is expected as
    // dec.block.0.out without one.
    ggml_set_name(g.block_mid, "dec.block.1.out");
    ggml_set_name(g.block_last, "dec.block.2.out");
    // Pairs of file stem and stage. They differ for the blocks: the last one's file carries its
    // index, its stage says "last".
    const std::pair<const char*, const char*> without_mid[] = {{"dec.token_emb", "dec.token_emb"},
                                                               {"dec.audio_injected", "dec.audio_injected"},
                                                               {"dec.block.0.out", "dec.block.0"},
                                                               {"dec.block.2.out", "dec.block.last"},
                                                               {"dec.out_before_head", "dec.out_before_head"},
                                                               {"dec.logits_raw", "dec.logits_raw"}};
    transcribe::causal_lm::dump_prefill_taps(g, false);
    for (const auto& [name, stage] : without_mid) {
        EXPECT_NE(read_file(dir_.file(std::string(name) + ".json"))
                      .find(std::string("\"stage\": \"") + stage + "\""),
                  std::string::npos)
            << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("dec.block.1.out.json")));
    // The prefix gives the second run its own file names, so files left by the first can't satisfy
    // the checks below.
    transcribe::debug::push_scope("mid.");
    transcribe::causal_lm::dump_prefill_taps(g, true);
    transcribe::debug::pop_scope();
    EXPECT_NE(read_file(dir_.file("mid.dec.block.1.out.json")).find("\"stage\": \"dec.block.mid\""),
              std::string::npos);
    // Asking for the middle block adds it to the other taps; the logits are still written.
    EXPECT_TRUE(std::filesystem::exists(dir_.file("mid.dec.logits_raw.f32")));
}

}  // namespace
