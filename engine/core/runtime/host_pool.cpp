// The pool's blocks and the ggml buffer type over them.
#include "engine/core/runtime/host_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ggml-backend-impl.h"

namespace transcribe {
namespace {

constexpr size_t kSmallStep = size_t{64} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kAlignment = 64;

// What is mapped for a request: large blocks get a sixteenth of headroom,
// so a graph that grows a little next run still fits.
size_t mapped_size(size_t size) {
    if (size < kHugePage) return GGML_PAD(size, kSmallStep);
    return GGML_PAD(size + size / 16, kHugePage);
}

// A block fits a request it holds without wasting more than the request.
bool fits(size_t block, size_t request) {
    return block >= request && block <= 2 * request + kHugePage;
}

void* map_block(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (size >= kHugePage) madvise(p, size, MADV_HUGEPAGE);  // a hint; refusals change nothing
    return p;
}

// What a buffer of the pool holds: its block, and the pool it goes back to.
struct Lease {
    std::shared_ptr<HostPool> pool;
    void* data = nullptr;
    size_t mapped = 0;
};

void* base_of(ggml_backend_buffer_t buffer) {
    return static_cast<Lease*>(buffer->context)->data;
}

void memset_tensor(ggml_backend_buffer_t, ggml_tensor* tensor, uint8_t value, size_t offset, size_t size) {
    std::memset(static_cast<char*>(tensor->data) + offset, value, size);
}

void set_tensor(ggml_backend_buffer_t, ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
    std::memcpy(static_cast<char*>(tensor->data) + offset, data, size);
}

void get_tensor(ggml_backend_buffer_t, const ggml_tensor* tensor, void* data, size_t offset, size_t size) {
    std::memcpy(data, static_cast<const char*>(tensor->data) + offset, size);
}

bool cpy_tensor(ggml_backend_buffer_t, const ggml_tensor* src, ggml_tensor* dst) {
    if (src->buffer == nullptr || !ggml_backend_buffer_is_host(src->buffer)) return false;
    std::memcpy(dst->data, src->data, ggml_nbytes(src));
    return true;
}

void clear(ggml_backend_buffer_t buffer, uint8_t value) {
    std::memset(base_of(buffer), value, buffer->size);
}

const char* type_name(ggml_backend_buffer_type_t) {
    return "CPU_Pooled";
}

size_t type_alignment(ggml_backend_buffer_type_t) {
    return kAlignment;
}

bool type_is_host(ggml_backend_buffer_type_t) {
    return true;
}

}  // namespace

std::shared_ptr<HostPool> HostPool::create() {
    return std::shared_ptr<HostPool>(new HostPool());
}

HostPool::HostPool() : type_(std::make_unique<ggml_backend_buffer_type>()) {
    type_->iface.get_name = type_name;
    type_->iface.alloc_buffer = alloc_buffer;
    type_->iface.get_alignment = type_alignment;
    type_->iface.is_host = type_is_host;
    type_->device = ggml_backend_buft_get_device(ggml_backend_cpu_buffer_type());
    type_->context = this;
}

HostPool::~HostPool() {
    // Every lease holds the pool, so no block is in use here.
    for (const Block& b : blocks_) munmap(b.data, b.size);
}

HostPool::Usage HostPool::usage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Usage u;
    for (const Block& b : blocks_) {
        ++u.blocks;
        u.bytes += b.size;
        if (b.in_use) u.bytes_in_use += b.size;
    }
    return u;
}

std::pair<void*, size_t> HostPool::take(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Block* best = nullptr;
    for (Block& b : blocks_) {
        if (b.in_use || !fits(b.size, size)) continue;
        if (best == nullptr || b.size < best->size) best = &b;
    }
    std::pair<void*, size_t> taken{nullptr, 0};
    if (best != nullptr) {
        best->in_use = true;
        best->idle = 0;
        taken = {best->data, best->size};
    }
    // Free blocks too small for this request have been outgrown, and blocks
    // that allocation after allocation passes over are not coming back.
    std::erase_if(blocks_, [&](Block& b) {
        if (b.in_use) return false;
        if ((best == nullptr && b.size < size) || ++b.idle >= kIdleAllocations) {
            munmap(b.data, b.size);
            return true;
        }
        return false;
    });
    if (taken.first != nullptr) return taken;
    const size_t mapped = mapped_size(size);
    void* data = map_block(mapped);
    if (data == nullptr) return {nullptr, 0};
    blocks_.push_back(Block{data, mapped, true, 0});
    return {data, mapped};
}

void HostPool::give_back(void* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Block& b : blocks_) {
        if (b.data != data) continue;
        b.in_use = false;
        b.idle = 0;
        return;
    }
}

ggml_backend_buffer_t HostPool::alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    HostPool* pool = static_cast<HostPool*>(buft->context);
    const auto [data, mapped] = pool->take(size);
    if (data == nullptr) return nullptr;
    static const ggml_backend_buffer_i kBuffer = {
        /* .free_buffer   = */ free_buffer,
        /* .get_base      = */ base_of,
        /* .init_tensor   = */ nullptr,
        /* .memset_tensor = */ memset_tensor,
        /* .set_tensor    = */ set_tensor,
        /* .get_tensor    = */ get_tensor,
        /* .set_tensor_2d = */ nullptr,
        /* .get_tensor_2d = */ nullptr,
        /* .cpy_tensor    = */ cpy_tensor,
        /* .clear         = */ clear,
        /* .reset         = */ nullptr,
    };
    auto* lease = new Lease{pool->shared_from_this(), data, mapped};
    ggml_backend_buffer_t buffer = ggml_backend_buffer_init(buft, kBuffer, lease, size);
    if (buffer == nullptr) {
        pool->give_back(data);
        delete lease;
    }
    return buffer;
}

void HostPool::free_buffer(ggml_backend_buffer_t buffer) {
    auto* lease = static_cast<Lease*>(buffer->context);
    // The system may take a free block's pages back when memory runs short
    // (they then read as zeros); until it does, they stay mapped. Done while
    // the block is still ours: a page written after this is kept.
    madvise(lease->data, lease->mapped, MADV_FREE);
    lease->pool->give_back(lease->data);
    delete lease;  // may drop the last hold on the pool
}

}  // namespace transcribe
