// The GGUF rewriter of the damaged-file tests and the family fuzzer.
#include "engine/testing/gguf_rewrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "gguf.h"

namespace transcribe_test {
namespace {

// Rebuilds a GGUF file with its tensor list edited. The bytes are probed for tensors that pass
// their end, loaded through a scratch file, shown to the edit callback one description at a time,
// then copied into a second context that is written over the same scratch file and read back. A
// refusal at any step gives an empty string. rewrite_tensors leaves the scratch file behind;
// rewrite_tensor_file removes the one it names.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_all(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Whether desc can be written: known type, blocks dividing ne[0], extents of
// at least 1; adds its values to *elements.
bool writable(const TensorDesc& desc, int64_t max_elements, int64_t* elements) {
    if (desc.type < 0 || desc.type >= GGML_TYPE_COUNT || ggml_blck_size(desc.type) <= 0 ||
        ggml_type_size(desc.type) == 0)
        return false;
    // With blocks of 32 values, ne[0] = 48 leaves 16 and is refused.
    if (desc.ne[0] % ggml_blck_size(desc.type) != 0) return false;
    int64_t count = 1;
    // Testing after each factor keeps the product from overflowing: with the default limit, count
    // and e are at most 2^24 before they are multiplied. An extent of 0 passes the block test
    // above and is refused here.
    for (int64_t e : desc.ne) {
        if (e < 1 || e > max_elements) return false;
        count *= e;
        if (count > max_elements) return false;
    }
    *elements += count;
    return *elements <= max_elements;
}

}  // namespace

std::string rewrite_tensors(const std::string& bytes, const TensorEdit& edit, const std::string& scratch_path,
                            int64_t max_elements) {
    // Tensors whose data would pass the end of the file are not read (the
    // reader would allocate what their descriptions claim).
    {
        gguf_init_params probe{};
        probe.no_alloc = true;
        gguf_context* info = gguf_init_from_buffer(bytes.data(), bytes.size(), probe);
        if (info == nullptr) return {};
        bool inside = true;
        for (int64_t i = 0; i < gguf_get_n_tensors(info) && inside; ++i) {
            const size_t size = gguf_get_tensor_size(info, i);
            const size_t at = gguf_get_data_offset(info) + gguf_get_tensor_offset(info, i);
            // Comparing at first keeps the unsigned subtraction from wrapping below zero.
            inside = at <= bytes.size() && size <= bytes.size() - at;
        }
        gguf_free(info);
        if (!inside) return {};
    }
    if (!write_all(scratch_path, bytes)) return {};
    ggml_context* data_ctx = nullptr;
    gguf_init_params gp{};
    gp.no_alloc = false;
    gp.ctx = &data_ctx;
    gguf_context* g = gguf_init_from_file(scratch_path.c_str(), gp);
    if (g == nullptr) return {};
    const int64_t n = gguf_get_n_tensors(g);
    std::vector<TensorDesc> descs;
    int64_t elements = 0;
    bool ok = data_ctx != nullptr;
    for (int64_t i = 0; i < n && ok; ++i) {
        const ggml_tensor* old = ggml_get_tensor(data_ctx, gguf_get_tensor_name(g, i));
        if (old == nullptr) {
            ok = false;
            break;
        }
        TensorDesc d;
        d.name = old->name;
        d.type = old->type;
        std::copy(std::begin(old->ne), std::end(old->ne), d.ne);
        edit(i, d);
        // A dropped tensor is neither checked nor counted. The name must leave room for its
        // terminating zero.
        if (!d.drop) ok = writable(d, max_elements, &elements) && d.name.size() < GGML_MAX_NAME;
        // Dropped tensors are kept in the list too, so that descs[i] stays the description of
        // tensor i.
        descs.push_back(d);
    }
    std::string out;
    if (ok) {
        ggml_init_params ip{};
        // 8 bytes per value covers the widest ggml element types; the rest pays for each tensor's
        // header and alignment.
        ip.mem_size = (descs.size() + 1) * (ggml_tensor_overhead() + 64) + static_cast<size_t>(elements) * 8;
        ip.no_alloc = false;
        ggml_context* next = ggml_init(ip);
        gguf_context* w = gguf_init_empty();
        gguf_set_kv(w, g);
        for (int64_t i = 0; i < n && next != nullptr; ++i) {
            const TensorDesc& d = descs[static_cast<size_t>(i)];
            // gguf_add_tensor aborts on a name it already holds, so when an edit makes two names
            // equal the first tensor stays.
            if (d.drop || gguf_find_tensor(w, d.name.c_str()) >= 0) continue;
            int dims = 4;
            while (dims > 1 && d.ne[dims - 1] == 1) --dims;
            ggml_tensor* t = ggml_new_tensor(next, d.type, dims, d.ne);
            ggml_set_name(t, d.name.c_str());
            // Looked up by the name in the file, since d.name may have been edited.
            const ggml_tensor* old = ggml_get_tensor(data_ctx, gguf_get_tensor_name(g, i));
            const size_t want = ggml_nbytes(t);
            std::memset(t->data, 0, want);
            std::memcpy(t->data, old->data, std::min(ggml_nbytes(old), want));
            gguf_add_tensor(w, t);
        }
        if (next != nullptr && gguf_write_to_file(w, scratch_path.c_str(), false))
            out = read_all(scratch_path);
        // w points into the data of next, so next is freed only after the file is written.
        gguf_free(w);
        if (next != nullptr) ggml_free(next);
    }
    gguf_free(g);
    if (data_ctx != nullptr) ggml_free(data_ctx);
    return out;
}

bool rewrite_tensor_file(const std::string& path, const std::string& name,
                         const std::function<void(TensorDesc&)>& change) {
    bool found = false;
    const std::string out = rewrite_tensors(
        read_all(path),
        [&](int64_t, TensorDesc& d) {
            if (d.name != name) return;
            found = true;
            change(d);
        },
        path + ".rewriting");
    std::remove((path + ".rewriting").c_str());
    // path is overwritten only once the tensor was found and the rewrite gave bytes; until then
    // the original stays as it was.
    return found && !out.empty() && write_all(path, out);
}

}  // namespace transcribe_test
