// Which nodes count as relabelling memory: the chain on the helper pool skips
// them, so a node that does work must never be among them.
#include "engine/core/runtime/node_kinds.h"

#include <gtest/gtest.h>

#include "ggml.h"

namespace transcribe {
namespace {

void noop_custom(ggml_tensor*, int, int, void*) {}

TEST(NodeKinds, OnlyLeavesViewsReshapesPermutesAndTransposesRelabelMemory) {
    ggml_init_params params{8 * 1024 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6);
    ggml_tensor* args[] = {a};
    const struct {
        const char* name;
        ggml_tensor* node;
        bool relabels;
    } cases[] = {
        {"leaf", a, true},
        {"view", ggml_view_2d(ctx, a, 4, 3, a->nb[1], 0), true},
        {"reshape", ggml_reshape_2d(ctx, a, 6, 4), true},
        {"permute", ggml_permute(ctx, a, 1, 0, 2, 3), true},
        {"transpose", ggml_transpose(ctx, a), true},
        {"cont", ggml_cont(ctx, ggml_transpose(ctx, a)), false},
        {"copy", ggml_cpy(ctx, a, b), false},
        {"add", ggml_add(ctx, a, b), false},
        {"product", ggml_mul_mat(ctx, a, b), false},
        {"custom",
         ggml_custom_4d(ctx, GGML_TYPE_F32, 4, 6, 1, 1, args, 1, &noop_custom, GGML_N_TASKS_MAX, nullptr),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(relabels_memory(c.node), c.relabels) << c.name;
    ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe
