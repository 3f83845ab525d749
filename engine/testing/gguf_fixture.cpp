// GGUF test files through ggml's writer.
#include "engine/testing/gguf_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "gguf.h"

namespace transcribe_test {

GgufFixture::GgufFixture() : gguf_(gguf_init_empty()) {
    ggml_init_params params{};
    params.mem_size = 8192 * ggml_tensor_overhead();  // metadata only: room for deep models
    params.mem_buffer = nullptr;
    // Keeps tensor data out of this context, which holds only names, types and shapes; the bytes
    // themselves live in data_.
    params.no_alloc = true;
    tensors_ = ggml_init(params);
    if (gguf_ == nullptr || tensors_ == nullptr) throw std::runtime_error("gguf fixture: init failed");
}

GgufFixture::~GgufFixture() {
    gguf_free(gguf_);
    ggml_free(tensors_);
}

// Like the other setters, replaces the value when the key exists already and returns the fixture
// so that calls can be chained. A test can therefore fill a valid model first and then change one
// key.
GgufFixture& GgufFixture::set_str(const char* key, const char* value) {
    gguf_set_val_str(gguf_, key, value);
    return *this;
}
GgufFixture& GgufFixture::set_u8(const char* key, uint8_t value) {
    gguf_set_val_u8(gguf_, key, value);
    return *this;
}
GgufFixture& GgufFixture::set_u32(const char* key, uint32_t value) {
    gguf_set_val_u32(gguf_, key, value);
    return *this;
}
GgufFixture& GgufFixture::set_i32(const char* key, int32_t value) {
    gguf_set_val_i32(gguf_, key, value);
    return *this;
}
GgufFixture& GgufFixture::set_f32(const char* key, float value) {
    gguf_set_val_f32(gguf_, key, value);
    return *this;
}
GgufFixture& GgufFixture::set_bool(const char* key, bool value) {
    gguf_set_val_bool(gguf_, key, value);
    return *this;
}
GgufFixture& GgufFixture::set_str_array(const char* key, const std::vector<std::string>& values) {
    // Borrows the characters of values for the length of the call; gguf makes its own copies.
    std::vector<const char*> ptrs;
    for (const std::string& v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(gguf_, key, ptrs.data(), ptrs.size());
    return *this;
}
GgufFixture& GgufFixture::set_i32_array(const char* key, const std::vector<int32_t>& values) {
    // The length is a count of elements, not of bytes.
    gguf_set_arr_data(gguf_, key, GGUF_TYPE_INT32, values.data(), values.size());
    return *this;
}
GgufFixture& GgufFixture::set_f32_array(const char* key, const std::vector<float>& values) {
    gguf_set_arr_data(gguf_, key, GGUF_TYPE_FLOAT32, values.data(), values.size());
    return *this;
}
GgufFixture& GgufFixture::remove(const char* key) {
    gguf_remove_key(gguf_, key);
    return *this;
}

GgufFixture& GgufFixture::add_tensor(const char* name, ggml_type type, const std::vector<int64_t>& ne,
                                     const std::vector<uint8_t>& data) {
    // ggml tensors have at most four dimensions, and ne[0] is the length of a row.
    if (ne.empty() || ne.size() > 4) throw std::invalid_argument("gguf fixture: 1 to 4 extents");
    ggml_tensor* t = ggml_new_tensor(tensors_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
    // ggml works out the size from type and shape, whole blocks included: F32 of {4, 2} needs 32
    // bytes. Data of another length throws before the tensor joins the file, while empty data
    // means zeros.
    const size_t nbytes = ggml_nbytes(t);
    if (!data.empty() && data.size() != nbytes) throw std::invalid_argument("gguf fixture: data size");
    // gguf keeps only a pointer to the data, so data_ has to own the bytes until the file is
    // written. Should data_ grow and move its vectors, their heap storage stays where it is.
    data_.push_back(data.empty() ? std::vector<uint8_t>(nbytes, 0) : data);
    // Must follow ggml_set_name and precede the line below, which finds the tensor by name. ggml
    // aborts on a name already added, so each tensor needs its own.
    gguf_add_tensor(gguf_, t);
    gguf_set_tensor_data(gguf_, name, data_.back().data());
    return *this;
}

GgufFixture& GgufFixture::add_f32(const char* name, const std::vector<int64_t>& ne,
                                  const std::vector<float>& values) {
    // The number of values is checked only in add_tensor, by byte size; an empty list passes and
    // gives a tensor of zeros.
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return add_tensor(name, GGML_TYPE_F32, ne, bytes);
}

GgufFixture& GgufFixture::add_f16(const char* name, const std::vector<int64_t>& ne,
                                  const std::vector<float>& values) {
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
    std::vector<uint8_t> bytes(half.size() * sizeof(ggml_fp16_t));
    std::memcpy(bytes.data(), half.data(), bytes.size());
    return add_tensor(name, GGML_TYPE_F16, ne, bytes);
}

GgufFixture& GgufFixture::add_quantised(const char* name, ggml_type type, const std::vector<int64_t>& ne,
                                        const std::vector<float>& values) {
    // Quantising goes row by row, so ne[0] must be a multiple of the type's block size. For Q8_0
    // and {32, 4}, 128 values make 4 rows of 34 bytes, 136 in all.
    const int64_t rows = static_cast<int64_t>(values.size()) / ne[0];
    std::vector<uint8_t> bytes(ggml_row_size(type, ne[0]) * static_cast<size_t>(rows));
    // The null is the importance matrix, so the type must be one that ggml can quantise without
    // it.
    ggml_quantize_chunk(type, values.data(), bytes.data(), 0, rows, ne[0], nullptr);
    return add_tensor(name, type, ne, bytes);
}

GgufFixture& GgufFixture::add_as(const char* name, ggml_type type, const std::vector<int64_t>& ne,
                                 const std::vector<float>& values) {
    // Rows that do not split into whole blocks are stored as F32: a width of 48 leaves 16 over
    // with Q8_0's blocks of 32. The file may thus hold another type than the one asked for.
    if (ggml_is_quantized(type) && ne[0] % ggml_blck_size(type) != 0) type = GGML_TYPE_F32;
    if (type == GGML_TYPE_F32) return add_f32(name, ne, values);
    if (type == GGML_TYPE_F16) return add_f16(name, ne, values);
    return add_quantised(name, type, ne, values);
}

GgufFixture& GgufFixture::add_i32(const char* name, const std::vector<int64_t>& ne,
                                  const std::vector<int32_t>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(int32_t));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return add_tensor(name, GGML_TYPE_I32, ne, bytes);
}

std::string GgufFixture::write(const std::string& path) const {
    // False asks for the tensor data as well as the metadata, so the bytes in data_ are read here.
    if (!gguf_write_to_file(gguf_, path.c_str(), false))
        throw std::runtime_error("gguf fixture: write " + path);
    return path;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "transcribe-test-XXXXXX").string();
    // mkdtemp creates the folder and writes its unique name over the X characters, so pattern has
    // to be writable and is the real path only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("temp dir: mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do; a folder that cannot be removed is left behind.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write_bytes(const std::string& name, const std::string& bytes) const {
    const std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("temp dir: write " + p);
    return p;
}

std::string write_arch_only_gguf(const TempDir& dir, const std::string& name, const char* arch) {
    // The file has a single key and no tensors, enough for a reader to learn the architecture and
    // nothing more.
    GgufFixture f;
    f.set_str("general.architecture", arch);
    return f.write(dir.file(name));
}

}  // namespace transcribe_test
