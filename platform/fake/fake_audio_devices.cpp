/*
 * Simulates a sound system in memory, with devices, failures and stalls scripted by the caller.
 * State lives in one Shared block, which the fake and its stream handles hold together. Most
 * device operations first pass through enter, which counts the call, waits out a stall and applies
 * a scripted failure, and only then look up the device. Audio flows when pump or deliver_raw is
 * called: they collect the device's streams and run the data callbacks on the calling thread.
 * Where both locks are needed, the shared mutex is taken before a stream's; callbacks run with
 * only the stream's mutex held.
 */
#include "platform/fake/fake_audio_devices.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>

namespace kelo::platform {

// One open stream. Its mutex is held while a callback runs and while the
// stream is released, so no callback outlives the stream handle.
struct FakeStreamState {
    // Not recursive, so a callback must not release its own stream or call a query that walks the
    // open streams, such as open_streams.
    std::mutex mu;
    AudioDeviceId device = 0;
    InputConfig config;
    // Decides whether unplugging the device is reported through on_error.
    bool watch = false;
    // Cleared by the handle's destructor; the entry itself stays listed until streams_of next
    // prunes.
    bool alive = true;
    bool playing = false;
    // Set by unplug and never cleared, so a stream does not resume; a device that returns needs a
    // new one.
    bool paused = false;
    InputDataCallback on_data;
    StreamErrorCallback on_error;
};

struct FakeAudioDevices::Shared {
    struct Device {
        FakeInputDevice desc;
        // Unplugging clears this flag instead of erasing the entry, so the build count and last
        // configuration stay readable.
        bool present = true;
        std::uint64_t position = 0;  // frames of the signal delivered so far
        std::size_t built = 0;
        std::optional<InputConfig> last_config;
    };
    struct Failure {
        Error error{ErrorKind::unspecified, {}};
        // Calls still to fail: a positive count runs down to 0, which means none, and a negative
        // one fails every call.
        int times = 0;
    };

    mutable std::mutex mu;
    // One condition serves all operations; each waiter checks its own stall flag.
    std::condition_variable released;
    std::map<AudioDeviceId, Device> devices;  // id order is the listing order
    AudioDeviceId next_id = 40;
    std::optional<AudioDeviceId> default_input;
    std::map<FakeOp, Failure> failures;
    std::map<FakeOp, bool> stalled;
    std::map<FakeOp, std::size_t> calls;
    std::size_t blocked = 0;
    std::vector<std::shared_ptr<FakeStreamState>> streams;

    // Waits out a stall of `op` and consumes a scripted failure; the error
    // text when the call must fail.
    std::optional<Error> enter(FakeOp op) {
        // Enter takes mu itself, so callers must not hold it yet.
        std::unique_lock lock(mu);
        ++calls[op];
        if (stalled[op]) {
            ++blocked;
            released.wait(lock, [&] { return !stalled[op]; });
            --blocked;
        }
        // Looked up after the wait, so a failure scripted while the call was stalled still applies
        // to it.
        auto it = failures.find(op);
        if (it == failures.end() || it->second.times == 0) return std::nullopt;
        // With times at 2, two calls fail and the third passes; with -1 the count never moves.
        if (it->second.times > 0) --it->second.times;
        return it->second.error;
    }

    // Open streams of a device; mu held.
    std::vector<std::shared_ptr<FakeStreamState>> streams_of(AudioDeviceId device) {
        // Released streams are dropped here, not in their destructor, which therefore needs only
        // the stream's own mutex.
        std::erase_if(streams, [](const std::shared_ptr<FakeStreamState>& st) {
            std::lock_guard l(st->mu);
            return !st->alive;
        });
        std::vector<std::shared_ptr<FakeStreamState>> out;
        for (auto& st : streams)
            if (st->device == device) out.push_back(st);
        return out;
    }

    // Needs mu held. An unplugged device reads as null, just like an unknown id.
    Device* present_device(AudioDeviceId id) {
        auto it = devices.find(id);
        return it == devices.end() || !it->second.present ? nullptr : &it->second;
    }
};

namespace {

Error no_device(AudioDeviceId id) {
    return Error(ErrorKind::not_found, "no audio device with id " + std::to_string(id));
}

// Float sample to the stream's own format, rounded and clamped like a device would.
void encode(float x, SampleFormat format, unsigned char* out) {
    // Copies bytes because the output position need not be aligned for the sample type.
    auto put = [&](auto v) { std::memcpy(out, &v, sizeof v); };
    auto scaled = [&](double scale, double lo, double hi) {
        // Full scale is one step too large for signed formats, hence the clamp: for I16, 1.0
        // scales to 32768 and becomes 32767, while -1.0 gives exactly -32768.
        return std::clamp(std::nearbyint(static_cast<double>(x) * scale), lo, hi);
    };
    switch (format) {
        case SampleFormat::I8:
            put(static_cast<std::int8_t>(scaled(128.0, -128, 127)));
            break;
        case SampleFormat::I16:
            put(static_cast<std::int16_t>(scaled(32768.0, -32768, 32767)));
            break;
        case SampleFormat::I32:
            put(static_cast<std::int32_t>(scaled(2147483648.0, -2147483648.0, 2147483647.0)));
            break;
        case SampleFormat::I64:
            // Scaled to 32 bits and shifted up, because a double cannot hold the largest 64-bit
            // value exactly and clamping to it could overflow. The low 32 bits stay zero.
            put(static_cast<std::int64_t>(scaled(2147483648.0, -2147483648.0, 2147483647.0)) << 32);
            break;
        case SampleFormat::U8:
            // Unsigned formats put silence at the middle of the range: 0.0 becomes 128, -1.0
            // becomes 0 and 1.0 becomes 255.
            put(static_cast<std::uint8_t>(scaled(128.0, -128, 127) + 128));
            break;
        case SampleFormat::U16:
            put(static_cast<std::uint16_t>(scaled(32768.0, -32768, 32767) + 32768));
            break;
        case SampleFormat::U32:
            put(static_cast<std::uint32_t>(scaled(2147483648.0, -2147483648.0, 2147483647.0) + 2147483648.0));
            break;
        case SampleFormat::U64:
            put(static_cast<std::uint64_t>(scaled(2147483648.0, -2147483648.0, 2147483647.0) + 2147483648.0)
                << 32);
            break;
        case SampleFormat::F32:
            // Float formats are not clamped, so values beyond full scale pass through.
            put(x);
            break;
        case SampleFormat::F64:
            put(static_cast<double>(x));
            break;
    }
}

class FakeStream final : public InputStream {
public:
    FakeStream(std::shared_ptr<FakeAudioDevices::Shared> shared, std::shared_ptr<FakeStreamState> state)
        : shared_(std::move(shared)), state_(std::move(state)) {}

    ~FakeStream() override {
        // Declared outside the locked block so that the callbacks, and whatever they captured, are
        // destroyed after the mutex is released.
        InputDataCallback data;
        StreamErrorCallback error;
        {
            // Waits for a callback in progress; later deliveries see alive as false and skip the
            // stream.
            std::lock_guard lock(state_->mu);
            state_->alive = false;
            data = std::move(state_->on_data);
            error = std::move(state_->on_error);
        }
    }

    Result<void> play() override {
        // Runs before the stream's mutex is taken, so a stalled play does not block delivery or
        // release.
        if (auto err = shared_->enter(FakeOp::play)) return fail(*err);
        std::lock_guard lock(state_->mu);
        state_->playing = true;
        return {};
    }

private:
    std::shared_ptr<FakeAudioDevices::Shared> shared_;
    std::shared_ptr<FakeStreamState> state_;
};

}  // namespace

FakeSignal fake_sine(double hz, std::vector<float> amplitudes) {
    return [hz, amplitudes = std::move(amplitudes)](std::uint64_t index, std::uint32_t rate,
                                                    std::span<float> frame) {
        // The phase comes from the absolute frame index, so successive buffers join without a
        // jump. At 1000 Hz and a rate of 48000, frame 12 is a quarter turn, where the sine peaks.
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(index) / rate;
        const float s = static_cast<float>(std::sin(phase));
        for (std::size_t c = 0; c < frame.size(); ++c)
            frame[c] = c < amplitudes.size() ? amplitudes[c] * s : 0.0f;
    };
}

FakeSignal fake_samples(std::vector<float> interleaved, std::uint16_t channels) {
    // Whole frames only: 7 samples in 2 channels make 3 frames and the last sample is never
    // played. Zero channels gives silence.
    const std::size_t frames = channels ? interleaved.size() / channels : 0;
    return [data = std::move(interleaved), channels, frames](std::uint64_t index, std::uint32_t,
                                                             std::span<float> frame) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        if (frames == 0) return;
        // The recording loops: with 3 stereo frames, index 4 wraps to frame 1, which starts at
        // sample 2.
        const std::size_t base = (index % frames) * channels;
        for (std::size_t c = 0; c < frame.size() && c < channels; ++c) frame[c] = data[base + c];
    };
}

Result<FakeSignal> fake_signal_from_file(const std::filesystem::path& path, std::uint16_t channels) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorKind::not_found, "cannot open " + path.string());
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Zero channels is tested first, since the remainder would otherwise divide by zero. The
    // factor 4 is the byte size of a float sample.
    if (channels == 0 || bytes.size() % (4 * channels) != 0)
        return fail(ErrorKind::corrupt, path.string() + " does not hold whole frames of " +
                                            std::to_string(channels) + " float samples");
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    return fake_samples(std::move(samples), channels);
}

FakeInputDevice fake_microphone(std::string name, InputConfig config, FakeSignal signal) {
    FakeInputDevice desc;
    desc.name = std::move(name);
    desc.config = config;
    desc.signal = std::move(signal);
    return desc;
}

FakeAudioDevices::FakeAudioDevices() : s_(std::make_shared<Shared>()) {}

FakeAudioDevices::~FakeAudioDevices() {
    // Wakes stalled calls so that none waits forever; each holds its own reference to the shared
    // state and can finish after this object is gone.
    release();
}

AudioDeviceId FakeAudioDevices::add_device(FakeInputDevice desc) {
    std::lock_guard lock(s_->mu);
    // Ids only count up, so a device added again after an unplug gets a new one.
    const AudioDeviceId id = s_->next_id++;
    s_->devices[id].desc = std::move(desc);
    return id;
}

void FakeAudioDevices::set_default_input(std::optional<AudioDeviceId> device) {
    std::lock_guard lock(s_->mu);
    s_->default_input = device;
}

void FakeAudioDevices::unplug(AudioDeviceId device) {
    // This copy keeps the shared state alive even if a callback destroys the fake.
    auto s = s_;
    std::vector<std::shared_ptr<FakeStreamState>> streams;
    {
        std::lock_guard lock(s->mu);
        if (auto* d = s->present_device(device)) d->present = false;
        if (s->default_input == device) s->default_input.reset();
        streams = s->streams_of(device);
    }
    for (auto& st : streams) {
        std::lock_guard lock(st->mu);
        // Every stream of the device stops receiving data, but only a watching one hears why. The
        // shared mutex is already free here, so on_error may list devices.
        st->paused = true;
        if (st->alive && st->watch && st->on_error) st->on_error("device not available");
    }
}

void FakeAudioDevices::set_default_config(AudioDeviceId device, InputConfig config) {
    std::lock_guard lock(s_->mu);
    // Throws std::out_of_range for an id never added. Streams already open keep the configuration
    // they were built with.
    s_->devices.at(device).desc.config = config;
}

void FakeAudioDevices::set_signal(AudioDeviceId device, FakeSignal signal) {
    std::lock_guard lock(s_->mu);
    s_->devices.at(device).desc.signal = std::move(signal);
}

void FakeAudioDevices::fail_next(FakeOp op, Error error, int times) {
    std::lock_guard lock(s_->mu);
    // Replaces any earlier script for the operation, including its remaining count.
    s_->failures[op] = {std::move(error), times};
}

void FakeAudioDevices::stall(FakeOp op) {
    std::lock_guard lock(s_->mu);
    s_->stalled[op] = true;
}

void FakeAudioDevices::release() {
    {
        std::lock_guard lock(s_->mu);
        // Ends the stalls of all operations at once; the flags must change under the mutex so that
        // a waiter cannot miss it.
        for (auto& [op, on] : s_->stalled) on = false;
    }
    s_->released.notify_all();
}

std::size_t FakeAudioDevices::stalled_calls() const {
    std::lock_guard lock(s_->mu);
    // Lets a caller confirm that a call has reached its stall before going on to release it.
    return s_->blocked;
}

void FakeAudioDevices::raise_stream_error(AudioDeviceId device, const std::string& message) {
    auto s = s_;
    std::vector<std::shared_ptr<FakeStreamState>> streams;
    {
        std::lock_guard lock(s->mu);
        streams = s->streams_of(device);
    }
    for (auto& st : streams) {
        std::lock_guard lock(st->mu);
        // Sent whether or not the stream watches its device or is playing, and the stream is not
        // paused by it.
        if (st->alive && st->on_error) st->on_error(message);
    }
}

std::size_t FakeAudioDevices::pump(AudioDeviceId device, std::size_t frames, std::size_t buffer_frames) {
    auto s = s_;
    std::vector<std::shared_ptr<FakeStreamState>> streams;
    FakeSignal signal;
    std::uint64_t start = 0;
    {
        std::lock_guard lock(s->mu);
        auto* d = s->present_device(device);
        if (!d) return 0;
        signal = d->desc.signal;
        start = d->position;
        // Moves on by the full request even when no stream is playing, as time would on a real
        // device. After pumping 250 frames, the next call starts 250 frames later in the signal.
        d->position += frames;
        streams = s->streams_of(device);
    }
    // A buffer size of zero would keep the loop below from advancing.
    buffer_frames = std::max<std::size_t>(buffer_frames, 1);
    std::size_t reached = 0;
    for (auto& st : streams) {
        // Read without the stream's mutex, as the configuration is not changed once the stream is
        // built.
        const InputConfig config = st->config;
        const std::size_t channels = std::max<std::uint16_t>(config.channels, 1);
        const std::size_t width = sample_format_bytes(config.format);
        std::vector<float> frame(channels);
        std::vector<unsigned char> bytes;
        bool delivered = false;
        for (std::size_t done = 0; done < frames; done += buffer_frames) {
            // The last buffer may be shorter: 250 frames in buffers of 100 arrive as 100, 100 and
            // 50.
            const std::size_t n = std::min(buffer_frames, frames - done);
            bytes.assign(n * channels * width, 0);
            for (std::size_t f = 0; f < n; ++f) {
                // Cleared for each frame, so channels the signal leaves alone, or a missing
                // signal, come out silent.
                std::fill(frame.begin(), frame.end(), 0.0f);
                if (signal) signal(start + done + f, config.sample_rate, frame);
                for (std::size_t c = 0; c < channels; ++c)
                    encode(frame[c], config.format, &bytes[(f * channels + c) * width]);
            }
            // Locked anew for each buffer, so the stream can be released or unplugged between two
            // buffers and the rest is then not sent.
            std::lock_guard lock(st->mu);
            if (!st->alive || !st->playing || st->paused) break;
            // The count is in samples, not frames: 100 stereo frames are passed as 200.
            st->on_data(bytes.data(), n * channels);
            delivered = true;
        }
        if (delivered) ++reached;
    }
    return reached;
}

std::size_t FakeAudioDevices::deliver_raw(AudioDeviceId device, const void* samples, std::size_t count) {
    auto s = s_;
    std::vector<std::shared_ptr<FakeStreamState>> streams;
    {
        std::lock_guard lock(s->mu);
        if (!s->present_device(device)) return 0;
        streams = s->streams_of(device);
    }
    std::size_t reached = 0;
    for (auto& st : streams) {
        std::lock_guard lock(st->mu);
        if (!st->alive || !st->playing || st->paused) continue;
        // The bytes go out unconverted and the signal position does not move, so a caller can send
        // odd lengths or part of a frame.
        st->on_data(samples, count);
        ++reached;
    }
    return reached;
}

std::size_t FakeAudioDevices::open_streams(AudioDeviceId device) const {
    std::lock_guard lock(s_->mu);
    return s_->streams_of(device).size();
}

std::size_t FakeAudioDevices::playing_streams(AudioDeviceId device) const {
    std::lock_guard lock(s_->mu);
    std::size_t n = 0;
    for (auto& st : s_->streams_of(device)) {
        std::lock_guard l(st->mu);
        n += st->playing && !st->paused;
    }
    return n;
}

std::size_t FakeAudioDevices::streams_built(AudioDeviceId device) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->devices.find(device);
    return it == s_->devices.end() ? 0 : it->second.built;
}

std::optional<InputConfig> FakeAudioDevices::last_config(AudioDeviceId device) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->devices.find(device);
    return it == s_->devices.end() ? std::nullopt : it->second.last_config;
}

std::size_t FakeAudioDevices::calls(FakeOp op) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->calls.find(op);
    // Includes calls that stalled or failed, because enter counts before doing either.
    return it == s_->calls.end() ? 0 : it->second;
}

Result<std::vector<AudioDeviceId>> FakeAudioDevices::list_devices() {
    auto s = s_;
    if (auto err = s->enter(FakeOp::list_devices)) return fail(*err);
    std::lock_guard lock(s->mu);
    std::vector<AudioDeviceId> ids;
    for (auto& [id, d] : s->devices)
        if (d.present) ids.push_back(id);
    return ids;
}

bool FakeAudioDevices::supports_input(AudioDeviceId device) {
    auto s = s_;
    // The scripted error's text is dropped, since the interface can only answer false.
    if (s->enter(FakeOp::supports_input)) return false;
    std::lock_guard lock(s->mu);
    auto* d = s->present_device(device);
    return d && d->desc.has_input;
}

Result<std::string> FakeAudioDevices::device_name(AudioDeviceId device) {
    auto s = s_;
    if (auto err = s->enter(FakeOp::device_name)) return fail(*err);
    std::lock_guard lock(s->mu);
    auto* d = s->present_device(device);
    if (!d) return fail(no_device(device));
    if (!d->desc.name_readable)
        return fail(ErrorKind::io, "the name of device " + std::to_string(device) + " cannot be read");
    return d->desc.name;
}

Result<AudioDeviceId> FakeAudioDevices::default_input_device() {
    auto s = s_;
    if (auto err = s->enter(FakeOp::default_input_device)) return fail(*err);
    std::lock_guard lock(s->mu);
    // The stored id is returned without checking that the device exists; only unplug clears it.
    if (!s->default_input) return fail(ErrorKind::not_found, "no default input device");
    return *s->default_input;
}

Result<InputConfig> FakeAudioDevices::default_input_config(AudioDeviceId device) {
    auto s = s_;
    if (auto err = s->enter(FakeOp::default_input_config)) return fail(*err);
    std::lock_guard lock(s->mu);
    auto* d = s->present_device(device);
    if (!d) return fail(no_device(device));
    if (!d->desc.has_input)
        return fail(ErrorKind::unsupported, "device " + std::to_string(device) + " has no input streams");
    return d->desc.config;
}

Result<std::unique_ptr<InputStream>> FakeAudioDevices::build_input_stream(AudioDeviceId device,
                                                                          const InputConfig& config,
                                                                          bool watch_device,
                                                                          InputDataCallback on_data,
                                                                          StreamErrorCallback on_error) {
    auto s = s_;
    if (auto err = s->enter(FakeOp::build_input_stream)) return fail(*err);
    std::lock_guard lock(s->mu);
    auto* d = s->present_device(device);
    if (!d) return fail(ErrorKind::unavailable, "device not available");
    if (!d->desc.has_input)
        return fail(ErrorKind::unsupported, "device " + std::to_string(device) + " has no input streams");
    const auto& rates = d->desc.rates;
    // An empty rate list accepts any rate. Channels and format are not checked against the device.
    if (!rates.empty() && std::find(rates.begin(), rates.end(), config.sample_rate) == rates.end())
        return fail(ErrorKind::unsupported,
                    "cannot switch the device to " + std::to_string(config.sample_rate) + " Hz");
    auto state = std::make_shared<FakeStreamState>();
    state->device = device;
    state->config = config;
    state->watch = watch_device;
    state->on_data = std::move(on_data);
    state->on_error = std::move(on_error);
    // The list and the returned handle share one state, which is how pump reaches the callbacks
    // and sees the release.
    s->streams.push_back(state);
    ++d->built;
    d->last_config = config;
    return std::make_unique<FakeStream>(s, std::move(state));
}

std::optional<DeviceTransport> FakeAudioDevices::device_transport(AudioDeviceId device) {
    // Does not pass through enter, so it cannot be stalled, failed or counted, and it still
    // answers for an unplugged device.
    std::lock_guard lock(s_->mu);
    auto it = s_->devices.find(device);
    if (it == s_->devices.end()) return std::nullopt;
    return it->second.desc.transport;
}

}  // namespace kelo::platform
