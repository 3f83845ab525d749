// The causal decoder's helpers, without the reference: its key/value cache
// made, kept and freed, the tables its graphs are sized and fed by (attention
// width, masks, chunk size, batched prefill inputs), and the gate/up packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/env.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/weights_fixture.h"

namespace {

using namespace transcribe::causal_lm;
using transcribe::KvCache;
using transcribe_test::LogCapture;

// kv_init takes the cache, the back end, then context length, key/value heads, head dimension,
// layers and element type. The test reuses one KvCache through refusals, two batched forms and
// repeated frees, so each stage also checks what the one before left behind.
TEST(CausalCache, InitSizesNamesAndFree) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    LogCapture log;
    KvCache cache;
    // The element type comes in as a plain number. The values 2 and 7 are neither GGML_TYPE_F32
    // nor GGML_TYPE_F16, so both forms refuse them with a message of their own, and the key tensor
    // stays null.
    EXPECT_FALSE(kv_init(cache, cpu, 16, 2, 8, 2, 2));
    EXPECT_TRUE(log.has("causal_lm kv_init: unsupported kv_type=2", 3));
    EXPECT_FALSE(kv_init_batched(cache, cpu, 16, 2, 8, 2, 3, 7));
    EXPECT_TRUE(log.has("causal_lm kv_init_batched: unsupported kv_type=7", 3));
    EXPECT_EQ(cache.k, nullptr);

    // Keys and values each get 2048 positions x 8 heads x 128 values x 28 layers = 58,720,256
    // elements.
    ASSERT_TRUE(kv_init(cache, cpu, 2048, 8, 128, 28, GGML_TYPE_F16));
    EXPECT_EQ(ggml_nelements(cache.k), 58'720'256);
    EXPECT_EQ(ggml_nelements(cache.v), 58'720'256);
    EXPECT_EQ(cache.k->type, GGML_TYPE_F16);
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
    EXPECT_STREQ(ggml_get_name(cache.v), "kv_self_v");
    EXPECT_EQ(cache.n_ctx, 2048);
    EXPECT_EQ(cache.n_seq, 1);
    // The probe starts at 1, so a read that wrote nothing would fail. Its 4096 half floats are
    // 8192 bytes, which is also how far before the end the last window begins. Start, middle and
    // end together show that the whole buffer was cleared, not only its head.
    std::vector<ggml_fp16_t> probe(4096, 1);
    for (size_t at : {size_t{0}, ggml_nbytes(cache.v) / 2, ggml_nbytes(cache.v) - 8192}) {
        ggml_backend_tensor_get(cache.v, probe.data(), at, 8192);
        EXPECT_TRUE(std::all_of(probe.begin(), probe.end(), [](ggml_fp16_t h) { return h == 0; })) << at;
    }
    kv_free(cache);

    // With one sequence the batched initialiser gives the single cache's tensor names, without the
    // "_batched" suffix that four sequences get below.
    ASSERT_TRUE(kv_init_batched(cache, cpu, 16, 2, 8, 3, 1, GGML_TYPE_F32));
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k") << "one sequence is a single cache";
    EXPECT_EQ(cache.n_seq, 1);
    kv_free(cache);
    ASSERT_TRUE(kv_init_batched(cache, cpu, 16, 2, 8, 3, 4, GGML_TYPE_F32));
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
    EXPECT_STREQ(ggml_get_name(cache.v), "kv_self_v_batched");
    EXPECT_EQ(ggml_nelements(cache.k), 16 * 2 * 8 * 3 * 4);
    EXPECT_EQ(cache.n_seq, 4);
    // Nonzero positions are planted here so that the zero read after kv_free is a reset and not
    // just the starting value.
    cache.n_past = cache.n_filled = 5;
    kv_free(cache);
    EXPECT_EQ(cache.k, nullptr);
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_EQ(cache.n_past, 0);
    // Because the sizes survive a free, n_ctx and n_seq can't tell whether a cache is allocated.
    // Look at the tensor pointers for that.
    EXPECT_EQ(cache.n_ctx, 16) << "the sizes stay";
    EXPECT_EQ(cache.n_seq, 4);
    kv_free(cache);  // twice, and on a never-allocated cache
    KvCache empty;
    kv_free(empty);
    EXPECT_EQ(empty.n_ctx, 0);
    ggml_backend_free(cpu);
}

// Calls one cache through a chain of shapes. A kept cache must come back cleared, a changed shape
// must give new tensors, and a failed call must not leave something the next call mistakes for a
// usable cache.
TEST(CausalCache, BatchedCacheIsKeptForTheSameShapeAndRemadeOtherwise) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    KvCache cache;
    ASSERT_TRUE(kv_keep_or_init_batched(cache, cpu, 16, 2, 8, 3, 4, GGML_TYPE_F32));
    EXPECT_EQ(cache.n_seq, 4);
    EXPECT_EQ(cache.n_ctx, 16);
    // Eight ones are written at the start of the keys. The second call has to wipe them even
    // though it keeps the tensor, or a new batch would start with the old batch's keys.
    const std::vector<float> ones(8, 1.0f);
    ggml_backend_tensor_set(cache.k, ones.data(), 0, ones.size() * sizeof(float));
    ggml_tensor* first = cache.k;
    ASSERT_TRUE(kv_keep_or_init_batched(cache, cpu, 16, 2, 8, 3, 4, GGML_TYPE_F32));
    EXPECT_EQ(cache.k, first) << "the same shape keeps the cache";
    std::vector<float> back(8, 1.0f);
    ggml_backend_tensor_get(cache.k, back.data(), 0, back.size() * sizeof(float));
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](float v) { return v == 0.0f; })) << "and clears it";

    // This shape has as many elements as the last one: 32 x 2 x 8 x 3 x 2 and 16 x 2 x 8 x 3 x 4
    // are both 3072. Comparing total sizes would keep the wrong cache, so length and sequence
    // count have to be compared themselves.
    ASSERT_TRUE(kv_keep_or_init_batched(cache, cpu, 32, 2, 8, 3, 2, GGML_TYPE_F32));
    EXPECT_EQ(cache.n_seq, 2);
    EXPECT_EQ(cache.n_ctx, 32);
    EXPECT_EQ(ggml_nelements(cache.k), 32 * 2 * 8 * 3 * 2);
    // Now only the length differs, 32 against 16, and a shorter request is remade too instead of
    // using part of the longer cache.
    ASSERT_TRUE(kv_keep_or_init_batched(cache, cpu, 16, 2, 8, 3, 2, GGML_TYPE_F32));
    EXPECT_EQ(cache.n_ctx, 16) << "another length is made anew";
    EXPECT_EQ(ggml_nelements(cache.k), 16 * 2 * 8 * 3 * 2);

    LogCapture log;
    // Type 9 is refused after the old tensors are gone. The next call asks for the same sizes with
    // a good type, so it must see that nothing is allocated and not go by sizes alone.
    EXPECT_FALSE(kv_keep_or_init_batched(cache, cpu, 32, 2, 8, 3, 3, 9));
    EXPECT_EQ(cache.k, nullptr);
    ASSERT_TRUE(kv_keep_or_init_batched(cache, cpu, 32, 2, 8, 3, 3, GGML_TYPE_F32))
        << "a cache that failed is never taken as made";
    EXPECT_NE(cache.k, nullptr);
    EXPECT_EQ(cache.n_seq, 3);

    KvCache single;
    // The session form turns a false from the initialiser into a status and puts the family's name
    // into the message. The cause here is the refused type 9, yet the status is still out of
    // memory.
    EXPECT_EQ(kv_init_session(single, cpu, 64, 2, 8, 3, 9, "fam"), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(
        log.has("fam init_context: KV cache allocation failed (n_ctx=64, 2 kv-heads x 8 head-dim x 3 "
                "layers) — out of memory.",
                3))
        << log.joined();
    EXPECT_EQ(kv_init_session(single, cpu, 64, 2, 8, 3, GGML_TYPE_F16, "fam"), TRANSCRIBE_OK);
    EXPECT_EQ(single.n_ctx, 64);
    kv_free(single);
    kv_free(cache);
    ggml_backend_free(cpu);
}

// Each row holds the positions needed, the cache's length and the expected width. The width starts
// at 1024 and doubles until it covers the need, then is cut to the cache length: 4097 gives 8192,
// while 5000 in a cache of 6000 gives 6000 and not 8192.
TEST(CausalTables, PickNkvPrefillMaskAndChunkSize) {
    const int32_t picks[][3] = {{1, 2048, 1024},     {1025, 2048, 2048}, {3000, 8192, 4096},
                                {4097, 16384, 8192}, {9000, 8192, 8192}, {100, 0, 0},
                                {5000, 6000, 6000},  {1024, 600, 600}};
    for (const auto& p : picks) EXPECT_EQ(pick_n_kv(p[0], p[1]), p[2]) << p[0] << ", " << p[1];

    // The cells start at 7, a value the mask never holds, so a skipped cell shows. With two
    // positions in the past, row r is open in columns 0 to 2 + r: three columns in row 0 and five
    // in row 2.
    std::vector<ggml_fp16_t> m(24, ggml_fp32_to_fp16(7.0f));
    ASSERT_TRUE(prefill_mask(m.data(), 8, 3, 2));
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 8; ++c) {
            const float v = ggml_fp16_to_fp32(m[static_cast<size_t>(r * 8 + c)]);
            if (c < 3 + r) {
                EXPECT_EQ(v, 0.0f) << r << "," << c;
            } else {
                EXPECT_TRUE(std::isinf(v) && v < 0) << r << "," << c;
            }
        }
    }
    LogCapture log;
    std::vector<ggml_fp16_t> untouched(24, ggml_fp32_to_fp16(7.0f));
    // Six past positions and three new ones need nine columns and there are eight. The check comes
    // before any write, which is why the 7s must still be there.
    EXPECT_FALSE(prefill_mask(untouched.data(), 8, 3, 6));
    EXPECT_TRUE(log.has("causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=3 n_past=6)", 3));
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(),
                            [](ggml_fp16_t h) { return ggml_fp16_to_fp32(h) == 7.0f; }));
    // A null target, zero rows and a negative past are each refused as well.
    EXPECT_FALSE(prefill_mask(nullptr, 8, 1, 0));
    EXPECT_FALSE(prefill_mask(untouched.data(), 8, 0, 0));
    EXPECT_FALSE(prefill_mask(untouched.data(), 8, 1, -1));

    // Unset and negative values fall back to 2048, and "100abc" is read up to its first non-digit.
    // The three answers come from one process, so the variable is read at each call and not
    // remembered from the first.
    const std::pair<const char*, int32_t> chunks[] = {{nullptr, 2048}, {"100abc", 100}, {"-5", 2048}};
    for (const auto& [value, chunk] : chunks) {
        const transcribe_test::ScopedEnv set(transcribe::env::kPrefillChunk, value);
        EXPECT_EQ(prefill_chunk_size(), chunk) << (value != nullptr ? value : "unset");
    }
}

// Fills a prefill graph's inputs for three sequences of up to four rows with audio rows of width
// two. Row r of sequence s lies at s * 4 + r in the tensors that hold all sequences end to end.
TEST(CausalTables, BatchedPrefillInputsPadEachSequence) {
    constexpr int64_t T = 4, H = 2, N = 3;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_init_params p{};
    // The context holds only the descriptions of the seven tensors. Their data comes from the
    // back-end buffer made below, as the inputs are written and read through the back end.
    p.mem_size = 8 * ggml_tensor_overhead();
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    BatchedPrefillGraph g;
    g.input_ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, N);
    g.audio = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * N);
    g.selector = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T * N);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T);
    g.kv_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, N);
    g.last_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, N);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // Filling with 0xff makes every integer -1 and every float a NaN, so a padding cell that is
    // left unwritten can't pass for a zero.
    ggml_backend_buffer_clear(buffer, 0xff);

    // Sequence 1 is padding; the audio rows start after one prefix token.
    set_prefill_inputs(g, T, H, {1, 0, 1}, {{5, 0, 0, 6}, {}, {7, 0, 8}}, {{1, 2, 3, 4}, {}, {9, 10, 11, 12}},
                       {2, 0, 1}, 1);
    // The second argument only carries the element type to read as; its value is not used.
    auto read = [](ggml_tensor* t, auto zero) {
        std::vector<decltype(zero)> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    };
    // Sequence 2 has three tokens and gets one 0 behind them, and the padding sequence is all
    // zeros.
    EXPECT_EQ(read(g.input_ids, int32_t{}), (std::vector<int32_t>{5, 0, 0, 6, 0, 0, 0, 0, 7, 0, 8, 0}));
    std::vector<float> audio(T * N * H, 0.0f);
    // With one prefix token, sequence 0's two audio rows land in rows 1 and 2, and sequence 2's
    // single one in 2 * 4 + 1 = 9. Its second row, 11 and 12, was supplied but lies beyond its
    // audio count.
    const std::tuple<int, float, float> audio_rows[] = {{1, 1.0f, 2.0f}, {2, 3.0f, 4.0f}, {9, 9.0f, 10.0f}};
    for (const auto& [row, a, b] : audio_rows) {
        audio[static_cast<size_t>(row * H)] = a;
        audio[static_cast<size_t>(row * H + 1)] = b;
    }
    EXPECT_EQ(read(g.audio, float{}), audio) << "only the n_audio rows of a ready sequence are copied";
    // The selector is 1 where the token's embedding stays and 0 where an audio row takes its
    // place. Padding rows count as token rows.
    std::vector<float> selector(T * N, 1.0f);
    for (int row : {1, 2, 9}) selector[static_cast<size_t>(row)] = 0.0f;
    EXPECT_EQ(read(g.selector, float{}), selector);
    EXPECT_EQ(read(g.positions, int32_t{}), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(read(g.kv_idx, int64_t{}), (std::vector<int64_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    // The last row is the token count less one, within the sequence itself: 4 - 1 = 3 and 3 - 1 =
    // 2. An empty sequence would give -1, so it gets 0.
    EXPECT_EQ(read(g.last_idx, int32_t{}), (std::vector<int32_t>{3, 0, 2})) << "padding reads row 0";
    // One causal mask serves all sequences. Sequence 2's last real row, 2, is closed to column 3,
    // so its padding can't reach the logits that are read.
    const std::vector<ggml_fp16_t> mask = read(g.mask, ggml_fp16_t{});
    for (int r = 0; r < T; ++r) {
        for (int c = 0; c < T; ++c) {
            const float v = ggml_fp16_to_fp32(mask[static_cast<size_t>(r * T + c)]);
            EXPECT_TRUE(c <= r ? v == 0.0f : std::isinf(v) && v < 0) << r << "," << c;
        }
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

// n values from base up in steps of 0.01, over again every 64.
std::vector<float> ramp(float base, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = base + 0.01f * static_cast<float>(i % 64);
    return v;
}

// Reads through the back end as raw bytes, so the comparison is exact and works for any tensor
// type.
std::vector<unsigned char> bytes_of(const ggml_tensor* t) {
    std::vector<unsigned char> b(ggml_nbytes(t));
    ggml_backend_tensor_get(t, b.data(), 0, b.size());
    return b;
}

// Packing puts a gate matrix and its up matrix into one tensor, gate rows first. The test covers
// pairs that already lie that way in memory, a pair that must be copied, and the refusals with the
// state each one leaves.
TEST(GateUpPacking, GateRowsFirstAndEveryFailureNamed) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    constexpr int kHidden = 64, kInter = 8;
    engine_test::BackendTensors w(cpu);
    std::vector<transcribe::GateUpEntry> entries(4);
    std::vector<ggml_tensor*> packed(4, nullptr);
    for (size_t i = 0; i < 4; ++i) {
        // Only the last pair mixes types. It is kept out of the first packing and brings about the
        // type mismatch later on.
        const ggml_type up_type = i == 3 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
        entries[i] = {w.add(GGML_TYPE_F16, kHidden, kInter, ramp(static_cast<float>(i), kHidden * kInter)),
                      w.add(up_type, kHidden, kInter, ramp(-static_cast<float>(i), kHidden * kInter)),
                      &packed[i]};
    }
    w.upload();

    // Each gate and its up were loaded one after the other: their packed
    // tensor is where they lie. The last entry's gate and up lie apart and
    // are copied.
    ggml_tensor* apart = nullptr;
    std::vector<transcribe::GateUpEntry> some(entries.begin(), entries.begin() + 3);
    // Entry 0's gate with entry 1's up has matching types and shapes, but other tensors lie
    // between the two, so no single view can cover them.
    some.push_back({entries[0].gate, entries[1].up, &apart});
    transcribe::GateUpPack pack;
    ASSERT_TRUE(transcribe::pack_gate_up(cpu, kHidden, kInter, some, pack, "toy"));
    for (size_t i = 0; i < some.size(); ++i) {
        ggml_tensor* t = *some[i].packed;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->ne[0], kHidden);
        EXPECT_EQ(t->ne[1], 2 * kInter);
        // The expected result is the gate's bytes followed directly by the up's, 8 + 8 = 16 rows
        // of 64.
        std::vector<unsigned char> expected = bytes_of(some[i].gate);
        const std::vector<unsigned char> up = bytes_of(some[i].up);
        expected.insert(expected.end(), up.begin(), up.end());
        EXPECT_EQ(bytes_of(t), expected) << "entry " << i;
        if (i < 3) {
            EXPECT_EQ(t->data, some[i].gate->data) << "entry " << i << " is not a second copy";
            // A tensor packed in place borrows the weights' own buffer, so those weights must
            // outlive it. Only the copied one lives in the pack's buffer and goes with the pack.
            EXPECT_EQ(t->buffer, some[i].gate->buffer);
        } else {
            EXPECT_EQ(t->buffer, pack.buffer);
        }
    }
    ASSERT_NE(pack.buffer, nullptr);
    // The copy takes 64 x 16 x 2 = 2048 bytes, and 64 more are allowed for alignment. Copying all
    // four pairs would take 8192.
    EXPECT_LE(ggml_backend_buffer_get_size(pack.buffer), ggml_nbytes(apart) + 64) << "only the copy is new";
    EXPECT_EQ(ggml_backend_buffer_get_usage(pack.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The second reset finds nothing left to free and must do no harm.
    pack.reset();
    pack.reset();
    EXPECT_EQ(pack.ctx, nullptr);
    // With every entry where it lies, no buffer is made.
    ASSERT_TRUE(
        transcribe::pack_gate_up(cpu, kHidden, kInter, {entries.begin(), entries.begin() + 3}, pack, "toy"));
    EXPECT_EQ(pack.buffer, nullptr);
    EXPECT_EQ(packed[1]->data, entries[1].gate->data);
    pack.reset();

    LogCapture log;
    // The slots are cleared so that those written before the failure can be told from the one that
    // was not. A false return can leave some slots set, so callers must go by the return value.
    std::fill(packed.begin(), packed.end(), nullptr);
    EXPECT_FALSE(transcribe::pack_gate_up(cpu, kHidden, kInter, entries, pack, "toy"));
    EXPECT_TRUE(log.has("toy: pack_gate_up entry 3 gate/up type mismatch (1 vs 8)", 3)) << log.joined();
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(packed[i], nullptr) << "made before the failure";
    EXPECT_EQ(packed[3], nullptr);
    EXPECT_EQ(pack.buffer, nullptr) << "no data was written";
    pack.reset();

    // Arguments are checked before the entries, and each entry is checked for null members before
    // its shape or type is read.
    EXPECT_FALSE(transcribe::pack_gate_up(cpu, 0, kInter, entries, pack, "toy"));
    EXPECT_TRUE(log.has("toy: pack_gate_up invalid args (hidden=0 intermediate=8 n=4)", 3));
    EXPECT_FALSE(transcribe::pack_gate_up(nullptr, kHidden, kInter, entries, pack, "toy"));
    EXPECT_FALSE(transcribe::pack_gate_up(cpu, kHidden, kInter, {{entries[0].gate, nullptr, &packed[0]}},
                                          pack, "toy"));
    EXPECT_TRUE(log.has("toy: pack_gate_up entry 0 has null member", 3));
    pack.reset();
    // This context allocates its own memory, so its tensors have data but no back-end buffer. The
    // packer reads through the back end and has to refuse them.
    ggml_init_params hp{};
    hp.mem_size = 1 << 16;
    ggml_context* host = ggml_init(hp);
    ggml_tensor* on_host = ggml_new_tensor_2d(host, GGML_TYPE_F16, kHidden, kInter);
    EXPECT_FALSE(
        transcribe::pack_gate_up(cpu, kHidden, kInter, {{on_host, on_host, &packed[0]}}, pack, "toy"));
    EXPECT_TRUE(log.has("toy: pack_gate_up entry 0 has no back-end data", 3))
        << "never read without a buffer";
    ggml_free(host);
    pack.reset();
    // Asking for nine rows from tensors with eight is caught as a size mismatch.
    EXPECT_FALSE(transcribe::pack_gate_up(cpu, kHidden, kInter + 1, {entries[0]}, pack, "toy"));
    EXPECT_EQ(log.count_containing("toy: pack_gate_up size mismatch"), 1) << log.joined();
    pack.reset();
    ggml_backend_free(cpu);
}

}  // namespace
