// The stride-2 convolutions' kernels arranged once, at load, in the orders
// their products read.
#include <utility>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/conv_s2.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/weights.h"
#include "ggml-cpu.h"

namespace transcribe {

// A null back end takes the second branch and yields the activations' type. The kernel set is read
// when this is called, and channel counts play no part: whether a given kernel is tiled is settled
// slot by slot in arrange_conv_s2_kernels.
ggml_type conv_s2_kernel_type(ggml_backend_t backend, ggml_type activations) {
    const bool blocked =
        backend != nullptr && ggml_backend_is_cpu(backend) && cpu_kernels() != CpuKernels::portable;
    return blocked ? GGML_TYPE_F32 : activations;
}

namespace {

// Whether the CPU's blocked product takes the row-pair form's products over
// C input and O output channels, asked of the product itself on stand-ins.
bool blocked_product_takes(int64_t C, int64_t O) {
    ggml_init_params params{};
    params.mem_size = 8 * ggml_tensor_overhead();
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return false;
    // The shape of the corners' product, 4C values a row in a batch of four, over a single
    // position.
    ggml_tensor* patches = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4 * C, 1, 4);
    ggml_tensor* kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4 * C, O, 4);
    // The same finish pair_product asks for, so the answer holds for the product it will build.
    ColumnFinish turned;
    turned.turned = true;
    const bool takes = blocked_f32_product(ctx, patches, kernel, nullptr, turned) != nullptr;
    ggml_free(ctx);
    return takes;
}

// The row-pair form's kernel [C, 25O] (four corners' [4C, O], four halves'
// [2C, O], the middle's [C, O]) as the products read their columns: each
// part's batch entries laid out by ProductColumns over its O columns, one
// after another, [12C, tiles, 25] in all.
std::vector<float> product_tiles(const std::vector<float>& pairs, int64_t C, int64_t O) {
    // A plane is C rows over all the tiles, so a part of k x C rows fills k planes per batch
    // entry. For O = 24, two tiles of twelve, a plane is 24C floats.
    const int64_t tiles = ProductColumns{C, O}.tiles(), plane = ProductColumns::kTile * C * tiles;
    // Zero-filled because the last tile has unused columns when O is not a multiple of twelve, and
    // the loops below write only the O real ones.
    std::vector<float> laid(static_cast<size_t>(25 * plane), 0.0f);
    // Parts of k x C rows, batch entries of them, from plane `first` on.
    int64_t first = 0;
    // The order and sizes must match pair_product: first runs 0, 16, 24, the plane offsets it
    // passes for the corners, halves and middle, and 4 * 4 + 2 * 4 + 1 gives the 25 planes.
    for (const auto& [k, batch] : {std::pair<int64_t, int64_t>{4, 4}, {2, 4}, {1, 1}}) {
        const ProductColumns columns{k * C, O};
        for (int64_t b = 0; b < batch; ++b) {
            // The source counts in steps of O * C floats, the target in planes. The second half (k
            // = 2, b = 1) is read from 18 * O * C and written from plane 18.
            const float* from = pairs.data() + (first * O + b * k * O) * C;
            float* to = laid.data() + (first + b * k) * plane;
            for (int64_t o = 0; o < O; ++o)
                for (int64_t i = 0; i < k * C; ++i) to[columns.at(i, o)] = from[o * k * C + i];
        }
        first += k * batch;
    }
    return laid;
}

}  // namespace

// After a successful arrangement the slots point at tensors in this context, so they must not be
// used once it is freed. Nulling both fields leaves a second call nothing to free.
void ConvS2KernelPack::reset() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

// Works in passes: declare every copy, allocate them in one buffer, fill them, then switch the
// slots. The pack should come in empty, since its context and buffer are overwritten without being
// released. The source kernels are not freed here.
bool arrange_conv_s2_kernels(ggml_backend_t backend, ggml_type type, const std::vector<ggml_tensor**>& slots,
                             ConvS2KernelPack& pack, const char* who) {
    if (backend == nullptr || (type != GGML_TYPE_F32 && type != GGML_TYPE_F16)) {
        log_printf(kLogError, "%s: conv kernel arrangement: no back end or type %s", who,
                   ggml_type_name(type));
        return false;
    }
    ggml_init_params params{};
    params.mem_size = slots.size() * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    pack.ctx = ggml_init(params);
    if (pack.ctx == nullptr) {
        log_printf(kLogError, "%s: conv kernel arrangement: ggml_init failed", who);
        return false;
    }
    std::vector<ggml_tensor*> copies;
    std::vector<bool> tiled;
    for (ggml_tensor** slot : slots) {
        const ggml_tensor* k = *slot;
        if (k->ne[0] != 3 || k->ne[1] != 3) {
            log_printf(kLogError, "%s: conv kernel arrangement: \"%s\" is not 3x3", who, ggml_get_name(k));
            return false;
        }
        const int64_t C = k->ne[2], O = k->ne[3];
        // Decided per slot, as C and O differ between kernels, and kept so that the filling loop
        // below writes the layout the tensor was shaped for.
        tiled.push_back(type == GGML_TYPE_F32 && ggml_backend_is_cpu(backend) && blocked_product_takes(C, O));
        ggml_tensor* copy = tiled.back() ? ggml_new_tensor_3d(pack.ctx, type, ProductColumns::kTile * C,
                                                              ProductColumns{C, O}.tiles(), 25)
                            : type == GGML_TYPE_F32 ? ggml_new_tensor_2d(pack.ctx, type, C, 25 * O)
                                                    : ggml_new_tensor_2d(pack.ctx, type, 9 * C, O);
        ggml_set_name(copy, ggml_get_name(k));
        copies.push_back(copy);
    }
    // Needs every copy declared first: it allocates the tensors the context holds at this point.
    pack.buffer = ggml_backend_alloc_ctx_tensors(pack.ctx, backend);
    if (pack.buffer == nullptr) {
        log_printf(kLogError, "%s: conv kernel arrangement: buffer alloc failed", who);
        return false;
    }
    ggml_backend_buffer_set_usage(pack.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    std::vector<float> file, ordered;
    std::vector<ggml_fp16_t> half;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor* k = *slots[i];
        if (!read_tensor_f32(k, file)) {
            log_printf(kLogError, "%s: conv kernel arrangement cannot read \"%s\" (type %s)", who,
                       ggml_get_name(k), ggml_type_name(k->type));
            return false;
        }
        // file[kw + 3 kh + 9 c + 9C o] -> ordered[c + C (3 kh + kw) + 9C o]
        const int64_t C = k->ne[2], O = k->ne[3];
        ordered.resize(file.size());
        // Moves channels innermost, to match columns that hold C values per tap. With C = 2,
        // channel 1 at kernel row 1, column 2 (t = 5) of output 0 goes from file[14] to
        // ordered[11].
        for (int64_t o = 0; o < O; ++o)
            for (int64_t c = 0; c < C; ++c)
                for (int64_t t = 0; t < 9; ++t)
                    ordered[static_cast<size_t>(c + C * t + 9 * C * o)] =
                        file[static_cast<size_t>(t + 9 * c + 9 * C * o)];
        if (type == GGML_TYPE_F32) {
            // The row-pair form's kernels (see pair_product): along either
            // axis the first half's parts take taps 0 and 1, the second's 2
            // and 1, the middle 0 plus 2.
            constexpr int64_t kHalf[2][2] = {{0, 1}, {2, 1}};
            std::vector<float> pairs(static_cast<size_t>(25 * C * O));
            for (int64_t o = 0; o < O; ++o) {
                const auto tap = [&](int64_t kh, int64_t kw, int64_t c) {
                    return ordered[static_cast<size_t>(9 * C * o + C * (3 * kh + kw) + c)];
                };
                for (int64_t c = 0; c < C; ++c) {
                    for (int a = 0; a < 2; ++a) {
                        for (int b = 0; b < 2; ++b) {
                            // Row o of batch entry 2a + b, 4C floats long. For a = 1, b = 0 its
                            // four parts are taps (2,0), (2,1), (1,0), (1,1), in the order
                            // made_pair_columns writes the matching differences.
                            float* corner = pairs.data() + 4 * C * (O * (2 * a + b) + o);
                            for (int i = 0; i < 2; ++i)
                                for (int j = 0; j < 2; ++j)
                                    corner[(2 * i + j) * C + c] = tap(kHalf[a][i], kHalf[b][j], c);
                        }
                        // The halves start after the corners' 16 * C * O floats: entries 0 and 1
                        // are the halves down, 2 and 3 those across.
                        float* down = pairs.data() + 16 * C * O + 2 * C * (O * a + o);
                        float* across = pairs.data() + 16 * C * O + 2 * C * (O * (2 + a) + o);
                        for (int i = 0; i < 2; ++i) {
                            // The columns here hold the middle line of the other axis, which both
                            // outputs along that axis share, so its taps 0 and 2 are summed in
                            // advance.
                            down[i * C + c] = tap(kHalf[a][i], 0, c) + tap(kHalf[a][i], 2, c);
                            across[i * C + c] = tap(0, kHalf[a][i], c) + tap(2, kHalf[a][i], c);
                        }
                    }
                    // Middle along both axes, hence the sum of the four corner taps. The grouping
                    // fixes the rounding; adding in another order could change the bits.
                    pairs[static_cast<size_t>(24 * C * O + C * o + c)] =
                        (tap(0, 0, c) + tap(0, 2, c)) + (tap(2, 0, c) + tap(2, 2, c));
                }
            }
            // Tiling can lengthen the data by the last tile's padding, so the upload below takes
            // its size from the vector after this step.
            if (tiled[i]) pairs = product_tiles(pairs, C, O);
            ggml_backend_tensor_set(copies[i], pairs.data(), 0, pairs.size() * sizeof(float));
        } else {
            half.resize(ordered.size());
            ggml_fp32_to_fp16_row(ordered.data(), half.data(), static_cast<int64_t>(half.size()));
            ggml_backend_tensor_set(copies[i], half.data(), 0, half.size() * sizeof(ggml_fp16_t));
        }
    }
    // Reached only once every copy is filled, so a failure on any kernel leaves all the slots as
    // they were.
    for (size_t i = 0; i < slots.size(); ++i) *slots[i] = copies[i];
    return true;
}

}  // namespace transcribe
