#include "platform/linux/pulse_audio_devices.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kelo::platform {
namespace {

// One answer awaited from the main loop thread. finish() runs on that thread
// with the loop's lock held; the caller waits without the lock.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;

    void finish() {
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return done; });
    }
};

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
    f.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    f.sample_format = i->sample_spec;
    f.map = i->channel_map;
    auto prop = [&](const char* key) {
        const char* v = i->proplist ? pa_proplist_gets(i->proplist, key) : nullptr;
        return std::string(v ? v : "");
    };
    f.bus = prop(PA_PROP_DEVICE_BUS);
    f.profile = prop("bluetooth.protocol");
    if (f.profile.empty()) f.profile = prop("api.bluez5.profile");
    return f;
}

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

}  // namespace

struct PulseAudioDevices::Core {
    PulseAudioOptions options;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;  // guarded by the loop's lock
    std::mutex op_mu;               // one operation at a time per layer
    std::mutex state_mu;
    std::condition_variable state_cv;
    std::atomic<pa_context_state_t> state{PA_CONTEXT_UNCONNECTED};

    explicit Core(PulseAudioOptions o) : options(std::move(o)) {
        loop = pa_threaded_mainloop_new();
        if (loop) {
            pa_threaded_mainloop_set_name(loop, "kelo-pulse");
            if (pa_threaded_mainloop_start(loop) < 0) {
                pa_threaded_mainloop_free(loop);
                loop = nullptr;
            }
        }
    }

    ~Core() {
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        drop_context();
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    std::string timeout_text() const {
        return "the PulseAudio server did not answer within " + std::to_string(options.timeout.count()) +
               " ms";
    }

    // Loop lock held.
    void drop_context() {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        state = PA_CONTEXT_UNCONNECTED;
    }

    // Loop lock held.
    std::string context_error() const {
        return context ? pa_strerror(pa_context_errno(context)) : "not connected";
    }

    static void on_context_state(pa_context* c, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        {
            std::lock_guard lock(core->state_mu);
            core->state = pa_context_get_state(c);
        }
        core->state_cv.notify_all();
    }

    // op_mu held.
    Result<void> connect() {
        if (!loop) return fail("connect to PulseAudio: cannot start the main loop");
        pa_threaded_mainloop_lock(loop);
        if (context && state == PA_CONTEXT_READY) {
            pa_threaded_mainloop_unlock(loop);
            return {};
        }
        drop_context();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), options.client_name.c_str());
        if (!context) {
            pa_threaded_mainloop_unlock(loop);
            return fail("connect to PulseAudio: cannot create a context");
        }
        state = PA_CONTEXT_UNCONNECTED;
        pa_context_set_state_callback(context, &Core::on_context_state, this);
        const char* server = options.server.empty() ? nullptr : options.server.c_str();
        if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            std::string err = context_error();
            drop_context();
            pa_threaded_mainloop_unlock(loop);
            return fail("connect to PulseAudio: " + err);
        }
        pa_threaded_mainloop_unlock(loop);

        std::unique_lock lock(state_mu);
        const bool settled = state_cv.wait_for(lock, options.timeout, [&] {
            auto s = state.load();
            return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
        });
        lock.unlock();
        if (settled && state == PA_CONTEXT_READY) return {};
        pa_threaded_mainloop_lock(loop);
        std::string err = settled ? context_error() : timeout_text();
        drop_context();
        pa_threaded_mainloop_unlock(loop);
        return fail("connect to PulseAudio: " + err);
    }

    static void on_operation_state(pa_operation* op, void* userdata) {
        if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) static_cast<Waiter*>(userdata)->finish();
    }

    // Issues one request and waits for it to complete. `issue` runs with the
    // loop's lock held and returns the operation (null on failure). op_mu held.
    template <class Issue>
    Result<void> run(const std::string& what, Issue&& issue) {
        if (auto c = connect(); !c) return fail(what + ": " + c.error());
        Waiter waiter;
        pa_threaded_mainloop_lock(loop);
        pa_operation* op = issue(context);
        if (!op) {
            std::string err = context_error();
            pa_threaded_mainloop_unlock(loop);
            return fail(what + ": " + err);
        }
        pa_operation_set_state_callback(op, &Core::on_operation_state, &waiter);
        if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) waiter.finish();
        pa_threaded_mainloop_unlock(loop);

        waiter.wait(options.timeout);

        pa_threaded_mainloop_lock(loop);
        const pa_operation_state_t st = pa_operation_get_state(op);
        if (st == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
        std::string err = st == PA_OPERATION_CANCELLED ? context_error() : "";
        pa_threaded_mainloop_unlock(loop);
        if (st == PA_OPERATION_RUNNING) return fail(what + ": " + timeout_text());
        if (st == PA_OPERATION_CANCELLED) return fail(what + ": " + err);
        return {};
    }

    struct SourceQuery {
        std::vector<SourceFacts> found;
        bool failed = false;
        int error = 0;
    };

    static void on_source(pa_context* c, const pa_source_info* i, int eol, void* userdata) {
        auto* q = static_cast<SourceQuery*>(userdata);
        if (eol < 0) {
            q->failed = true;
            q->error = pa_context_errno(c);
        } else if (eol == 0 && i) {
            q->found.push_back(facts_of(i));
        }
    }

    Result<std::vector<SourceFacts>> sources() {
        std::lock_guard lock(op_mu);
        SourceQuery q;
        auto r = run("list PulseAudio sources",
                     [&](pa_context* c) { return pa_context_get_source_info_list(c, &Core::on_source, &q); });
        if (!r) return fail(r.error());
        if (q.failed) return fail(std::string("list PulseAudio sources: ") + pa_strerror(q.error));
        return q.found;
    }

    Result<SourceFacts> source(std::uint32_t index) {
        std::lock_guard lock(op_mu);
        return source_locked(index);
    }

    Result<SourceFacts> source_locked(std::uint32_t index) {
        SourceQuery q;
        const std::string what = "read PulseAudio source " + std::to_string(index);
        auto r = run(what, [&](pa_context* c) {
            return pa_context_get_source_info_by_index(c, index, &Core::on_source, &q);
        });
        if (!r) return fail(r.error());
        if (q.failed || q.found.empty())
            return fail(what + ": " + pa_strerror(q.failed ? q.error : PA_ERR_NOENTITY));
        return q.found.front();
    }

    static void on_server(pa_context*, const pa_server_info* i, void* userdata) {
        auto* out = static_cast<std::optional<std::string>*>(userdata);
        *out = std::string(i && i->default_source_name ? i->default_source_name : "");
    }

    Result<SourceFacts> default_source() {
        std::lock_guard lock(op_mu);
        std::optional<std::string> name;
        auto r = run("read the PulseAudio server",
                     [&](pa_context* c) { return pa_context_get_server_info(c, &Core::on_server, &name); });
        if (!r) return fail(r.error());
        if (!name || name->empty()) return fail("the PulseAudio server has no default source");
        SourceQuery q;
        const std::string what = "read PulseAudio source " + *name;
        r = run(what, [&](pa_context* c) {
            return pa_context_get_source_info_by_name(c, name->c_str(), &Core::on_source, &q);
        });
        if (!r) return fail(r.error());
        if (q.failed || q.found.empty())
            return fail(what + ": " + pa_strerror(q.failed ? q.error : PA_ERR_NOENTITY));
        return q.found.front();
    }
};

namespace {

// What a record stream's callbacks hold; its address is the callbacks' user data.
struct StreamHooks {
    InputDataCallback on_data;
    StreamErrorCallback on_error;
    std::size_t sample_bytes = 4;
    bool ready = false;     // reached PA_STREAM_READY once
    bool reported = false;  // the error callback has been told the stream ended
    Waiter settled;         // READY, FAILED or TERMINATED while connecting
    std::string failure;    // why connecting failed
};

void on_stream_state(pa_stream* s, void* userdata) {
    auto* hooks = static_cast<StreamHooks*>(userdata);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) {
        hooks->ready = true;
        hooks->settled.finish();
    } else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        std::string why = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
        if (!hooks->ready) {
            hooks->failure = why;
            hooks->settled.finish();
        } else if (!hooks->reported) {
            hooks->reported = true;
            hooks->on_error("device not available (" + why + ")");
        }
    }
}

void on_stream_read(pa_stream* s, std::size_t, void* userdata) {
    auto* hooks = static_cast<StreamHooks*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0) {
            hooks->on_error(std::string("read from the stream: ") +
                            pa_strerror(pa_context_errno(pa_stream_get_context(s))));
            return;
        }
        if (bytes == 0) return;
        if (data) hooks->on_data(data, bytes / hooks->sample_bytes);  // a hole (no data) is skipped
        pa_stream_drop(s);
    }
}

struct CorkResult {
    Waiter waiter;
    int success = 0;
};

void on_stream_success(pa_stream*, int success, void* userdata) {
    auto* result = static_cast<CorkResult*>(userdata);
    result->success = success;
    result->waiter.finish();
}

class PulseStream final : public InputStream {
public:
    PulseStream(std::shared_ptr<PulseAudioDevices::Core> core, pa_stream* stream,
                std::unique_ptr<StreamHooks> hooks)
        : core_(std::move(core)), stream_(stream), hooks_(std::move(hooks)) {}

    ~PulseStream() override {
        pa_threaded_mainloop_lock(core_->loop);
        detach(stream_);
        pa_threaded_mainloop_unlock(core_->loop);
    }

    // Loop lock held. Afterwards no callback of the stream runs.
    static void detach(pa_stream* s) {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    Result<void> play() override {
        std::lock_guard lock(core_->op_mu);
        CorkResult result;
        pa_threaded_mainloop_lock(core_->loop);
        pa_operation* op = pa_stream_get_state(stream_) == PA_STREAM_READY
                               ? pa_stream_cork(stream_, 0, &on_stream_success, &result)
                               : nullptr;
        if (!op) {
            pa_threaded_mainloop_unlock(core_->loop);
            return fail("start the record stream: the stream is not connected");
        }
        pa_threaded_mainloop_unlock(core_->loop);
        const bool answered = result.waiter.wait(core_->options.timeout);
        pa_threaded_mainloop_lock(core_->loop);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(core_->loop);
        if (!answered && !done) return fail("start the record stream: " + core_->timeout_text());
        if (!result.success) return fail("start the record stream: the server refused");
        return {};
    }

private:
    std::shared_ptr<PulseAudioDevices::Core> core_;
    pa_stream* stream_;
    std::unique_ptr<StreamHooks> hooks_;
};

}  // namespace

PulseAudioDevices::PulseAudioDevices(PulseAudioOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

PulseAudioDevices::~PulseAudioDevices() = default;

Result<std::vector<AudioDeviceId>> PulseAudioDevices::list_devices() {
    auto found = core_->sources();
    if (!found) return fail(found.error());
    std::vector<AudioDeviceId> ids;
    for (auto& f : *found) ids.push_back(f.index);
    return ids;
}

bool PulseAudioDevices::supports_input(AudioDeviceId device) {
    auto f = core_->source(device);
    return f && !f->monitor && f->sample_format.channels > 0;
}

Result<std::string> PulseAudioDevices::device_name(AudioDeviceId device) {
    auto f = core_->source(device);
    if (!f) return fail(f.error());
    return f->description.empty() ? f->name : f->description;
}

Result<AudioDeviceId> PulseAudioDevices::default_input_device() {
    auto f = core_->default_source();
    if (!f) return fail(f.error());
    if (f->monitor)
        return fail("the default source " + f->name + " is the monitor of an output, not an input");
    return f->index;
}

Result<InputConfig> PulseAudioDevices::default_input_config(AudioDeviceId device) {
    auto f = core_->source(device);
    if (!f) return fail(f.error());
    InputConfig config;
    config.sample_rate = f->sample_format.rate;
    config.channels = f->sample_format.channels;
    config.format = from_pulse(f->sample_format.format).value_or(SampleFormat::F32);
    return config;
}

Result<std::unique_ptr<InputStream>> PulseAudioDevices::build_input_stream(AudioDeviceId device,
                                                                           const InputConfig& config,
                                                                           bool watch_device,
                                                                           InputDataCallback on_data,
                                                                           StreamErrorCallback on_error) {
    auto format = to_pulse(config.format);
    if (!format)
        return fail("PulseAudio cannot deliver " + std::string(sample_format_name(config.format)) +
                    " samples");
    pa_sample_spec sample_format{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format))
        return fail("PulseAudio cannot record " + std::to_string(config.channels) + " channels at " +
                    std::to_string(config.sample_rate) + " Hz");

    std::lock_guard lock(core_->op_mu);
    auto source = core_->source_locked(device);
    if (!source) return fail(source.error());
    // Keep the device's own channel layout (an interface's aux inputs must not
    // be remixed as front speakers); fall back to the usual layout.
    pa_channel_map map = source->map;
    if (map.channels != sample_format.channels &&
        !pa_channel_map_init_extend(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT))
        return fail("PulseAudio has no channel layout for " + std::to_string(config.channels) + " channels");

    auto hooks = std::make_unique<StreamHooks>();
    hooks->on_data = std::move(on_data);
    hooks->on_error = std::move(on_error);
    hooks->sample_bytes = pa_sample_size(&sample_format);

    pa_threaded_mainloop* loop = core_->loop;
    pa_threaded_mainloop_lock(loop);
    pa_stream* stream = pa_stream_new(core_->context, "Kelo microphone", &sample_format, &map);
    if (!stream) {
        std::string err = core_->context_error();
        pa_threaded_mainloop_unlock(loop);
        return fail("create a record stream: " + err);
    }
    pa_stream_set_state_callback(stream, &on_stream_state, hooks.get());
    pa_stream_set_read_callback(stream, &on_stream_read, hooks.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample_format));
    int flags = PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY;
    // A chosen device is watched: the server ends the stream when the device
    // goes, instead of moving it to another microphone.
    if (watch_device) flags |= PA_STREAM_DONT_MOVE;
    if (pa_stream_connect_record(stream, source->name.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) <
        0) {
        std::string err = core_->context_error();
        PulseStream::detach(stream);
        pa_threaded_mainloop_unlock(loop);
        return fail("connect the record stream: " + err);
    }
    pa_threaded_mainloop_unlock(loop);

    const bool settled = hooks->settled.wait(core_->options.timeout);
    pa_threaded_mainloop_lock(loop);
    const bool ready = hooks->ready;
    if (!ready) PulseStream::detach(stream);
    pa_threaded_mainloop_unlock(loop);
    if (!ready)
        return fail("connect the record stream: " + (settled ? hooks->failure : core_->timeout_text()));
    return std::make_unique<PulseStream>(core_, stream, std::move(hooks));
}

std::optional<DeviceTransport> PulseAudioDevices::device_transport(AudioDeviceId device) {
    auto f = core_->source(device);
    if (!f) return std::nullopt;
    if (f->bus != "bluetooth") return DeviceTransport::other;
    // LE Audio profiles are the BAP ones; the rest is classic Bluetooth.
    return f->profile.find("bap") != std::string::npos ? DeviceTransport::bluetooth_le
                                                       : DeviceTransport::bluetooth;
}

}  // namespace kelo::platform
