// transcribe_model_load_file: tells a legacy whisper file from GGUF, reads the
// metadata and hands the file to its family's load.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/core/api/barrier.h"
#include "engine/core/api/model.h"
#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

// Turns a path into a loaded model through one C entry. The entry empties the caller's out
// pointer, then runs load_file inside the barrier. load_file checks the parameters and the file's
// presence, reads four bytes and picks a route: the legacy magic goes to the legacy loader, and
// everything else is read as GGUF metadata and dispatched by architecture name to the family's
// load. A failed load that still left a model in out has it taken back and deleted by the entry.
constexpr uint32_t kLegacyMagic = 0x67676d6c;
constexpr const char* kEntry = "transcribe_model_load_file";

void init_clock_once() {
    // Several threads may load at once; call_once lets one of them start ggml's clock while the
    // others wait until it is ready.
    static std::once_flag once;
    std::call_once(once, [] { ggml_time_init(); });
}

// 0 with the four bytes read, or 4 (TRANSCRIBE_ERR_GGUF_LOAD).
transcribe_status read_magic(const char* path, uint32_t& magic) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    unsigned char bytes[4];
    const size_t got = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    if (got != sizeof bytes) {
        transcribe::log_printf(transcribe::kLogError, "%s: short read on file magic for %s", kEntry, path);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Composed by shifts, so the result does not depend on the host's byte order: the file bytes
    // 6c 6d 67 67 give 0x67676d6c.
    magic = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return TRANSCRIBE_OK;
}

transcribe_status load_file(const char* path, const transcribe_model_load_params* params,
                            transcribe_model** out) {
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

    transcribe_model_load_params defaults{};
    defaults.struct_size = sizeof defaults;
    const transcribe_model_load_params* effective = params != nullptr ? params : &defaults;
    // Checked before any other field is read, since a shorter record may not hold them.
    if (effective->struct_size < TRANSCRIBE_MODEL_LOAD_PARAMS_MIN_SIZE) return TRANSCRIBE_ERR_BAD_STRUCT;
    // The unsigned cast refuses negatives with the same comparison: -1 becomes 4294967295.
    if (static_cast<uint32_t>(effective->backend) >= 7) {
        transcribe::log_printf(transcribe::kLogError, "%s: invalid backend request %d", kEntry,
                               effective->backend);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    // Asked before the file is opened, so a missing file gets its own status instead of
    // read_magic's general load error.
    if (transcribe::file_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    uint32_t magic = 0;
    if (transcribe_status st = read_magic(path, magic); st != TRANSCRIBE_OK) return st;

    if (magic == kLegacyMagic) {
        const transcribe::LegacyLoader legacy = transcribe::legacy_loader();
        return legacy != nullptr ? legacy(path, effective, out) : TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }

    transcribe::ModelFileInfo info;
    if (transcribe_status st = transcribe::read_model_file_info(info, path); st != TRANSCRIBE_OK) return st;

    const transcribe::ArchOps* ops = transcribe::find_arch_ops(info.architecture.c_str());
    if (ops == nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    if (ops->load == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    if (transcribe_status st = ops->load(info, effective, out); st != TRANSCRIBE_OK) return st;
    // Copied because info, with its map and GGUF context, is destroyed on return. The legacy route
    // returned earlier and does not pass here.
    if (*out != nullptr) (*out)->kv = info.kv;
    return TRANSCRIBE_OK;
}

}  // namespace

extern "C" transcribe_status transcribe_model_load_file(const char* path,
                                                        const transcribe_model_load_params* params,
                                                        transcribe_model** out) {
    init_clock_once();
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    const transcribe_status st = transcribe::guarded(kEntry, [&] { return load_file(path, params, out); });
    // The caller sees null on failure. The deletion has its own barrier and its status is dropped,
    // so st still tells why the load failed.
    if (st != TRANSCRIBE_OK && *out != nullptr) {
        transcribe_model* partial = *out;
        *out = nullptr;
        transcribe::guarded(kEntry, [&] {
            delete partial;
            return TRANSCRIBE_OK;
        });
    }
    return st;
}
