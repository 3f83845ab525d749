// Tensor dump files: raw little-endian floats plus a JSON description.
#include "engine/core/runtime/debug.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::debug {
namespace {

// Writes tensors to disk as raw floats with a JSON description beside them, for comparing runs.
// All calls share one DumpState: dump_enabled reads the directory from the environment on its
// first call, and until it has run the other functions treat dumping as off. dump_tensor and
// dump_host_f32 check their input, compute statistics and pass both on to write_files. Problems
// are reported on stderr and never returned, so a failed dump doesn't stop the computation. The
// state has no lock, so dumps and scopes belong on one thread at a time.
struct DumpState {
    bool initialised = false;
    bool enabled = false;
    std::string dir;
    std::vector<std::string> scopes;
};

DumpState& state() {
    static DumpState s;
    return s;
}

void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Longer messages are cut to fit the buffer, at 1023 characters.
void diag(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "transcribe-debug: %s\n", text);
}

// The name becomes part of a file path, where a slash or backslash could lead into another
// directory. Control characters are refused too, as they may not stand raw in a JSON string.
bool unsafe_name(const char* name) {
    if (name == nullptr || *name == '\0') return true;
    for (const char* p = name; *p != '\0'; ++p) {
        // Where char is signed, bytes of UTF-8 letters are negative and would count as below 32
        // without this cast.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == '/' || c == '\\') return true;
    }
    return false;
}

struct Stats {
    // Starting from the infinities lets the first ordinary value replace both bounds.
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double mean = 0.0;
};

// n must be above zero, which both callers check. NaN fails both comparisons but spoils the sum:
// 1, NaN, 3 gives min 1, max 3 and a NaN mean, which is then written as null.
Stats stats_of(const float* v, int64_t n) {
    Stats s;
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double x = v[i];
        if (x < s.min) s.min = x;
        if (x > s.max) s.max = x;
        sum += x;
    }
    s.mean = sum / static_cast<double>(n);
    return s;
}

void print_number(std::FILE* f, double v) {
    // JSON has no infinity or NaN, hence null. Nine significant digits are enough to read a float
    // back exactly.
    if (std::isfinite(v)) {
        std::fprintf(f, "%.9g", v);
    } else {
        std::fputs("null", f);
    }
}

// Writes both files; who prefixes the diagnostics ("dump_tensor(\"x\")" form
// is built by the caller through label).
void write_files(const char* fn, const char* label, const std::string& scoped, const char* json_name,
                 const float* data, size_t nbytes, const std::vector<int64_t>& shape, const char* stage,
                 const Stats& st) {
    const std::string base = state().dir + "/" + scoped;
    const std::string f32_path = base + ".f32";
    std::FILE* f = std::fopen(f32_path.c_str(), "wb");
    if (f == nullptr) {
        diag("%s(\"%s\"): cannot open %s for write", fn, label, f32_path.c_str());
        return;
    }
    const bool wrote = std::fwrite(data, 1, nbytes, f) == nbytes;
    // Closed even after a short write, so that the handle isn't leaked. Buffered data may reach
    // the disk only now, so a full disk can show up here first.
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        diag("%s(\"%s\"): write failed for %s", fn, label, f32_path.c_str());
        // Stopping here keeps a description from being written for data that didn't arrive whole.
        return;
    }

    const std::string json_path = base + ".json";
    std::FILE* j = std::fopen(json_path.c_str(), "w");
    if (j == nullptr) {
        diag("%s(\"%s\"): cannot open %s for write", fn, label, json_path.c_str());
        return;
    }
    std::fprintf(j, "{\n  \"name\": \"%s\",\n", json_name);
    if (stage != nullptr && *stage != '\0') std::fprintf(j, "  \"stage\": \"%s\",\n", stage);
    std::fputs("  \"shape\": [", j);
    for (size_t i = 0; i < shape.size(); ++i) std::fprintf(j, "%s%" PRId64, i == 0 ? "" : ", ", shape[i]);
    std::fputs("],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n  \"min\": ", j);
    print_number(j, st.min);
    std::fputs(",\n  \"max\": ", j);
    print_number(j, st.max);
    std::fputs(",\n  \"mean\": ", j);
    print_number(j, st.mean);
    std::fputs(",\n  \"source\": {\"kind\": \"cpp\"}\n}\n", j);
    // The error flag must be read before fclose, after which the stream is gone.
    const bool json_ok = !std::ferror(j);
    if (std::fclose(j) != 0 || !json_ok)
        diag("%s(\"%s\"): write failed for %s", fn, label, json_path.c_str());
}

std::string scoped_name(const char* name) {
    const DumpState& s = state();
    // Only the innermost scope counts and prefixes aren't joined: after pushing "a." and then
    // "b.", the name x becomes "b.x".
    return s.scopes.empty() ? std::string(name) : s.scopes.back() + name;
}

}  // namespace

bool dump_enabled() {
    DumpState& s = state();
    if (!s.initialised) {
        // Set even when the variable is missing, so the environment is looked up once and later
        // changes to it go unnoticed.
        s.initialised = true;
        const char* dir = std::getenv(env::kDumpDir);
        if (dir != nullptr && *dir != '\0') {
            s.dir = dir;
            s.enabled = true;
            std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
        }
    }
    return s.enabled;
}

bool dump_active() {
    return state().initialised && state().enabled;
}
int32_t dump_level() {
    return 0;
}
const char* dump_filter() {
    return nullptr;
}

void push_scope(const char* prefix) {
    // A null prefix pushes nothing, so it must not be paired with a pop_scope, which would remove
    // the outer scope.
    if (dump_active() && prefix != nullptr) state().scopes.emplace_back(prefix);
}

void pop_scope() {
    if (dump_active() && !state().scopes.empty()) state().scopes.pop_back();
}

ggml_tensor* keep_for_dump(ggml_tensor* tensor) {
    if (!dump_active() || tensor == nullptr) return tensor;
    // Marking a tensor as output keeps ggml's allocator from reusing its memory for later nodes. A
    // view has no memory of its own, so the tensors it looks into are marked as well. Call this
    // before the graph is allocated.
    for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
    return tensor;
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (!dump_active()) return;
    const char* label = name != nullptr ? name : "(null)";
    if (tensor == nullptr) return diag("dump_tensor(\"%s\"): null tensor", label);
    if (unsafe_name(name)) return diag("dump_tensor: rejecting unsafe name \"%s\"", label);
    if (tensor->type != GGML_TYPE_F32) {
        return diag("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    }
    const size_t nbytes = ggml_nbytes(tensor);
    if (nbytes == 0) return diag("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    if (nbytes % sizeof(float) != 0) {
        return diag("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    }
    // The data may lie in device memory, so it is copied to the host before it is examined. Later
    // exits must free this copy.
    float* host = static_cast<float*>(std::malloc(nbytes));
    if (host == nullptr) return diag("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    // Tensors of a plain context live in host memory without a back-end buffer.
    if (tensor->buffer != nullptr) {
        ggml_backend_tensor_get(tensor, host, 0, nbytes);
    } else if (tensor->data != nullptr) {
        std::memcpy(host, tensor->data, nbytes);
    } else {
        std::free(host);
        return diag("dump_tensor(\"%s\"): tensor has no data", name);
    }
    const int64_t n = static_cast<int64_t>(nbytes / sizeof(float));
    const Stats st = stats_of(host, n);

    // Outermost first, from the highest of dims 1..3 whose extent is not 1.
    int top = 0;
    for (int d = 1; d < 4; ++d) {
        if (tensor->ne[d] != 1) top = d;
    }
    std::vector<int64_t> shape;
    // ggml's dim 0 varies fastest, so reversing the dims gives the row-major shape: ne of 80, 300,
    // 1, 1 becomes [300, 80], and 80, 1, 5, 1 becomes [5, 1, 80], keeping the inner 1.
    for (int d = top; d >= 0; --d) shape.push_back(tensor->ne[d]);
    // The scope goes into the file name only; the JSON keeps the plain name, unlike in
    // dump_host_f32.
    write_files("dump_tensor", name, scoped_name(name), name, host, nbytes, shape, stage, st);
    std::free(host);
}

void dump_optional(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (tensor != nullptr) dump_tensor(name, tensor, stage);
}

void dump_block_outputs(const char* name_prefix, const char* stage_prefix,
                        const std::vector<ggml_tensor*>& outs) {
    for (size_t i = 0; i < outs.size(); ++i) {
        char name[64], stage[64];
        std::snprintf(name, sizeof name, "%s.block.%zu.out", name_prefix, i);
        std::snprintf(stage, sizeof stage, "%s.block%zu.out", stage_prefix, i);
        // A null entry is skipped but still counts, so a file's number remains the block's index
        // in outs.
        dump_optional(name, outs[i], stage);
    }
}

void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int32_t n_dims,
                   const char* stage) {
    if (!dump_active()) return;
    const char* label = name != nullptr ? name : "(null)";
    if (data == nullptr || n <= 0) return diag("dump_host_f32(\"%s\"): null data or zero elements", label);
    if (unsafe_name(name)) return diag("dump_host_f32: rejecting unsafe name \"%s\"", label);
    if (shape == nullptr || n_dims <= 0) return diag("dump_host_f32(\"%s\"): missing shape", name);
    long long product = 1;
    for (int32_t i = 0; i < n_dims; ++i) {
        if (shape[i] < 1) {
            return diag("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i,
                        static_cast<long long>(shape[i]));
        }
        product *= shape[i];
    }
    // The shape is written as the caller gives it, outermost first, so it has to account for every
    // element: 2 by 3 passes with n of 6 and is refused with 8.
    if (product != n) {
        return diag("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product,
                    static_cast<long long>(n));
    }
    const Stats st = stats_of(data, n);
    const std::string scoped = scoped_name(name);
    write_files("dump_host_f32", name, scoped, scoped.c_str(), data, static_cast<size_t>(n) * sizeof(float),
                std::vector<int64_t>(shape, shape + n_dims), stage, st);
}

namespace testing {
void reset_dump_state() {
    // Drops the directory and scopes as well, so the next dump_enabled reads the environment
    // afresh.
    state() = DumpState{};
}
}  // namespace testing

}  // namespace transcribe::debug
