// Writes tiny GGUF model files for engine tests: metadata keys of every type
// and tensors with their data, through ggml's own GGUF writer.
//
//   transcribe_test::GgufFixture f;
//   f.set_str("general.architecture", "whisper").set_u32("stt.whisper.n_mels", 80);
//   f.add_f32("enc.w", {4, 3}, values);
//   std::string path = f.write(dir.file("model.gguf"));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace transcribe_test {

class GgufFixture {
public:
    GgufFixture();
    ~GgufFixture();
    GgufFixture(const GgufFixture&) = delete;
    GgufFixture& operator=(const GgufFixture&) = delete;

    GgufFixture& set_str(const char* key, const char* value);
    GgufFixture& set_u8(const char* key, uint8_t value);
    GgufFixture& set_u32(const char* key, uint32_t value);
    GgufFixture& set_i32(const char* key, int32_t value);
    GgufFixture& set_f32(const char* key, float value);
    GgufFixture& set_bool(const char* key, bool value);
    GgufFixture& set_str_array(const char* key, const std::vector<std::string>& values);
    GgufFixture& set_i32_array(const char* key, const std::vector<int32_t>& values);
    GgufFixture& set_f32_array(const char* key, const std::vector<float>& values);
    GgufFixture& remove(const char* key);

    // A tensor with extents ne (fastest first, 1 to 4 of them) and raw data of
    // exactly ggml_nbytes; data empty fills zeros.
    GgufFixture& add_tensor(const char* name, ggml_type type, const std::vector<int64_t>& ne,
                            const std::vector<uint8_t>& data = {});
    GgufFixture& add_f32(const char* name, const std::vector<int64_t>& ne, const std::vector<float>& values);
    GgufFixture& add_f16(const char* name, const std::vector<int64_t>& ne, const std::vector<float>& values);
    // values quantised to a type whose blocks divide ne[0].
    GgufFixture& add_quantised(const char* name, ggml_type type, const std::vector<int64_t>& ne,
                               const std::vector<float>& values);
    // values as type: F32, F16, or through add_quantised; a quantised type
    // whose blocks do not divide ne[0] gives F32.
    GgufFixture& add_as(const char* name, ggml_type type, const std::vector<int64_t>& ne,
                        const std::vector<float>& values);
    GgufFixture& add_i32(const char* name, const std::vector<int64_t>& ne,
                         const std::vector<int32_t>& values);

    // Writes the file (metadata and tensor data) and returns path.
    std::string write(const std::string& path) const;

    gguf_context* context() const { return gguf_; }

private:
    gguf_context* gguf_;
    ggml_context* tensors_;
    std::vector<std::vector<uint8_t>> data_;  // keeps tensor bytes alive until write
};

// A fresh directory under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes raw bytes to name and returns its path.
    std::string write_bytes(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// A minimal valid model file: general.architecture set to arch, nothing else.
std::string write_arch_only_gguf(const TempDir& dir, const std::string& name, const char* arch);

}  // namespace transcribe_test
