// Tensor dumps for comparison with a reference implementation, switched on by
// TRANSCRIBE_DUMP_DIR (read once per process). With dumps off every call
// returns after testing two flags, so the calls stay in graphs and loops.
#pragma once

#include <cstdint>
#include <vector>

struct ggml_tensor;

namespace transcribe::debug {

// Reads TRANSCRIBE_DUMP_DIR on the first call only; families call it at the
// start of each run.
bool dump_enabled();
bool dump_active();
int32_t dump_level();
const char* dump_filter();

// The top entry of the scope stack prefixes dump file names.
void push_scope(const char* prefix);
void pop_scope();

// Marks tensor and its view sources as graph outputs so their data survive
// the computation; only while dumps are active.
ggml_tensor* keep_for_dump(ggml_tensor* tensor);

// Writes <scope><name>.f32 and <scope><name>.json into the dump directory.
// Problems are reported on standard error and the dump is skipped.
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
// dump_tensor for taps a graph may leave out: a null tensor is passed over.
void dump_optional(const char* name, const ggml_tensor* tensor, const char* stage);
// One dump per block output: "<name_prefix>.block.<i>.out", stage "<stage_prefix>.block<i>.out".
void dump_block_outputs(const char* name_prefix, const char* stage_prefix,
                        const std::vector<ggml_tensor*>& outs);
void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int32_t n_dims,
                   const char* stage);

namespace testing {
// Forgets the once-per-process decision so a test can exercise it again.
void reset_dump_state();
}  // namespace testing

}  // namespace transcribe::debug
