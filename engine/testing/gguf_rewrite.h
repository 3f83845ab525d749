// Rewrites a GGUF model file with its tensor descriptions changed: a tensor
// left out, renamed, given another type or other extents. The metadata is
// kept; each tensor's data is its old bytes, cut or padded with zeros to its
// new size. Used by the damaged-file tests and the family fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ggml.h"

namespace transcribe_test {

// One tensor as the rewritten file describes it.
struct TensorDesc {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[4] = {1, 1, 1, 1};
    bool drop = false;  // left out of the file
};

// Writes bytes (a GGUF file) again with edit applied to every tensor
// description in file order (index counts from 0). Empty when bytes is no
// GGUF file, a description cannot be written (a type whose blocks do not
// divide ne[0], an extent below 1) or the tensors would pass max_elements
// values in all.
using TensorEdit = std::function<void(int64_t index, TensorDesc& desc)>;
std::string rewrite_tensors(const std::string& bytes, const TensorEdit& edit, const std::string& scratch_path,
                            int64_t max_elements = int64_t{1} << 24);

// The file at path rewritten in place with the tensor name changed by
// change; false when the file has no such tensor or cannot be rewritten.
bool rewrite_tensor_file(const std::string& path, const std::string& name,
                         const std::function<void(TensorDesc&)>& change);

}  // namespace transcribe_test
