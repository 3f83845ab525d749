// What the stride-2 convolutions' two files share: the slots their nodes
// keep in op_params, the makers of an input's rows that write the next
// layer's columns, the sums of a product before its bias, and the row-pair
// form's products.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/runtime/cpu_kernels.h"
#include "ggml-cpu.h"
#include "ggml.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_CONV_X86 1
#endif

namespace transcribe::conv_s2_parts {

inline int64_t half_up(int64_t n) {
    return (n + 1) / 2;
}

// Where a node records the kernel set it was built for, past ggml's
// custom-op parameters and clear of RunCounter's slots.
constexpr int kKernelsSlot = 6;
// Where a node over the row-pair form's sums records the extents of the
// output positions, and where its columns record the type the activations
// they hold are rounded to.
constexpr int kSumsWidthSlot = 7;
constexpr int kSumsHeightSlot = 8;
constexpr int kActivationTypeSlot = 9;

inline bool built_for_avx2(const ggml_tensor* node) {
    return node->op_params[kKernelsSlot] != static_cast<int32_t>(CpuKernels::portable);
}

inline void record_kernels(ggml_tensor* node) {
#if KELO_CONV_X86
    node->op_params[kKernelsSlot] = static_cast<int32_t>(cpu_kernels());
#else
    node->op_params[kKernelsSlot] = static_cast<int32_t>(CpuKernels::portable);
#endif
}

// How many of node's first four sources are set (they are set in order).
inline int sources(const ggml_tensor* node) {
    int n = 0;
    while (n < 4 && node->src[n] != nullptr) ++n;
    return n;
}

// The first layer's rows: src x [W, H, 1, N], kernel [3, 3, 1, C], bias [C]
// of node, each output position's C channels GELU(bias + the nine taps).
// The kernel and bias are copied into the thread's own buffers, kept from
// run to run (one FirstRows a thread at a time).
class FirstRows {
public:
    explicit FirstRows(const ggml_tensor* node);

    // The extents of the positions it makes.
    int64_t width() const { return half_up(x_->ne[0]); }
    int64_t height() const { return half_up(x_->ne[1]); }

    // Position (w1, h1) of chunk n into row (C floats).
    void make(int64_t w1, int64_t h1, int64_t n, float* row) const;

private:
    const ggml_tensor* x_;
    int64_t C_;
    bool avx2_;
    const float* k_ = nullptr;
    const float* b_ = nullptr;
};

void add_row(const float* a, const float* b, float* out, int64_t n);
void add_pair_sums_row(const float* corner, const float* across, const float* down, const float* middle,
                       const float* bias, float* out, int64_t n);

// A convolution's sums before its bias at each output position (w, h) of
// chunk n: one tensor [O, W, H, N], or the row-pair form's three products
// (see pair_product), where the sums at (w, h) are those of its corner
// (h % 2, w % 2), of its row's and its column's halves and of the middle,
// all at the place of its 2 x 2 block. node's src[0] holds the sums or the
// corners' product, src[2] and src[3] the halves' and the middle's or null.
class Sums {
public:
    explicit Sums(const ggml_tensor* node)
        : a_(static_cast<const float*>(node->src[0]->data)), O_(node->src[0]->ne[0]) {
        const ggml_tensor* x = node->src[0];
        if (node->src[2] != nullptr) {
            halves_ = static_cast<const float*>(node->src[2]->data);
            middle_ = static_cast<const float*>(node->src[3]->data);
            W_ = node->op_params[kSumsWidthSlot];
            H_ = node->op_params[kSumsHeightSlot];
            P_ = x->ne[1];
        } else {
            W_ = x->ne[1];
            H_ = x->ne[2];
        }
    }

    int64_t width() const { return W_; }
    int64_t height() const { return H_; }

    // bias plus the sums at (w, h, n) into row (O floats).
    void add_bias(int64_t w, int64_t h, int64_t n, const float* bias, float* row) const {
        if (halves_ == nullptr) {
            add_row(a_ + ((n * H_ + h) * W_ + w) * O_, bias, row, O_);
            return;
        }
        const int64_t q = (n * half_up(H_) + h / 2) * half_up(W_) + w / 2, dh = h % 2, dw = w % 2;
        add_pair_sums_row(a_ + ((2 * dh + dw) * P_ + q) * O_, halves_ + (dh * P_ + q) * O_,
                          halves_ + ((2 + dw) * P_ + q) * O_, middle_ + q * O_, bias, row, O_);
    }

private:
    const float* a_;
    const float* halves_ = nullptr;
    const float* middle_ = nullptr;
    int64_t O_, W_ = 0, H_ = 0, P_ = 0;
};

// The rows of a bias and GELU node (its sums and bias [C]), each position's
// row made as bias_gelu_node makes it.
class GeluRows {
public:
    explicit GeluRows(const ggml_tensor* node)
        : sums_(node),
          b_(static_cast<const float*>(node->src[1]->data)),
          C_(node->src[0]->ne[0]),
          avx2_(built_for_avx2(node)) {}

    int64_t width() const { return sums_.width(); }
    int64_t height() const { return sums_.height(); }

    void make(int64_t w, int64_t h, int64_t n, float* row) const;

private:
    Sums sums_;
    const float* b_;
    int64_t C_;
    bool avx2_;
};

// The rows of a computed tensor x [C, W, H, N] (F32 or F16, contiguous
// rows), widened to F32.
class TensorRows {
public:
    explicit TensorRows(const ggml_tensor* x) : x_(x) {}

    int64_t width() const { return x_->ne[1]; }
    int64_t height() const { return x_->ne[2]; }

    void make(int64_t w, int64_t h, int64_t n, float* row) const {
        const char* from = static_cast<const char*>(x_->data) + w * x_->nb[1] + h * x_->nb[2] + n * x_->nb[3];
        if (x_->type == GGML_TYPE_F16) {
            ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(from), row, x_->ne[0]);
        } else {
            std::memcpy(row, from, static_cast<size_t>(x_->ne[0]) * sizeof(float));
        }
    }

private:
    const ggml_tensor* x_;
};

// src: x [W, H, 1, N], kernel [3, 3, 1, C], bias [C]; dst [C, W', H', N].
void first_node(ggml_tensor* dst, int ith, int nth, void*);

// src: the sums (see Sums), bias [C]; dst [C, W, H, N].
void bias_gelu_node(ggml_tensor* dst, int ith, int nth, void*);

// The sums of conv_s2 before bias and GELU at its W' x H' positions of N
// chunks: one F32 tensor [O, W', H', N], or the row-pair form's three
// products (as Sums reads them).
struct ConvSums {
    ggml_tensor* first = nullptr;
    ggml_tensor* halves = nullptr;
    ggml_tensor* middle = nullptr;
    int64_t channels = 0, width = 0, height = 0, chunks = 0;
};

// Patches as the blocked product's rows (widened as they are packed) and
// the output channels as its columns, of the activations' type act where
// ggml's product takes them (see conv_s2.cpp).
ggml_tensor* patch_product(ggml_context* ctx, ggml_tensor* patches, ggml_tensor* k, ggml_type act);

// The row-pair form's three products of x [C, W, H, N] with a kernel arranged
// for them over O output channels (see conv_s2_pairs.cpp) into s; false,
// s untouched, for a kernel of another form.
bool pair_product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int64_t O, ConvSums& s);

}  // namespace transcribe::conv_s2_parts
