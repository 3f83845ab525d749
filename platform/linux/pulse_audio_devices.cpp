/*
 * Lists PulseAudio sources, answers questions about them and opens record streams. Each query
 * locks `op_mu`, has `PulseConnection::run` issue an operation, and collects what the loop
 * thread's callbacks put into a struct on the caller's stack. `build_input_stream` connects a
 * corked stream and waits for it to settle; audio flows only after `play`. Two locks are involved:
 * `op_mu` keeps operations one at a time, the loop lock guards libpulse objects. `op_mu` is taken
 * first, and waits happen without the loop lock, since the loop thread needs it to run the
 * callbacks.
 */
#include "platform/linux/pulse_audio_devices.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <optional>

#include "core/util/try.h"

namespace kelo::platform {
namespace {

// An owned copy of what is needed from a source, because libpulse's own struct and its strings are
// valid only during the callback.
struct SourceFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    bool monitor = false;
    pa_sample_spec sample_format{};
    pa_channel_map map{};
    std::string bus;
    std::string profile;
};

SourceFacts facts_of(const pa_source_info* i) {
    SourceFacts f;
    f.index = i->index;
    f.name = i->name ? i->name : "";
    f.description = i->description ? i->description : "";
    // A source that records what a sink plays names that sink here; a real input has the invalid
    // index.
    f.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    f.sample_format = i->sample_spec;
    f.map = i->channel_map;
    // A missing property list and a missing key both read as an empty string.
    auto prop = [&](const char* key) {
        const char* v = i->proplist ? pa_proplist_gets(i->proplist, key) : nullptr;
        return std::string(v ? v : "");
    };
    f.bus = prop(PA_PROP_DEVICE_BUS);
    // Two property names are tried in turn, as servers differ in which they set; the first
    // non-empty one is kept.
    f.profile = prop("bluetooth.protocol");
    if (f.profile.empty()) f.profile = prop("api.bluez5.profile");
    return f;
}

// Only formats in the machine's own byte order map; the caller picks a substitute for none.
std::optional<SampleFormat> from_pulse(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8:
            return SampleFormat::U8;
        case PA_SAMPLE_S16NE:
            return SampleFormat::I16;
        case PA_SAMPLE_S32NE:
            return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32NE:
            return SampleFormat::F32;
        default:
            return std::nullopt;  // the server converts anything else for us
    }
}

// The reverse of `from_pulse`; none makes `build_input_stream` refuse the request before it
// touches the server.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

// Filled on the loop thread and read by the caller once `run` has returned, when the operation has
// ended or been cancelled and can no longer write to it.
struct SourceQuery {
    std::vector<SourceFacts> found;
    bool failed = false;
    int error = 0;
};

// Called once per source with `eol` 0, then a last time with a positive `eol` for the end of the
// list or a negative one for an error. The error code is taken at once, before another operation
// can replace it.
void on_source(pa_context* c, const pa_source_info* i, int eol, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (eol < 0) {
        q->failed = true;
        q->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
        q->found.push_back(facts_of(i));
    }
}

Result<std::vector<SourceFacts>> sources(PulseConnection& pulse) {
    std::lock_guard lock(pulse.op_mu);
    SourceQuery q;
    KELO_TRY(pulse.run("list PulseAudio sources",
                       [&](pa_context* c) { return pa_context_get_source_info_list(c, &on_source, &q); }));
    // `run` succeeds whenever the operation completes, even if the server answered with an error,
    // so the query's own flag has to be checked as well.
    if (q.failed) return fail(pulse_error_kind(q.error), "list PulseAudio sources", pa_strerror(q.error));
    return q.found;
}

// op_mu held.
Result<SourceFacts> source_locked(PulseConnection& pulse, std::uint32_t index) {
    SourceQuery q;
    const std::string what = "read PulseAudio source " + std::to_string(index);
    KELO_TRY(pulse.run(
        what, [&](pa_context* c) { return pa_context_get_source_info_by_index(c, index, &on_source, &q); }));
    // An answer without any source is treated like the server's "no such entity", so both cases
    // reach the caller as not found.
    if (q.failed || q.found.empty())
        return fail(pulse_error_kind(q.failed ? q.error : PA_ERR_NOENTITY), what,
                    pa_strerror(q.failed ? q.error : PA_ERR_NOENTITY));
    return q.found.front();
}

// For callers that do not hold `op_mu`; those that do must use `source_locked`, as this would lock
// it a second time.
Result<SourceFacts> source(PulseConnection& pulse, std::uint32_t index) {
    std::lock_guard lock(pulse.op_mu);
    return source_locked(pulse, index);
}

// Always sets the optional: an empty string means the server answered without naming a default
// source.
void on_server(pa_context*, const pa_server_info* i, void* userdata) {
    auto* out = static_cast<std::optional<std::string>*>(userdata);
    *out = std::string(i && i->default_source_name ? i->default_source_name : "");
}

// Takes two round trips, first the default's name and then that source's facts, both under one
// hold of `op_mu`.
Result<SourceFacts> default_source(PulseConnection& pulse) {
    std::lock_guard lock(pulse.op_mu);
    std::optional<std::string> name;
    KELO_TRY(pulse.run("read the PulseAudio server",
                       [&](pa_context* c) { return pa_context_get_server_info(c, &on_server, &name); }));
    if (!name || name->empty())
        return fail(ErrorKind::not_found, "the PulseAudio server has no default source");
    SourceQuery q;
    const std::string what = "read PulseAudio source " + *name;
    KELO_TRY(pulse.run(what, [&](pa_context* c) {
        return pa_context_get_source_info_by_name(c, name->c_str(), &on_source, &q);
    }));
    if (q.failed || q.found.empty())
        return fail(pulse_error_kind(q.failed ? q.error : PA_ERR_NOENTITY), what,
                    pa_strerror(q.failed ? q.error : PA_ERR_NOENTITY));
    return q.found.front();
}

// What a record stream's callbacks hold; its address is the callbacks' user data.
struct StreamHooks {
    InputDataCallback on_data;
    StreamErrorCallback on_error;
    // Bytes of one sample of one channel, set from the stream's real format before the callbacks
    // are installed.
    std::size_t sample_bytes = 4;
    StreamSettle settle;
};

// `on_state` gives a reason only when a stream that had been ready is lost. Failures while
// connecting are left in `settle` for `build_input_stream` to return, so `on_error` is not called
// for them.
void on_stream_state(pa_stream* s, void* userdata) {
    auto* hooks = static_cast<StreamHooks*>(userdata);
    if (auto why = hooks->settle.on_state(s)) hooks->on_error("device not available (" + *why + ")");
}

// Runs on the loop thread with its lock held, and so does `on_data`, which therefore holds up all
// other traffic of the connection while it works.
void on_stream_read(pa_stream* s, std::size_t, void* userdata) {
    auto* hooks = static_cast<StreamHooks*>(userdata);
    // Drains everything that is buffered. On failure the size is the largest `size_t`, so the loop
    // is entered and the peek reports the error.
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0) {
            hooks->on_error(std::string("read from the stream: ") +
                            pa_strerror(pa_context_errno(pa_stream_get_context(s))));
            return;
        }
        // Zero bytes mean an empty buffer, where nothing was peeked and nothing may be dropped.
        if (bytes == 0) return;
        // The count is of samples over all channels, not frames: 3840 bytes of 4-byte stereo are
        // 960 samples, or 480 frames.
        if (data) hooks->on_data(data, bytes / hooks->sample_bytes);  // a hole (no data) is skipped
        // Holes are dropped too; otherwise the next peek would return the same fragment again.
        pa_stream_drop(s);
    }
}

// Lives on the stack of `play`, which makes sure the operation is over before leaving.
struct CorkResult {
    PulseWaiter waiter;
    int success = 0;
};

void on_stream_success(pa_stream*, int success, void* userdata) {
    auto* result = static_cast<CorkResult*>(userdata);
    result->success = success;
    result->waiter.finish();
}

// An open record stream, corked until `play`. It holds one reference to the stream, the hooks its
// callbacks point to, and a share of the connection, so the loop outlives the stream even if the
// device layer goes first.
class PulseStream final : public InputStream {
public:
    PulseStream(std::shared_ptr<PulseConnection> pulse, pa_stream* stream, std::unique_ptr<StreamHooks> hooks)
        : pulse_(std::move(pulse)), stream_(stream), hooks_(std::move(hooks)) {}

    ~PulseStream() override {
        // The lock waits for a callback in progress; after `detach` none can start, so the hooks
        // may be destroyed with the members.
        pulse_->lock();
        detach(stream_);
        pulse_->unlock();
    }

    // Loop lock held. Afterwards no callback of the stream runs.
    static void detach(pa_stream* s) {
        // Callbacks go first, so that the state change caused by the disconnect is not reported as
        // a lost device.
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        const pa_stream_state_t st = pa_stream_get_state(s);
        // Disconnecting is an error in any other state, such as after a failure; the reference is
        // released in every case.
        if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    Result<void> play() override {
        std::lock_guard lock(pulse_->op_mu);
        CorkResult result;
        pulse_->lock();
        // Cork with 0 means uncork. A stream that is not ready, for instance because its device is
        // gone, issues no operation.
        pa_operation* op = pa_stream_get_state(stream_) == PA_STREAM_READY
                               ? pa_stream_cork(stream_, 0, &on_stream_success, &result)
                               : nullptr;
        if (!op) {
            pulse_->unlock();
            return fail(ErrorKind::unavailable, "start the record stream", "the stream is not connected");
        }
        pulse_->unlock();
        // Waits without the loop lock, or `on_stream_success` could never run.
        const bool answered = result.waiter.wait(pulse_->options().timeout);
        pulse_->lock();
        // Read under the lock, so an answer that came just after the wait gave up still counts.
        // Cancelling an unfinished operation keeps its callback from writing to `result` after
        // this function returns.
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        pulse_->unlock();
        if (!answered && !done)
            return fail(ErrorKind::timeout, "start the record stream", pulse_->timeout_text());
        if (!result.success)
            return fail(ErrorKind::permission_denied, "start the record stream", "the server refused");
        return {};
    }

private:
    std::shared_ptr<PulseConnection> pulse_;
    pa_stream* stream_;
    std::unique_ptr<StreamHooks> hooks_;
};

}  // namespace

PulseAudioDevices::PulseAudioDevices(PulseAudioOptions options)
    : pulse_(std::make_shared<PulseConnection>(std::move(options))) {}

PulseAudioDevices::PulseAudioDevices(std::shared_ptr<PulseConnection> connection)
    : pulse_(std::move(connection)) {}

PulseAudioDevices::~PulseAudioDevices() = default;

// Monitors are listed as well; `supports_input` is what tells them apart.
Result<std::vector<AudioDeviceId>> PulseAudioDevices::list_devices() {
    KELO_TRY_ASSIGN(auto found, sources(*pulse_));
    std::vector<AudioDeviceId> ids;
    for (auto& f : found) ids.push_back(f.index);
    return ids;
}

// False also when the source cannot be read, for example because it was unplugged since the
// listing.
bool PulseAudioDevices::supports_input(AudioDeviceId device) {
    auto f = source(*pulse_, device);
    return f && !f->monitor && f->sample_format.channels > 0;
}

Result<std::string> PulseAudioDevices::device_name(AudioDeviceId device) {
    KELO_TRY_ASSIGN(auto f, source(*pulse_, device));
    return f.description.empty() ? f.name : f.description;
}

Result<AudioDeviceId> PulseAudioDevices::default_input_device() {
    KELO_TRY_ASSIGN(auto f, default_source(*pulse_));
    // With no microphone present a server may name an output's monitor as default; recording it
    // would capture the playback.
    if (f.monitor)
        return fail(ErrorKind::unsupported,
                    "the default source " + f.name + " is the monitor of an output, not an input");
    return f.index;
}

Result<InputConfig> PulseAudioDevices::default_input_config(AudioDeviceId device) {
    KELO_TRY_ASSIGN(auto f, source(*pulse_, device));
    InputConfig config;
    config.sample_rate = f.sample_format.rate;
    config.channels = f.sample_format.channels;
    // A source in a format without a counterpart, such as 24-bit samples, is offered as F32, and
    // the server converts.
    config.format = from_pulse(f.sample_format.format).value_or(SampleFormat::F32);
    return config;
}

// Checks the request, connects the stream and returns only when it is ready or has failed. Until
// the `PulseStream` exists this function owns the stream, so each failure after its creation must
// detach it before `hooks` is destroyed.
Result<std::unique_ptr<InputStream>> PulseAudioDevices::build_input_stream(AudioDeviceId device,
                                                                           const InputConfig& config,
                                                                           bool watch_device,
                                                                           InputDataCallback on_data,
                                                                           StreamErrorCallback on_error) {
    auto format = to_pulse(config.format);
    if (!format)
        return fail(ErrorKind::unsupported, "PulseAudio cannot deliver " +
                                                std::string(sample_format_name(config.format)) + " samples");
    pa_sample_spec sample_format{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // The channel count is checked before narrowing is relied on: 258 channels would become 2 in
    // the 8-bit field and pass as valid.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format))
        return fail(ErrorKind::unsupported, "PulseAudio cannot record " + std::to_string(config.channels) +
                                                " channels at " + std::to_string(config.sample_rate) + " Hz");

    // Held to the end, through the wait for the stream. The lookup also connects if needed, so
    // `context()` is usable below.
    std::lock_guard lock(pulse_->op_mu);
    KELO_TRY_ASSIGN(auto source, source_locked(*pulse_, device));
    // Keep the device's own channel layout (an interface's aux inputs must not
    // be remixed as front speakers); fall back to the usual layout.
    pa_channel_map map = source.map;
    // The device's map fits only if the counts agree. Recording one channel from a stereo source
    // replaces its map with the default mono one.
    if (map.channels != sample_format.channels &&
        !pa_channel_map_init_extend(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT))
        return fail(ErrorKind::unsupported,
                    "PulseAudio has no channel layout for " + std::to_string(config.channels) + " channels");

    // On the heap because its address is given to the callbacks and must stay the same when
    // ownership moves into the `PulseStream`.
    auto hooks = std::make_unique<StreamHooks>();
    hooks->on_data = std::move(on_data);
    hooks->on_error = std::move(on_error);
    hooks->sample_bytes = pa_sample_size(&sample_format);

    pulse_->lock();
    pa_stream* stream = pa_stream_new(pulse_->context(), "Kelo microphone", &sample_format, &map);
    if (!stream) {
        std::string err = pulse_->context_error();
        pulse_->unlock();
        return fail(ErrorKind::io, "create a record stream", err);
    }
    pa_stream_set_state_callback(stream, &on_stream_state, hooks.get());
    pa_stream_set_read_callback(stream, &on_stream_read, hooks.get());
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; `tlength`, `prebuf` and `minreq` matter only for
    // playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 10 ms: at 48000 Hz, stereo, 4 bytes a sample, that is 48000 * 8 / 100
    // = 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample_format));
    // Starting corked keeps `on_data` quiet until `play`; adjusting the latency lets the server
    // tune the device to the fragment size.
    int flags = PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY;
    // A chosen device is watched: the server ends the stream when the device
    // goes, instead of moving it to another microphone.
    if (watch_device) flags |= PA_STREAM_DONT_MOVE;
    if (pa_stream_connect_record(stream, source.name.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) <
        0) {
        // The text is taken before `detach`, whose own calls could change the context's last
        // error.
        std::string err = pulse_->context_error();
        PulseStream::detach(stream);
        pulse_->unlock();
        return fail(ErrorKind::io, "connect the record stream", err);
    }
    pulse_->unlock();

    const bool settled = hooks->settle.settled.wait(pulse_->options().timeout);
    pulse_->lock();
    // Looked at again under the lock: a stream that became ready just after the wait ran out is
    // kept.
    const bool ready = hooks->settle.ready;
    if (!ready) PulseStream::detach(stream);
    pulse_->unlock();
    // Settled but not ready means the server turned the stream down, with the reason in `failure`;
    // not settled means it stayed silent.
    if (!ready)
        return fail(settled ? ErrorKind::io : ErrorKind::timeout, "connect the record stream",
                    settled ? hooks->settle.failure : pulse_->timeout_text());
    return std::make_unique<PulseStream>(pulse_, stream, std::move(hooks));
}

std::optional<DeviceTransport> PulseAudioDevices::device_transport(AudioDeviceId device) {
    auto f = source(*pulse_, device);
    if (!f) return std::nullopt;
    // A source that names no bus counts as `other`; none is returned only when the source could
    // not be read. A profile of "bap-source" gives `bluetooth_le`, an empty or other one
    // `bluetooth`.
    if (f->bus != "bluetooth") return DeviceTransport::other;
    // LE Audio profiles are the BAP ones; the rest is classic Bluetooth.
    return f->profile.find("bap") != std::string::npos ? DeviceTransport::bluetooth_le
                                                       : DeviceTransport::bluetooth;
}

}  // namespace kelo::platform
