// The family registry: eighteen records looked up by general.architecture.
//
// Each family lives in engine/models/<family>/ and defines its record below.
// A family joins the registry by pointing its row in registry.cpp at that
// record (one line); until then the row carries only the name and loading a
// file of that family answers TRANSCRIBE_ERR_NOT_IMPLEMENTED.
#pragma once

#include "engine/core/api/arch_ops.h"

namespace transcribe {

namespace families {
extern const ArchOps parakeet;
extern const ArchOps cohere_asr;
extern const ArchOps canary;
extern const ArchOps qwen3_asr;
extern const ArchOps voxtral;
extern const ArchOps voxtral_realtime;
extern const ArchOps canary_qwen;
extern const ArchOps whisper;
extern const ArchOps moonshine;
extern const ArchOps moonshine_streaming;
extern const ArchOps sensevoice;
extern const ArchOps funasr_nano;
extern const ArchOps gigaam;
extern const ArchOps granite_speech;
extern const ArchOps granite_speech_nar;
extern const ArchOps medasr;
extern const ArchOps moss;
extern const ArchOps sortformer;
// Loader of the older single-file whisper format (magic 0x67676d6c).
transcribe_status load_legacy_whisper(const char* path, const transcribe_model_load_params* params,
                                      transcribe_model** out);
}  // namespace families

// The loader for legacy whisper files, or null while there is none.
using LegacyLoader = transcribe_status (*)(const char* path, const transcribe_model_load_params* params,
                                           transcribe_model** out);
LegacyLoader legacy_loader();

// The record whose name equals architecture exactly (case-sensitive), or null
// when there is none or architecture is null.
const ArchOps* find_arch_ops(const char* architecture);

// The registry's rows in table order (always eighteen).
int32_t registry_size();
const ArchOps* registry_row(int32_t index);

namespace testing {
// Lets a test build offer one extra family after the eighteen rows (null
// removes it). The shipped table itself never changes.
void set_extra_family(const ArchOps* ops);
}  // namespace testing

}  // namespace transcribe
