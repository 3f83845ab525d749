// Host memory that a model's sessions hand on to each other.
//
// A session is made for every run and dropped after it, but its caches and
// compute buffers take the same sizes run after run. Memory touched for the
// first time costs a page fault per page (on a virtual machine about half a
// millisecond per megabyte), which for a whisper-base take is about a third of
// its decode. The pool keeps the blocks a dropped session freed and gives
// them to the next one, so only the first run of a model pays for them.
//
// Blocks are anonymous mappings asked for transparent huge pages. A free
// block's pages are lazily freed: they stay mapped for the next session, but
// the system takes them back first when memory runs short, so a warm model
// holds no memory that other programs need. A block handed out again holds
// what its last buffer left in it, or zeros where the system took pages
// back, as memory from malloc would: whoever needs zeros clears the buffer.
//
// Thread safety: any thread may allocate and free; one mutex guards the
// block list. A buffer keeps its pool alive, so a pool outlives every
// buffer it gave out.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ggml-backend.h"

namespace transcribe {

class HostPool : public std::enable_shared_from_this<HostPool> {
public:
    static std::shared_ptr<HostPool> create();
    ~HostPool();
    HostPool(const HostPool&) = delete;
    HostPool& operator=(const HostPool&) = delete;

    // The buffer type whose buffers come from this pool: host memory the
    // CPU back end computes on. Valid while the pool lives.
    ggml_backend_buffer_type_t type() { return type_.get(); }

    struct Usage {
        size_t blocks = 0;
        size_t bytes = 0;  // mapped, in use or not
        size_t bytes_in_use = 0;
    };
    Usage usage() const;

    // A free block passed over by this many allocations is unmapped, so a
    // run of unusual size does not keep its memory for the model's life.
    static constexpr int kIdleAllocations = 32;

private:
    struct Block {
        void* data = nullptr;
        size_t size = 0;
        bool in_use = false;
        int idle = 0;  // allocations since it was freed
    };

    HostPool();
    // A block of at least size bytes and its mapped size, or null when none
    // can be mapped.
    std::pair<void*, size_t> take(size_t size);
    void give_back(void* data);

    static ggml_backend_buffer_t alloc_buffer(ggml_backend_buffer_type_t buft, size_t size);
    static void free_buffer(ggml_backend_buffer_t buffer);

    mutable std::mutex mutex_;
    std::vector<Block> blocks_;  // guarded by mutex_
    std::unique_ptr<ggml_backend_buffer_type> type_;
};

}  // namespace transcribe
