// A device registry of made-up devices, so back-end choice can be tested on a
// CPU-only machine. Each fake device that initialises gets a real CPU back
// end, so everything downstream (frees, schedulers) works as usual.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/runtime/backend.h"

namespace transcribe_test {

struct FakeDevice {
    std::string name;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    std::string reg_name;  // "Metal", "Vulkan", "CUDA", ... ("" for none)
    bool fails = false;    // init returns null
    bool throws = false;   // init throws
    bool lacks_apple7 = false;
};

class FakeDeviceRegistry final : public transcribe::DeviceRegistry {
public:
    // Installs itself as the engine's registry until destroyed.
    explicit FakeDeviceRegistry(std::vector<FakeDevice> devices);
    ~FakeDeviceRegistry() override;

    ggml_backend_dev_t handle(size_t index) const;
    // The fake device a back end was made for ("" when none).
    std::string device_of(ggml_backend_t backend) const;
    // Device names of the back ends in order.
    std::vector<std::string> names_of(const std::vector<ggml_backend_t>& backends) const;

    size_t count() const override;
    ggml_backend_dev_t get(size_t index) const override;
    enum ggml_backend_dev_type type(ggml_backend_dev_t dev) const override;
    const char* name(ggml_backend_dev_t dev) const override;
    const char* reg_name(ggml_backend_dev_t dev) const override;
    ggml_backend_t init(ggml_backend_dev_t dev) override;
    bool metal_lacks_apple7(ggml_backend_t backend) const override;

private:
    const FakeDevice& device(ggml_backend_dev_t dev) const;
    std::vector<std::unique_ptr<FakeDevice>> devices_;
    std::map<ggml_backend_t, const FakeDevice*> made_;
};

// A host buffer of a made-up GPU: memory the CPU can read (is_host) whose
// buffer type belongs to a device that is not the CPU, as a device's pinned
// staging memory is; or, with `host` false, that device's own memory, which
// the CPU cannot. It holds no data.
class DeviceHostBuffer {
public:
    explicit DeviceHostBuffer(bool host = true);
    ~DeviceHostBuffer();
    DeviceHostBuffer(const DeviceHostBuffer&) = delete;
    DeviceHostBuffer& operator=(const DeviceHostBuffer&) = delete;

    ggml_backend_buffer_t buffer() const { return buffer_; }

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    ggml_backend_buffer_t buffer_ = nullptr;
};

}  // namespace transcribe_test
