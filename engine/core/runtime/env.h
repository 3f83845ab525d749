// The engine's TRANSCRIBE_* switches and their readers. Every variable the
// engine reads is named here; each is read at the moment of use unless its
// reader says otherwise.
#pragma once

#include <cstdint>

namespace transcribe {

namespace env {
inline constexpr const char* kDumpDir = "TRANSCRIBE_DUMP_DIR";  // read once per process
inline constexpr const char* kNoFlash = "TRANSCRIBE_NO_FLASH";
// Weights whose type has no batched CPU product keep the file's type.
inline constexpr const char* kNoBatchedCopies = "TRANSCRIBE_NO_BATCHED_COPIES";
// Those copies are Q8_0 even where the CPU multiplies BF16 in hardware.
inline constexpr const char* kBatchedCopiesQ8_0 = "TRANSCRIBE_BATCHED_COPIES_Q8_0";
// Q5_K weights keep no integer layout, and their products go through copies.
inline constexpr const char* kNoIntegerProducts = "TRANSCRIBE_NO_INTEGER_PRODUCTS";
// "avx2" or "portable": the engine's own CPU kernels go no wider than that
// set (cpu_kernels.h), as on a CPU without the wider ones.
inline constexpr const char* kCpuKernels = "TRANSCRIBE_CPU_KERNELS";
inline constexpr const char* kForceFlash = "TRANSCRIBE_FORCE_FLASH";
inline constexpr const char* kTestTeardownThrow = "TRANSCRIBE_TEST_TEARDOWN_THROW";
inline constexpr const char* kTestDevInitThrow = "TRANSCRIBE_TEST_DEV_INIT_THROW";
inline constexpr const char* kTestMetalNoSimdgroupMm = "TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM";
inline constexpr const char* kConvDirectPw = "TRANSCRIBE_CONV_DIRECT_PW";
inline constexpr const char* kConvNoDirectPw = "TRANSCRIBE_CONV_NO_DIRECT_PW";
inline constexpr const char* kConvDirectDw = "TRANSCRIBE_CONV_DIRECT_DW";
inline constexpr const char* kConvNoDirectDw = "TRANSCRIBE_CONV_NO_DIRECT_DW";
inline constexpr const char* kPrefillChunk = "TRANSCRIBE_PREFILL_CHUNK";
inline constexpr const char* kPerfDebug = "TRANSCRIBE_PERF_DEBUG";
inline constexpr const char* kMultitalkerMode = "TRANSCRIBE_MULTITALKER_MODE";
inline constexpr const char* kMultitalkerOffline = "TRANSCRIBE_MULTITALKER_OFFLINE";
inline constexpr const char* kMultitalkerRefBgCompat = "TRANSCRIBE_MULTITALKER_REF_BG_COMPAT";
inline constexpr const char* kSortformerOfflineDump = "TRANSCRIBE_SORTFORMER_OFFLINE_DUMP";
inline constexpr const char* kSortformerCompressDump = "TRANSCRIBE_SORTFORMER_COMPRESS_DUMP";
inline constexpr const char* kSortformerStreamPreset = "TRANSCRIBE_SORTFORMER_STREAM_PRESET";
inline constexpr const char* kSortformerStreamChunkLen = "TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN";
inline constexpr const char* kSortformerStreamFifoLen = "TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN";
inline constexpr const char* kSortformerStreamSpkcacheLen = "TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN";
inline constexpr const char* kSortformerStreamUpdatePeriod = "TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD";
inline constexpr const char* kSortformerStreamRc = "TRANSCRIBE_SORTFORMER_STREAM_RC";
inline constexpr const char* kSortformerStreamLc = "TRANSCRIBE_SORTFORMER_STREAM_LC";
inline constexpr const char* kVoxtralRealtimeStreamTiming = "TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING";
}  // namespace env

// The variable's value, or null when it is unset or empty.
const char* getenv_nonempty(const char* name);
// Set, not empty, and not beginning with '0'.
bool env_flag(const char* name);
// TRANSCRIBE_NO_FLASH turns both switches off, then TRANSCRIBE_FORCE_FLASH on;
// families call it at the end of session_init.
void apply_flash_attn_env(bool& first, bool& second);

// The causal language-model prefill chunk from TRANSCRIBE_PREFILL_CHUNK:
// 1..32768 (text after the digits is ignored), 2048 when unset or empty; any
// other value (a non-number too) is reported at level 2 and gives 2048.
int32_t prefill_chunk_from_env();

}  // namespace transcribe
