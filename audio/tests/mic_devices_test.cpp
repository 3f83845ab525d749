// Input devices over the scripted device layer.
#include <gtest/gtest.h>

#include "audio/capture/input_devices.h"
#include "platform/fake/fake_audio_devices.h"

namespace kelo::audio {
namespace {

using platform::fake_microphone;
using platform::FakeAudioDevices;
using platform::FakeOp;
using Kind = InputDeviceCheck::Kind;

// Every test calls the device functions directly on a fake layer held by value, with no capture,
// worker or clock, so each answer depends just on the devices added and the failures scripted
// before the call.
class InputDevicesTest : public ::testing::Test {
protected:
    platform::AudioDeviceId add(const std::string& name, bool input = true, bool readable = true) {
        auto desc = fake_microphone(name);
        desc.has_input = input;
        desc.name_readable = readable;
        return fake_.add_device(desc);
    }
    FakeAudioDevices fake_;
};

TEST_F(InputDevicesTest, NamesMatchExactlyAndOnlyInputDevicesCount) {
    add("Speakers", false);     // output only
    add("Ghost", true, false);  // its name cannot be read
    // Two devices share a name on purpose: the list keeps both, in the order they were added, and
    // a search by name answers with the first.
    const auto usb = add("USB Mic");
    const auto twin = add("USB Mic");
    add("Built-in Microphone");

    EXPECT_EQ(list_input_devices(fake_),
              (std::vector<std::string>{"USB Mic", "USB Mic", "Built-in Microphone"}));
    // The handle's second member is false for a device found by name and true for one obtained as
    // the default.
    EXPECT_EQ(find_input_device(fake_, "USB Mic").value(), (DeviceHandle{usb, false}));
    EXPECT_NE(usb, twin);

    // The first two names differ from a real one by case or a trailing space, so matching neither
    // folds nor trims. The other two belong to existing devices that do not qualify, and they fail
    // exactly like an absent one.
    for (const std::string name : {"usb mic", "USB Mic ", "Speakers", "Ghost"}) {
        auto found = find_input_device(fake_, name);
        ASSERT_FALSE(found.has_value()) << name;
        EXPECT_EQ(found.error(), CoreError::audio("input device not found: " + name));
        EXPECT_EQ(check_input_device(fake_, name), (InputDeviceCheck{Kind::Disconnected, name}));
    }
    EXPECT_EQ(check_input_device(fake_, "USB Mic").kind, Kind::Available);
}

TEST_F(InputDevicesTest, DefaultDeviceAndAvailability) {
    EXPECT_EQ(default_input_device(fake_).error(), CoreError::audio("no default input device"));
    EXPECT_FALSE(microphone_available(fake_));
    // With nothing plugged in, no chosen name gives NoMicrophone, while a chosen name gives
    // Disconnected and carries that name along.
    EXPECT_EQ(check_input_device(fake_, std::nullopt), (InputDeviceCheck{Kind::NoMicrophone, {}}));
    EXPECT_EQ(check_input_device(fake_, "USB Mic"), (InputDeviceCheck{Kind::Disconnected, "USB Mic"}));
    EXPECT_EQ(resolve_input_device_name(fake_, std::nullopt), std::nullopt);

    const auto mic = add("Built-in Microphone");
    EXPECT_TRUE(microphone_available(fake_)) << "listed devices count without a default";
    fake_.set_default_input(mic);
    // Counted after the earlier availability check, so an unchanged number shows that the next one
    // took the default's path.
    const auto lists = fake_.calls(FakeOp::list_devices);
    EXPECT_TRUE(microphone_available(fake_));
    EXPECT_EQ(fake_.calls(FakeOp::list_devices), lists) << "the default answers without listing";

    EXPECT_EQ(default_input_device(fake_).value(), (DeviceHandle{mic, true}));
    EXPECT_EQ(find_input_device(fake_, "Built-in Microphone").value(), (DeviceHandle{mic, false}));
    EXPECT_EQ(resolve_input_device_name(fake_, std::nullopt), "Built-in Microphone");
    EXPECT_EQ(resolve_input_device_name(fake_, "Built-in Microphone"), "Built-in Microphone");
    EXPECT_EQ(resolve_input_device_name(fake_, "Elsewhere"), std::nullopt);
}

TEST_F(InputDevicesTest, ListingFailureIsEmptyNotFoundAndDisconnected) {
    add("USB Mic");
    // The count of -1 keeps the failure in force for all four calls below. Only the search passes
    // the cause on; the others reduce it to an empty list, Disconnected or no name.
    fake_.fail_next(FakeOp::list_devices, Error(ErrorKind::unavailable, "the sound server is gone"), -1);
    EXPECT_TRUE(list_input_devices(fake_).empty());
    EXPECT_EQ(find_input_device(fake_, "USB Mic").error(),
              CoreError::audio("enumerate input devices: the sound server is gone"));
    EXPECT_EQ(check_input_device(fake_, "USB Mic"), (InputDeviceCheck{Kind::Disconnected, "USB Mic"}));
    EXPECT_EQ(resolve_input_device_name(fake_, "USB Mic"), std::nullopt);
}

TEST_F(InputDevicesTest, TransportClassifierLooksTheNameUp) {
    // The classifier is given a shared pointer, which the fixture's by-value layer cannot supply.
    auto devices = std::make_shared<FakeAudioDevices>();
    auto headset = fake_microphone("AirPods");
    headset.transport = platform::DeviceTransport::bluetooth;
    devices->add_device(headset);
    auto le = fake_microphone("Buds LE");
    le.transport = platform::DeviceTransport::bluetooth_le;
    devices->add_device(le);
    devices->add_device(fake_microphone("USB Mic"));
    auto mystery = fake_microphone("Mystery");
    // A listed device without a known transport classifies like a name that is not listed: no
    // answer, rather than Other.
    mystery.transport = std::nullopt;
    devices->add_device(mystery);

    auto classify = transport_classifier(devices);
    EXPECT_EQ(classify("AirPods"), InputTransport::Bluetooth);
    EXPECT_EQ(classify("Buds LE"), InputTransport::BluetoothLe);
    EXPECT_EQ(classify("USB Mic"), InputTransport::Other);
    EXPECT_EQ(classify("Mystery"), std::nullopt);
    EXPECT_EQ(classify("Nowhere"), std::nullopt);
}

}  // namespace
}  // namespace kelo::audio
