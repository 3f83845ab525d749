// Fake device registry.
#include "engine/testing/fake_devices.h"

#include <stdexcept>

#include "ggml-backend-impl.h"
#include "ggml-cpu.h"

namespace transcribe_test {

// Replaces the device list with made-up devices for as long as a FakeDeviceRegistry lives: it
// installs itself on construction and clears the registry on destruction. A handle is merely the
// address of a stored FakeDevice cast to ggml's type, so it must go back through this registry and
// never to ggml itself. init() creates a real CPU backend and notes in made_ which device it
// stands for, which the later lookups by backend rely on. DeviceHostBuffer separately builds a
// memoryless buffer on a GPU-type device.
FakeDeviceRegistry::FakeDeviceRegistry(std::vector<FakeDevice> devices) {
    // Allocated one by one, so the addresses used as handles stay put while the vector grows.
    for (FakeDevice& d : devices) devices_.push_back(std::make_unique<FakeDevice>(std::move(d)));
    transcribe::testing::set_device_registry(this);
}

FakeDeviceRegistry::~FakeDeviceRegistry() {
    transcribe::testing::set_device_registry(nullptr);
}

ggml_backend_dev_t FakeDeviceRegistry::handle(size_t index) const {
    return reinterpret_cast<ggml_backend_dev_t>(devices_.at(index).get());
}

const FakeDevice& FakeDeviceRegistry::device(ggml_backend_dev_t dev) const {
    for (const auto& d : devices_) {
        // Only addresses are compared; a foreign handle is never dereferenced.
        if (reinterpret_cast<ggml_backend_dev_t>(d.get()) == dev) return *d;
    }
    throw std::logic_error("fake registry: foreign device handle reached the registry");
}

std::string FakeDeviceRegistry::device_of(ggml_backend_t backend) const {
    auto it = made_.find(backend);
    return it != made_.end() ? it->second->name : "";
}

std::vector<std::string> FakeDeviceRegistry::names_of(const std::vector<ggml_backend_t>& backends) const {
    std::vector<std::string> names;
    for (ggml_backend_t b : backends) names.push_back(device_of(b));
    return names;
}

size_t FakeDeviceRegistry::count() const {
    return devices_.size();
}
ggml_backend_dev_t FakeDeviceRegistry::get(size_t index) const {
    return handle(index);
}
enum ggml_backend_dev_type FakeDeviceRegistry::type(ggml_backend_dev_t dev) const {
    return device(dev).type;
}
const char* FakeDeviceRegistry::name(ggml_backend_dev_t dev) const {
    return device(dev).name.c_str();
}
const char* FakeDeviceRegistry::reg_name(ggml_backend_dev_t dev) const {
    const FakeDevice& d = device(dev);
    return d.reg_name.empty() ? nullptr : d.reg_name.c_str();
}

ggml_backend_t FakeDeviceRegistry::init(ggml_backend_dev_t dev) {
    const FakeDevice& d = device(dev);
    if (d.throws) throw std::runtime_error("driver refused");
    if (d.fails) return nullptr;
    ggml_backend_t backend = ggml_backend_cpu_init();
    // Assignment lets a new backend at a reused address replace the old entry.
    made_[backend] = &d;
    return backend;
}

bool FakeDeviceRegistry::metal_lacks_apple7(ggml_backend_t backend) const {
    auto it = made_.find(backend);
    return it != made_.end() && it->second->lacks_apple7;
}

struct DeviceHostBuffer::Parts {
    ggml_backend_device device{};
    ggml_backend_buffer_type type{};
};

DeviceHostBuffer::DeviceHostBuffer(bool host) : parts_(std::make_unique<Parts>()) {
    parts_->device.iface.get_type = [](ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_GPU; };
    // A function pointer cannot carry a captured host, hence two lambdas.
    if (host)
        parts_->type.iface.is_host = [](ggml_backend_buffer_type_t) { return true; };
    else
        parts_->type.iface.is_host = [](ggml_backend_buffer_type_t) { return false; };
    parts_->type.device = &parts_->device;
    buffer_ = ggml_backend_buffer_init(&parts_->type, {}, nullptr, 0);
}

DeviceHostBuffer::~DeviceHostBuffer() {
    // Runs before parts_ is destroyed, which the buffer's type pointer needs.
    ggml_backend_buffer_free(buffer_);
}

}  // namespace transcribe_test
