// The eighteen family records in table order.
#include "engine/core/api/registry.h"

#include <atomic>
#include <cstring>

namespace transcribe {
namespace {

// clang-format off
// One row per family, each pointing at the family's own record.
constexpr const ArchOps* kRegistry[] = {
    &families::parakeet,
    &families::cohere_asr,
    &families::canary,
    &families::qwen3_asr,
    &families::voxtral,
    &families::voxtral_realtime,
    &families::canary_qwen,
    &families::whisper,
    &families::moonshine,
    &families::moonshine_streaming,
    &families::sensevoice,
    &families::funasr_nano,
    &families::gigaam,
    &families::granite_speech,
    &families::granite_speech_nar,
    &families::medasr,
    &families::moss,
    &families::sortformer,
};
// clang-format on
constexpr int32_t kRegistrySize = sizeof kRegistry / sizeof kRegistry[0];
// Adding or removing a row stops the build until this count is changed with it.
static_assert(kRegistrySize == 18, "the registry holds eighteen families");

// Loader of legacy whisper .bin files.
constexpr LegacyLoader kLegacyLoader = &families::load_legacy_whisper;

// Written with release and read with acquire, so a thread that finds the pointer also sees the
// record's fields as they were before the store.
std::atomic<const ArchOps*> g_extra{nullptr};

}  // namespace

LegacyLoader legacy_loader() {
    return kLegacyLoader;
}

int32_t registry_size() {
    return kRegistrySize;
}

const ArchOps* registry_row(int32_t index) {
    // Indices -1 and 18 both answer null, so a caller may probe past either end.
    return index >= 0 && index < kRegistrySize ? kRegistry[index] : nullptr;
}

const ArchOps* find_arch_ops(const char* architecture) {
    if (architecture == nullptr) return nullptr;
    for (const ArchOps* ops : kRegistry) {
        if (ops->name != nullptr && std::strcmp(ops->name, architecture) == 0) return ops;
    }
    // Looked at only after the table, so an extra family cannot replace a row of the same name.
    const ArchOps* extra = g_extra.load(std::memory_order_acquire);
    if (extra != nullptr && extra->name != nullptr && std::strcmp(extra->name, architecture) == 0)
        return extra;
    return nullptr;
}

namespace testing {
void set_extra_family(const ArchOps* ops) {
    // Only the pointer is kept: the record must outlive every lookup that may return it, and every
    // model that points at it.
    g_extra.store(ops, std::memory_order_release);
}
}  // namespace testing

}  // namespace transcribe
