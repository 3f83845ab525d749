// Back-end choice over fake device registries, the contained frees, the
// environment switches and the real CPU-only registry.
#include "engine/core/runtime/backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/testing/fake_devices.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"
#include "ggml-cpu.h"

namespace {

using transcribe_test::ScopedEnv;

using transcribe::BackendSet;
using transcribe_test::FakeDevice;
using transcribe_test::FakeDeviceRegistry;
using transcribe_test::LogCapture;

// The fields after the registry name are left out here and take their defaults, so the device
// starts without a fault.
FakeDevice cpu() {
    return {"CPU", GGML_BACKEND_DEVICE_TYPE_CPU, "CPU"};
}
// The registry name stays "BLAS" whatever the device is called, so the kind "accel" expected below
// must come from the device type.
FakeDevice accel(const char* name) {
    return {name, GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS"};
}
// The three flags after the registry name are, in order: initialization fails (set for "dead"
// below), initialization throws (set for "broken"), and the GPU has no simdgroup matrix multiply,
// which is the one set here.
FakeDevice old_metal() {
    return {"Apple M0 (old)", GGML_BACKEND_DEVICE_TYPE_GPU, "MTL", false, false, true};
}

// Device names are mostly meaningless letters, so a kind can come only from the type and the
// registry name. "Vulkan0" must still give vulkan despite its digit, a GPU of an unnamed registry
// falls back to plain "gpu", and a META device is "unknown" although its registry has a name.
TEST(DeviceKinds, FromTypeAndRegistryName) {
    FakeDeviceRegistry reg({cpu(),
                            accel("npu"),
                            {"m", GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal"},
                            {"v", GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0"},
                            {"c", GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA"},
                            {"r", GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm"},
                            {"s", GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL"},
                            {"x", GGML_BACKEND_DEVICE_TYPE_GPU, ""},
                            {"meta", GGML_BACKEND_DEVICE_TYPE_META, "Meta"}});
    const char* expected[] = {"cpu", "accel", "metal", "vulkan", "cuda", "rocm", "sycl", "gpu", "unknown"};
    // The table is read by device index, so it needs one entry for each device above, in the same
    // order: nine of both.
    for (size_t i = 0; i < reg.count(); ++i) {
        EXPECT_STREQ(transcribe::device_kind_name(transcribe::device_kind(reg, reg.handle(i))), expected[i])
            << i;
    }
}

TEST(InitBackends, AutomaticSkipsAnOldMetalGpu) {
    FakeDeviceRegistry reg({old_metal(), accel("npu0"), cpu()});
    LogCapture log;
    BackendSet set;
    // The first argument is the request: 0 automatic, 1 strict CPU, 2 Metal, 3 Vulkan, 4 CPU with
    // accelerators, 5 CUDA. The second is a device picked by the caller, null here to leave the
    // search to the function.
    ASSERT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_OK) << log.joined();
    EXPECT_EQ(set.primary_kind, transcribe::kDeviceCpu);
    // The accelerator joins the set but does not become its primary: that is the CPU, which comes
    // last even when it leads the set.
    EXPECT_EQ(reg.names_of(set.backends), (std::vector<std::string>{"npu0", "CPU"}));
    EXPECT_EQ(reg.device_of(set.primary), "CPU");
    // The number after the text differs by kind of message in these tests: 1 for notices of what
    // is used, 2 for warnings and skipped devices, 3 for errors that end the call.
    EXPECT_TRUE(log.has(
        "fam: skipping Metal device \"Apple M0 (old)\": no simdgroup matrix multiply (pre-Apple7 GPU)", 2))
        << log.joined();
    EXPECT_TRUE(log.has("fam: using accel backend: npu0", 1));
}

// The same three devices as in the automatic case. Naming Metal turns the skip into a warning, and
// the GPU then leads the set, ahead of the accelerator and the CPU.
TEST(InitBackends, MetalRequestTakesAnOldMetalGpuWithAWarning) {
    FakeDeviceRegistry reg({old_metal(), accel("npu0"), cpu()});
    LogCapture log;
    BackendSet set;
    ASSERT_EQ(transcribe::init_backends(2, nullptr, "fam", set), TRANSCRIBE_OK);
    EXPECT_EQ(set.primary_kind, transcribe::kDeviceMetal);
    EXPECT_EQ(reg.names_of(set.backends), (std::vector<std::string>{"Apple M0 (old)", "npu0", "CPU"}));
    EXPECT_TRUE(
        log.has("fam: Metal device \"Apple M0 (old)\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                "transcription may be incorrect and very slow",
                2));
    EXPECT_TRUE(log.has("fam: using metal backend: Apple M0 (old)", 1));
}

// Neither Metal device has the flag of an old GPU, so a rejection here can come only from the
// switch. Each block uses a new set, and its switch ends with the block.
TEST(InitBackends, MetalVettingSwitchSelectsDevicesByName) {
    FakeDeviceRegistry reg({{"Apple M3", GGML_BACKEND_DEVICE_TYPE_GPU, "MTL"},
                            {"Apple M1", GGML_BACKEND_DEVICE_TYPE_IGPU, "MTL"},
                            cpu()});
    LogCapture log;
    {
        BackendSet set;
        ASSERT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_OK);
        EXPECT_EQ(reg.device_of(set.primary), "Apple M3") << "a vetted Metal GPU is taken";
    }
    {
        // Part of a device name is enough: "M3" matches "Apple M3" but not "Apple M1", so the
        // search moves on to the integrated GPU rather than to the CPU.
        ScopedEnv env("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "M3");
        BackendSet set;
        ASSERT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_OK);
        EXPECT_EQ(reg.device_of(set.primary), "Apple M1") << "only the matching device fails";
    }
    {
        // A star rejects both Metal devices, and the automatic request then ends at the CPU
        // instead of failing.
        ScopedEnv env("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "*");
        BackendSet set;
        ASSERT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_OK);
        EXPECT_EQ(set.primary_kind, transcribe::kDeviceCpu);
    }
    {
        ScopedEnv env("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "");
        BackendSet set;
        ASSERT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_OK);
        EXPECT_EQ(reg.device_of(set.primary), "Apple M3") << "empty has no effect";
    }
}

// The integrated GPU is listed first and the throwing one before the good discrete one, so plain
// registry order would give a different answer from the one expected.
TEST(InitBackends, GpuSearchOrderAndFailures) {
    FakeDeviceRegistry reg({{"igpu", GGML_BACKEND_DEVICE_TYPE_IGPU, "Vulkan"},
                            {"broken", GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan", false, true},
                            {"dgpu", GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan"},
                            cpu()});
    LogCapture log;
    BackendSet set;
    ASSERT_EQ(transcribe::init_backends(3, nullptr, "fam", set), TRANSCRIBE_OK);
    EXPECT_EQ(reg.device_of(set.primary), "dgpu") << "discrete GPUs first; a throwing one is skipped";
    EXPECT_EQ(set.primary_kind, transcribe::kDeviceVulkan);
    EXPECT_EQ(reg.names_of(set.backends), (std::vector<std::string>{"dgpu", "CPU"}));
    EXPECT_TRUE(log.has("fam: device \"broken\" init threw: driver refused - skipping it", 2));

    // A request for a named kind does not fall back: without a CUDA device the call fails although
    // a CPU is there, and the set is left without a primary.
    BackendSet cuda;
    EXPECT_EQ(transcribe::init_backends(5, nullptr, "fam", cuda), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has("fam: cuda backend requested but not available", 3));
    EXPECT_EQ(cuda.primary, nullptr);
}

// The CUDA device must stay out of both sets. Request 1 also leaves out the accelerators, while
// request 4 puts both before the CPU in registry order.
TEST(InitBackends, CpuRequests) {
    FakeDeviceRegistry reg(
        {{"gpu", GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA"}, accel("npu0"), accel("npu1"), cpu()});
    LogCapture log;
    BackendSet strict;
    ASSERT_EQ(transcribe::init_backends(1, nullptr, "fam", strict), TRANSCRIBE_OK);
    EXPECT_EQ(reg.names_of(strict.backends), (std::vector<std::string>{"CPU"}));
    EXPECT_TRUE(log.has("fam: using cpu backend (strict)", 1));

    BackendSet with_accel;
    ASSERT_EQ(transcribe::init_backends(4, nullptr, "fam", with_accel), TRANSCRIBE_OK);
    EXPECT_EQ(reg.names_of(with_accel.backends), (std::vector<std::string>{"npu0", "npu1", "CPU"}));
    EXPECT_EQ(with_accel.primary_kind, transcribe::kDeviceCpu);
    EXPECT_TRUE(log.has("fam: using cpu backend (with accel)", 1));
}

// The star covers the CPU device too, so even the automatic request has nothing left to fall back
// on and returns an error.
TEST(InitBackends, FaultInjectionMakesEveryDeviceFail) {
    FakeDeviceRegistry reg({{"gpu", GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA"}, cpu()});
    ScopedEnv env("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
    LogCapture log;
    BackendSet set;
    EXPECT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has(
        "fam: device \"gpu\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"));
    EXPECT_TRUE(log.has("fam: failed to initialize CPU backend", 3));
}

// A device picked by the caller is checked against the registry, its type and the request before
// it is used. Those refusals are invalid arguments; a device that passes them but does not start
// is a back-end error.
TEST(InitBackends, SelectedDeviceRules) {
    FakeDeviceRegistry reg({{"Apple M2", GGML_BACKEND_DEVICE_TYPE_GPU, "MTL"},
                            accel("npu0"),
                            cpu(),
                            {"dead", GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan", true}});
    LogCapture log;
    BackendSet set;
    int foreign = 0;
    // The address of a local int serves as a handle that the registry never gave out.
    EXPECT_EQ(transcribe::init_backends(0, reinterpret_cast<ggml_backend_dev_t>(&foreign), "fam", set),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("fam: device handle is not registered with this runtime", 3));
    EXPECT_EQ(transcribe::init_backends(0, reg.handle(1), "fam", set), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("fam: accelerator device npu0 cannot be a model primary", 3));
    EXPECT_EQ(transcribe::init_backends(1, reg.handle(0), "fam", set), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("fam: selected metal device does not match requested cpu backend", 3));
    // The device is a valid one, so the refusal can be only for the request value.
    EXPECT_EQ(transcribe::init_backends(9, reg.handle(0), "fam", set), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("fam: invalid transcribe_backend_request value 9", 3));
    // The picked device fails without throwing. The automatic request does not move on to the
    // Metal GPU or the CPU, since the caller asked for this device.
    EXPECT_EQ(transcribe::init_backends(0, reg.handle(3), "fam", set), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has("fam: failed to initialize selected device dead", 3));

    // The set that went through the failed calls is used again, and must hold just this call's
    // back ends. Picking a GPU still brings in the accelerator and the CPU.
    ASSERT_EQ(transcribe::init_backends(2, reg.handle(0), "fam", set), TRANSCRIBE_OK);
    EXPECT_EQ(reg.names_of(set.backends), (std::vector<std::string>{"Apple M2", "npu0", "CPU"}));
    EXPECT_TRUE(log.has("fam: using selected metal device: Apple M2", 1));

    BackendSet on_cpu;
    ASSERT_EQ(transcribe::init_backends(4, reg.handle(2), "fam", on_cpu), TRANSCRIBE_OK);
    EXPECT_EQ(reg.names_of(on_cpu.backends), (std::vector<std::string>{"npu0", "CPU"}));
    // Picking the CPU with request 4 keeps the accelerator in front, so the primary is the last
    // entry and not the first.
    EXPECT_EQ(on_cpu.primary, on_cpu.backends.back());
}

// No fake registry is installed, so this runs on ggml's own devices. The expectations hold for a
// build whose registry offers no GPU.
TEST(InitBackends, RealRegistryHasACpu) {
    LogCapture log;
    BackendSet set;
    ASSERT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_OK) << log.joined();
    EXPECT_EQ(set.primary_kind, transcribe::kDeviceCpu);
    EXPECT_EQ(set.backends.back(), set.primary);
    // The model's set computes nothing itself. A session's set has back ends
    // of its own on the same devices, and its CPU back end keeps a pool of the
    // given size for the set's life; a move hands them on.
    EXPECT_EQ(set.cpu_threads, nullptr);
    BackendSet own;
    ASSERT_EQ(transcribe::init_session_backends(set, 3, "fam", own), TRANSCRIBE_OK);
    ASSERT_EQ(own.backends.size(), set.backends.size());
    EXPECT_NE(own.primary, set.primary);
    EXPECT_EQ(own.primary, own.backends.back());
    EXPECT_TRUE(ggml_backend_is_cpu(own.primary));
    EXPECT_EQ(own.primary_kind, transcribe::kDeviceCpu);
    EXPECT_EQ(own.n_threads, 3);
    ASSERT_NE(own.cpu_threads, nullptr);
    BackendSet moved(std::move(own));
    // Reading the moved-from set is intended: its pool pointer must be null, so that the pool has
    // one owner and is not freed twice.
    EXPECT_EQ(own.cpu_threads, nullptr);
    EXPECT_NE(moved.cpu_threads, nullptr);
    moved.release();
    EXPECT_EQ(moved.cpu_threads, nullptr);
    EXPECT_EQ(moved.n_threads, 0);
    BackendSet metal;
    EXPECT_EQ(transcribe::init_backends(2, nullptr, "fam", metal), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has("fam: metal backend requested but not available", 3));
    int foreign = 0;
    EXPECT_EQ(transcribe::init_backends(0, reinterpret_cast<ggml_backend_dev_t>(&foreign), "fam", metal),
              TRANSCRIBE_ERR_INVALID_ARG);
    // Together with the value 9 above, this tries the request range from both sides.
    EXPECT_EQ(transcribe::init_backends(-1, nullptr, "fam", metal), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(InitBackends, ASessionsCpuThreadsStartInTheCallersOwnSlice) {
    if (transcribe::thread_slice_ns() <= 0)
        GTEST_SKIP() << "this kernel keeps no scheduling slice per thread";
    // The pool's threads keep the slice they start with, for the session's
    // life: not one an engine call holds short for its graphs.
    BackendSet set;
    ASSERT_EQ(transcribe::init_backends(0, nullptr, "fam", set), TRANSCRIBE_OK);
    // A thread of its own keeps the changed slice away from the test runner's thread. It is joined
    // at once, so the reference to the set stays valid.
    std::thread([&set] {
        constexpr int64_t kOwn = 700'000;
        ASSERT_GE(transcribe::set_thread_slice_ns(kOwn), 0);
        const transcribe::ComputeSliceHold hold;
        // The slice is 700'000 ns before this call and kComputeSliceNs after it, the state of an
        // engine call that is about to open a session.
        ASSERT_TRUE(transcribe::hold_compute_slice());
        ASSERT_EQ(transcribe::thread_slice_ns(), transcribe::kComputeSliceNs);
        BackendSet own;
        ASSERT_EQ(transcribe::init_session_backends(set, 2, "fam", own), TRANSCRIBE_OK);
        ASSERT_NE(own.cpu_threads, nullptr);
        // Read on the calling thread: opening the session has ended the hold, so the slice is back
        // at 700'000 ns, although the hold object is still in scope.
        EXPECT_EQ(transcribe::thread_slice_ns(), kOwn);
    }).join();
}

TEST(ContainedFrees, TeardownFaultIsLoggedAndContained) {
    FakeDeviceRegistry reg({cpu()});
    BackendSet set;
    ASSERT_EQ(transcribe::init_backends(1, nullptr, "fam", set), TRANSCRIBE_OK);
    LogCapture log;
    // Set only after the back ends exist and just before the release, so that the fault hits the
    // teardown alone. The exception must not leave the release, or the test would end here.
    ScopedEnv env("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    set.release();
    EXPECT_TRUE(
        log.has("ggml_backend_free threw during teardown (contained; resource may leak): "
                "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection",
                2));
    // The release above has logged its warning, so the log is emptied first. The switch is still
    // set, and an empty log then shows that null pointers are dropped without a contained throw.
    log.clear();
    transcribe::safe_buffer_free(nullptr);
    transcribe::safe_sched_free(nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(EnvSwitches, FlagsAndFlashAttention) {
    unsetenv("KELO_TEST_FLAG");
    EXPECT_FALSE(transcribe::env_flag("KELO_TEST_FLAG"));
    for (const char* off : {"", "0", "00"}) {
        ScopedEnv v("KELO_TEST_FLAG", off);
        EXPECT_FALSE(transcribe::env_flag("KELO_TEST_FLAG")) << off;
    }
    // The word "false" counts as on: the value is not read as a yes or no, so a switch is turned
    // off with an empty value or zeros.
    for (const char* on : {"1", "yes", "false"}) {
        ScopedEnv v("KELO_TEST_FLAG", on);
        EXPECT_TRUE(transcribe::env_flag("KELO_TEST_FLAG")) << on;
    }
    {
        // A variable that is set but empty reads as if it were not set at all.
        ScopedEnv v("KELO_TEST_FLAG", "");
        EXPECT_EQ(transcribe::getenv_nonempty("KELO_TEST_FLAG"), nullptr);
    }

    bool a = true, b = true;
    {
        ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        transcribe::apply_flash_attn_env(a, b);
        EXPECT_FALSE(a || b);
        // The off switch is still in scope here, so both are set at once and the order of
        // precedence is what is tested.
        ScopedEnv force("TRANSCRIBE_FORCE_FLASH", "1");
        transcribe::apply_flash_attn_env(a, b);
        EXPECT_TRUE(a && b) << "force wins over off";
    }
    // The two flags start out different, so setting both to the same value, either on or off,
    // would show.
    a = false;
    b = true;
    transcribe::apply_flash_attn_env(a, b);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b) << "without switches nothing changes";
}

TEST(EnvSwitches, PrefillChunk) {
    unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    EXPECT_EQ(transcribe::prefill_chunk_from_env(), 2048);
    LogCapture log;
    // Both ends of the range, 1 and 32768, are accepted. A value outside it is not clamped: 40000
    // gives the default 2048, not 32768. An empty value gives the default too, but without a
    // warning, as when the variable is unset.
    struct Case {
        const char* value;
        int32_t expected;
        bool warns;
    } cases[] = {{"512", 512, false},    {"1", 1, false},       {"32768", 32768, false}, {"", 2048, false},
                 {"0", 2048, true},      {"40000", 2048, true}, {"abc", 2048, true},     {"-5", 2048, true},
                 {"100abc", 100, false}, {"12x", 12, false}};  // text after the digits is ignored
    for (const Case& c : cases) {
        ScopedEnv v("TRANSCRIBE_PREFILL_CHUNK", c.value);
        log.clear();
        EXPECT_EQ(transcribe::prefill_chunk_from_env(), c.expected) << c.value;
        // Comparing with the expected flag checks both ways: the warning must appear for a
        // rejected value and must be absent for an accepted one. It quotes the value as it was
        // given, not as a parsed number.
        EXPECT_EQ(log.has(std::string("TRANSCRIBE_PREFILL_CHUNK=") + c.value +
                              " out of range (1..32768) — using 2048",
                          2),
                  c.warns)
            << c.value;
    }
}

}  // namespace
