// The speed peer of the engine benchmarks: ONNX Runtime, run through its C
// function table on a graph that a *_peer.py script exported from PyTorch
// with the same random-weight geometry as the engine's model. Sessions get
// the benchmark's thread count for intra-op work, one inter-op thread and
// every graph optimisation; a timing is the best of five runs after two
// warm-up runs, in the benchmark's own process. The runtime ships no header,
// so the few table entries used are declared here at their slot numbers
// (slots of the table's first block never move between releases). The
// runtime's intra-op workers spin on for some tens of milliseconds after a
// run, as it does by default and as the peer is left to do; bench_ops.h's
// alternation waits for them to stop before our side runs.
#pragma once

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_paths.h"

namespace ort_peer {

struct OrtOpaque;
using Handle = OrtOpaque*;

// One named input: F32 values or int64 values, with its shape.
struct Input {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> f32;
    std::vector<int64_t> i64;  // used when f32 is empty
};

// Runs a timing makes before it starts timing, and runs it times. The
// engine's own timings beside the peer's take as many.
inline constexpr int kWarmUps = 2;
inline constexpr int kTimedRuns = 5;

struct Timing {
    double best_s = -1;  // negative: the peer did not run, see error
    // The caller's CPU time of the quickest run on it: with one thread the
    // runtime computes on the caller's, so this is what one core does,
    // however busy the machine.
    double best_cpu_s = -1;
    std::string error;
    bool ok() const { return best_s > 0; }
};

// Whether the caller asked to leave the peer out (KELO_BENCH_NO_PEER set and not "0").
inline bool skipped() {
    const char* v = std::getenv("KELO_BENCH_NO_PEER");
    return v != nullptr && *v != '\0' && *v != '0';
}

namespace detail {

// Slots of OrtApi used here.
enum Slot : int {
    kGetErrorMessage = 2,
    kCreateEnv = 3,
    kCreateSession = 7,
    kRun = 9,
    kCreateSessionOptions = 10,
    kSetGraphOptimizationLevel = 23,
    kSetIntraOpNumThreads = 24,
    kSetInterOpNumThreads = 25,
    kCreateTensorWithDataAsOrtValue = 49,
    kCreateCpuMemoryInfo = 69,
    kReleaseEnv = 92,
    kReleaseStatus = 93,
    kReleaseMemoryInfo = 94,
    kReleaseSession = 95,
    kReleaseValue = 96,
    kReleaseSessionOptions = 100,
};
constexpr uint32_t kApiVersion = 22;
constexpr int kLogWarning = 2, kOptimizeAll = 99, kFloat = 1, kInt64 = 7, kArena = 1, kMemDefault = 0;

struct Api {
    void* const* table = nullptr;
    Handle env = nullptr;
    std::string error;

    template <class F>
    F at(Slot s) const {
        return reinterpret_cast<F>(table[s]);
    }
    // The text of a failed call (releasing its status), empty on success.
    std::string check(Handle status) const {
        if (status == nullptr) return {};
        std::string text = at<const char* (*)(Handle)>(kGetErrorMessage)(status);
        at<void (*)(Handle)>(kReleaseStatus)(status);
        return text.empty() ? "unknown failure" : text;
    }
};

inline const Api& api() {
    static const Api loaded = [] {
        Api a;
        void* lib = dlopen(KELO_ORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            a.error = std::string("cannot open ") + KELO_ORT_LIBRARY;
            return a;
        }
        struct ApiBase {
            const void* (*get_api)(uint32_t);
            const char* (*version)();
        };
        auto base = reinterpret_cast<const ApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
        const void* table = base != nullptr ? base()->get_api(kApiVersion) : nullptr;
        if (table == nullptr) {
            a.error = "no ONNX Runtime function table of version 22";
            return a;
        }
        a.table = static_cast<void* const*>(table);
        a.error =
            a.check(a.at<Handle (*)(int, const char*, Handle*)>(kCreateEnv)(kLogWarning, "bench", &a.env));
        return a;
    }();
    return loaded;
}

}  // namespace detail

// An open session on the ONNX graph at onnx_path with its inputs bound:
// threads intra-op threads, one inter-op thread, every graph optimisation.
// run() computes it; a benchmark alternates its runs with its own so that
// both sides meet the same load.
class Runner {
public:
    Runner(const std::string& onnx_path, int threads, const std::vector<Input>& inputs,
           const std::vector<std::string>& outputs) {
        using namespace detail;
        const Api& a = api();
        if (!a.error.empty()) {
            error_ = a.error;
            return;
        }
        std::string& err = error_;
        err = a.check(a.at<Handle (*)(Handle*)>(kCreateSessionOptions)(&options_));
        if (err.empty())
            err = a.check(a.at<Handle (*)(Handle, int)>(kSetGraphOptimizationLevel)(options_, kOptimizeAll));
        if (err.empty())
            err = a.check(a.at<Handle (*)(Handle, int)>(kSetIntraOpNumThreads)(options_, threads));
        if (err.empty()) err = a.check(a.at<Handle (*)(Handle, int)>(kSetInterOpNumThreads)(options_, 1));
        if (err.empty()) {
            err = a.check(a.at<Handle (*)(Handle, const char*, Handle, Handle*)>(kCreateSession)(
                a.env, onnx_path.c_str(), options_, &session_));
        }
        if (err.empty())
            err = a.check(
                a.at<Handle (*)(int, int, Handle*)>(kCreateCpuMemoryInfo)(kArena, kMemDefault, &memory_));
        inputs_ = inputs;
        values_.assign(inputs_.size(), nullptr);
        results_.assign(outputs.size(), nullptr);
        for (size_t i = 0; i < inputs_.size() && err.empty(); ++i) {
            Input& in = inputs_[i];
            const bool f32 = !in.f32.empty();
            void* data = f32 ? static_cast<void*>(in.f32.data()) : static_cast<void*>(in.i64.data());
            const size_t bytes = f32 ? in.f32.size() * sizeof(float) : in.i64.size() * sizeof(int64_t);
            err = a.check(a.at<Handle (*)(Handle, void*, size_t, const int64_t*, size_t, int, Handle*)>(
                kCreateTensorWithDataAsOrtValue)(memory_, data, bytes, in.shape.data(), in.shape.size(),
                                                 f32 ? kFloat : kInt64, &values_[i]));
        }
        outputs_ = outputs;
        for (const Input& in : inputs_) in_names_.push_back(in.name.c_str());
        for (const std::string& name : outputs_) out_names_.push_back(name.c_str());
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner() {
        using namespace detail;
        if (!api().error.empty()) return;
        const Api& a = api();
        release_results();
        for (Handle v : values_) a.at<void (*)(Handle)>(kReleaseValue)(v);
        a.at<void (*)(Handle)>(kReleaseMemoryInfo)(memory_);
        a.at<void (*)(Handle)>(kReleaseSession)(session_);
        a.at<void (*)(Handle)>(kReleaseSessionOptions)(options_);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The wall time of one run of `calls` calls one after another (a
    // decode's steps) over their number, and the caller's CPU time likewise
    // in *cpu_s when given; negative after a failure (see error()).
    double run(int calls = 1, double* cpu_s = nullptr) {
        using namespace detail;
        if (!ok()) return -1;
        const Api& a = api();
        using RunFn = Handle (*)(Handle, Handle, const char* const*, const Handle*, size_t,
                                 const char* const*, size_t, Handle*);
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_now();
        for (int call = 0; call < calls && ok(); ++call) {
            error_ =
                a.check(a.at<RunFn>(kRun)(session_, nullptr, in_names_.data(), values_.data(), values_.size(),
                                          out_names_.data(), out_names_.size(), results_.data()));
            release_results();
        }
        if (cpu_s != nullptr) *cpu_s = (cpu_now() - c0) / calls;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
        return ok() ? s : -1;
    }

private:
    static double cpu_now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    void release_results() {
        for (Handle& v : results_)
            detail::api().at<void (*)(Handle)>(detail::kReleaseValue)(std::exchange(v, nullptr));
    }

    std::string error_;
    Handle options_ = nullptr, session_ = nullptr, memory_ = nullptr;
    std::vector<Input> inputs_;  // the values' data
    std::vector<std::string> outputs_;
    std::vector<Handle> values_, results_;
    std::vector<const char*> in_names_, out_names_;
};

// Times the ONNX graph at onnx_path on inputs with threads intra-op threads:
// the best of five runs after two warm-ups. A run makes `calls` calls one
// after another (a decode's steps), and its time is their mean.
inline Timing time_graph(const std::string& onnx_path, int threads, const std::vector<Input>& inputs,
                         const std::vector<std::string>& outputs, int calls = 1) {
    Timing t;
    Runner runner(onnx_path, threads, inputs, outputs);
    for (int rep = 0; rep < kWarmUps + kTimedRuns && runner.ok(); ++rep) {
        double cpu = -1;
        const double s = runner.run(calls, &cpu);
        if (s > 0 && rep >= kWarmUps && (t.best_s < 0 || s < t.best_s)) t.best_s = s;
        if (s > 0 && rep >= kWarmUps && (t.best_cpu_s < 0 || cpu < t.best_cpu_s)) t.best_cpu_s = cpu;
    }
    if (!runner.ok()) {
        t.error = runner.error();
        t.best_s = -1;
    }
    return t;
}

// Runs a *_peer.py exporter beside this file with args (the output folder
// first); false after printing why when it failed.
inline bool export_graphs(const char* script, const std::string& args) {
    std::vector<char> cmd(args.size() + 512);
    std::snprintf(cmd.data(), cmd.size(),
                  "timeout 900 /usr/bin/python3 %s/engine/benchmarks/%s %s > /dev/null 2>&1", KELO_SOURCE_DIR,
                  script, args.c_str());
    const int rc = std::system(cmd.data());
    if (rc != 0) std::fprintf(stderr, "%s failed (%d): %s\n", script, rc, cmd.data());
    return rc == 0;
}

// Values of about the given scale for a peer's input.
inline std::vector<float> filler(size_t n, float scale) {
    std::vector<float> v(n);
    uint32_t state = 12345;
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

}  // namespace ort_peer
