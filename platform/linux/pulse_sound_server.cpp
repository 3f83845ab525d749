/*
 * Answers queries about the streams of a PulseAudio server and opens record streams on it. The
 * public calls hold the connection's op_mu while they send requests with run(). Answers arrive on
 * the loop thread in the callbacks here, which copy them into objects on the caller's stack, and
 * finish_list() turns a collected list into a Result. record() goes on to connect a stream, waits
 * until it settles and hands it, with the hooks its callbacks use, to a PulseRecordStream. A
 * stream ends through detach() under the loop's lock, before its hooks are freed.
 */
#include "platform/linux/pulse_sound_server.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <map>
#include <mutex>

namespace kelo::platform {
namespace {

// Copies the strings out, because the property list lasts only as long as the callback. A null
// list or a missing key gives an empty string. process_id is set only from text that parses:
// "1234" gives 1234, while "abc" or a number beyond 32 bits leaves it as it was.
AudioClientProps client_of(const pa_proplist* p) {
    auto get = [&](const char* key) {
        const char* v = p ? pa_proplist_gets(p, key) : nullptr;
        return std::string(v ? v : "");
    };
    AudioClientProps c;
    c.app_id = get(PA_PROP_APPLICATION_ID);
    c.app_name = get(PA_PROP_APPLICATION_NAME);
    c.process_binary = get(PA_PROP_APPLICATION_PROCESS_BINARY);
    // PipeWire tells a sandboxed client's id through its portal key.
    c.flatpak_id = get("pipewire.access.portal.app_id");
    const std::string pid = get(PA_PROP_APPLICATION_PROCESS_ID);
    std::uint32_t value = 0;
    if (!pid.empty() && std::from_chars(pid.data(), pid.data() + pid.size(), value).ec == std::errc())
        c.process_id = value;
    return c;
}

// Collects the answers of a list query on the loop thread.
template <class T>
struct ListQuery {
    std::vector<T> found;
    bool failed = false;
    int error = 0;
};

// A list query can fail in two ways: the request did not complete, or it completed and the
// server's answer was an error, which only q.failed tells. On success the list is moved out, so q
// is spent afterwards.
template <class T>
Result<std::vector<T>> finish_list(const char* call, Result<void> ran, ListQuery<T>& q) {
    if (!ran) return std::unexpected(ran.error());
    if (q.failed) return fail(pulse_error_kind(q.error), call, pa_strerror(q.error));
    return std::move(q.found);
}

// libpulse calls this with eol 0 for an entry, above 0 at the end of the list and below 0 when the
// query failed. The error code is read here, before another request can change it. The other list
// callbacks work the same way.
void on_sink_input(pa_context* c, const pa_sink_input_info* i, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<PlaybackStream>*>(userdata);
    if (eol < 0) {
        q->failed = true;
        q->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
        PlaybackStream s;
        s.index = i->index;
        s.sink = i->sink;
        s.corked = i->corked != 0;
        s.muted = i->mute != 0;
        // The volume means something only when has_volume is set. The test holds only if all
        // channels stand at zero.
        s.volume_zero = i->has_volume && pa_cvolume_is_muted(&i->volume);
        s.client = client_of(i->proplist);
        q->found.push_back(std::move(s));
    }
}

void on_source_output(pa_context* c, const pa_source_output_info* i, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<CaptureStream>*>(userdata);
    if (eol < 0) {
        q->failed = true;
        q->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
        CaptureStream s;
        s.index = i->index;
        s.source = i->source;
        s.corked = i->corked != 0;
        s.client = client_of(i->proplist);
        q->found.push_back(std::move(s));
    }
}

struct SourceFacts {
    std::uint32_t index = 0;
    bool monitor = false;
};

void on_source(pa_context* c, const pa_source_info* i, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<SourceFacts>*>(userdata);
    if (eol < 0) {
        q->failed = true;
        q->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
        // An ordinary source has PA_INVALID_INDEX here, a monitor the index of its sink.
        q->found.push_back({i->index, i->monitor_of_sink != PA_INVALID_INDEX});
    }
}

struct SinkFacts {
    std::string name;
    std::string monitor;
};

void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<SinkFacts>*>(userdata);
    if (eol < 0) {
        q->failed = true;
        q->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
        q->found.push_back({i->name ? i->name : "", i->monitor_source_name ? i->monitor_source_name : ""});
    }
}

// This answer has no eol: a failed query shows as a null info. That becomes an empty name, just
// like a server without a default sink, and default_output() reports both as not_found.
void on_server(pa_context*, const pa_server_info* i, void* userdata) {
    auto* out = static_cast<std::optional<std::string>*>(userdata);
    *out = std::string(i && i->default_sink_name ? i->default_sink_name : "");
}

// What a record stream's callbacks hold; its address is their user data.
struct RecordHooks {
    RecordDataCallback on_data;
    RecordEndedCallback on_ended;
    StreamSettle settle;
};

// on_state() gives a reason only for a stream that had been ready. A failure while connecting is
// therefore returned by record() and does not reach on_ended.
void on_record_state(pa_stream* s, void* userdata) {
    auto* hooks = static_cast<RecordHooks*>(userdata);
    if (auto why = hooks->settle.on_state(s); why && hooks->on_ended) hooks->on_ended(*why);
}

// Reads until nothing is left, since one call may stand for several fragments. The span points
// into libpulse's memory and ends with pa_stream_drop(), so on_data must copy what it keeps.
void on_record_read(pa_stream* s, std::size_t, void* userdata) {
    auto* hooks = static_cast<RecordHooks*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Size zero means there is nothing to read, and then nothing may be dropped. A null
        // pointer with a size above zero is a hole; it must be dropped, or the loop would meet it
        // again for ever.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        if (data)
            hooks->on_data(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
        pa_stream_drop(s);  // a hole (no data) is passed over
    }
}

// Loop lock held. Afterwards no callback of the stream runs.
void detach(pa_stream* s) {
    // The callbacks go first, so that the disconnect below is not reported to on_ended as an
    // unexpected end.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(s);
    pa_stream_unref(s);
}

class PulseRecordStream final : public RecordStream {
public:
    PulseRecordStream(std::shared_ptr<PulseConnection> pulse, pa_stream* stream,
                      std::unique_ptr<RecordHooks> hooks, InputConfig format)
        : pulse_(std::move(pulse)), stream_(stream), hooks_(std::move(hooks)), format_(format) {}
    // Taking the loop's lock waits for a running callback to return. The hooks are freed after
    // this body, when no callback can reach them any more.
    ~PulseRecordStream() override {
        pulse_->lock();
        detach(stream_);
        pulse_->unlock();
    }
    InputConfig format() const override { return format_; }

private:
    std::shared_ptr<PulseConnection> pulse_;
    pa_stream* stream_;
    std::unique_ptr<RecordHooks> hooks_;
    InputConfig format_;
};

// The NE formats are in the machine's own byte order. Floats of the other order fall to the
// default: on a little-endian machine PA_SAMPLE_FLOAT32BE gives I64.
SampleFormat format_of(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_FLOAT32NE:
            return SampleFormat::F32;
        case PA_SAMPLE_S16NE:
            return SampleFormat::I16;
        case PA_SAMPLE_S32NE:
            return SampleFormat::I32;
        case PA_SAMPLE_U8:
            return SampleFormat::U8;
        default:
            return SampleFormat::I64;  // anything else is refused as not float
    }
}

}  // namespace

PulseSoundServer::PulseSoundServer(std::shared_ptr<PulseConnection> connection)
    : pulse_(std::move(connection)) {}
PulseSoundServer::~PulseSoundServer() = default;

// Takes two requests: the server's information names the default sink, then that sink's entry
// names its monitor source.
Result<DefaultOutput> PulseSoundServer::default_output() {
    std::lock_guard lock(pulse_->op_mu);
    std::optional<std::string> name;
    if (auto r = pulse_->run("pa_context_get_server_info",
                             [&](pa_context* c) { return pa_context_get_server_info(c, &on_server, &name); });
        !r)
        return std::unexpected(r.error());
    if (!name || name->empty())
        return fail(ErrorKind::not_found, "pa_context_get_server_info", "the server has no default sink");
    ListQuery<SinkFacts> q;
    auto ran = pulse_->run("pa_context_get_sink_info_by_name", [&](pa_context* c) {
        return pa_context_get_sink_info_by_name(c, name->c_str(), &on_sink, &q);
    });
    auto sinks = finish_list("pa_context_get_sink_info_by_name", ran, q);
    if (!sinks) return std::unexpected(sinks.error());
    if (sinks->empty() || sinks->front().monitor.empty())
        return fail(ErrorKind::not_found, "pa_context_get_sink_info_by_name",
                    "the default sink " + *name + " has no monitor");
    return DefaultOutput{sinks->front().name, sinks->front().monitor};
}

Result<std::vector<PlaybackStream>> PulseSoundServer::playback_streams() {
    std::lock_guard lock(pulse_->op_mu);
    ListQuery<PlaybackStream> q;
    constexpr const char* call = "pa_context_get_sink_input_info_list";
    auto ran = pulse_->run(
        call, [&](pa_context* c) { return pa_context_get_sink_input_info_list(c, &on_sink_input, &q); });
    return finish_list(call, ran, q);
}

Result<std::vector<CaptureStream>> PulseSoundServer::capture_streams() {
    std::lock_guard lock(pulse_->op_mu);
    ListQuery<CaptureStream> outputs;
    constexpr const char* call = "pa_context_get_source_output_info_list";
    auto ran = pulse_->run(call, [&](pa_context* c) {
        return pa_context_get_source_output_info_list(c, &on_source_output, &outputs);
    });
    auto found = finish_list(call, ran, outputs);
    if (!found) return found;
    ListQuery<SourceFacts> sources;
    constexpr const char* sources_call = "pa_context_get_source_info_list";
    auto listed = finish_list(
        sources_call,
        pulse_->run(sources_call,
                    [&](pa_context* c) { return pa_context_get_source_info_list(c, &on_source, &sources); }),
        sources);
    if (!listed) return std::unexpected(listed.error());
    // Joins the lists by source index. They come from separate requests, so a source may vanish in
    // between; its stream then keeps from_monitor as on_source_output() left it.
    for (auto& s : *found)
        for (auto& src : *listed)
            if (src.index == s.source) s.from_monitor = src.monitor;
    return found;
}

Result<std::unique_ptr<RecordStream>> PulseSoundServer::record(const RecordRequest& request,
                                                               RecordDataCallback on_data,
                                                               RecordEndedCallback on_ended) {
    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, request.sample_rate,
                                 static_cast<std::uint8_t>(request.channels)};
    // Tests the count as requested, because the narrowing above would turn 258 channels into a
    // valid-looking 2.
    if (request.channels == 0 || request.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format))
        return fail(ErrorKind::invalid_argument, "pa_stream_new", "an invalid sample layout was asked for");
    pa_channel_map map;
    pa_channel_map_init_auto(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT);

    std::lock_guard lock(pulse_->op_mu);
    std::string source = request.source;
    if (request.playback_stream) {
        // The stream's sink, then that sink's monitor.
        ListQuery<PlaybackStream> inputs;
        auto ran = pulse_->run("pa_context_get_sink_input_info", [&](pa_context* c) {
            return pa_context_get_sink_input_info(c, *request.playback_stream, &on_sink_input, &inputs);
        });
        auto found = finish_list("pa_context_get_sink_input_info", ran, inputs);
        if (!found) return std::unexpected(found.error());
        if (found->empty())
            return fail(ErrorKind::not_found, "pa_context_get_sink_input_info", "No such entity");
        const std::uint32_t sink = found->front().sink;
        ListQuery<SinkFacts> sinks;
        auto sank = pulse_->run("pa_context_get_sink_info_by_index", [&](pa_context* c) {
            return pa_context_get_sink_info_by_index(c, sink, &on_sink, &sinks);
        });
        auto facts = finish_list("pa_context_get_sink_info_by_index", sank, sinks);
        if (!facts) return std::unexpected(facts.error());
        if (facts->empty())
            return fail(ErrorKind::not_found, "pa_context_get_sink_info_by_index", "No such entity");
        source = facts->front().monitor;
    }
    // Without a playback stream no request has run yet, so there may be no connection. Otherwise
    // run() has made it, and this only matters if it was lost since.
    if (auto c = pulse_->connect(); !c)
        return fail(c.error().kind(), "pa_context_connect", c.error().message());

    // On the heap, because the callbacks keep its address: moving the unique_ptr into the
    // PulseRecordStream leaves the object in place.
    auto hooks = std::make_unique<RecordHooks>();
    hooks->on_data = std::move(on_data);
    hooks->on_ended = std::move(on_ended);
    pulse_->lock();
    pa_stream* stream = pa_stream_new(pulse_->context(), request.name.c_str(), &sample_format, &map);
    if (!stream) {
        std::string err = pulse_->context_error();
        pulse_->unlock();
        return fail(ErrorKind::io, "pa_stream_new", err);
    }
    pa_stream_set_state_callback(stream, &on_record_state, hooks.get());
    pa_stream_set_read_callback(stream, &on_record_read, hooks.get());
    // Must come before the stream connects. It limits the recording to this one sink-input instead
    // of all that the sink plays.
    if (request.playback_stream && pa_stream_set_monitor_stream(stream, *request.playback_stream) < 0) {
        std::string err = pulse_->context_error();
        detach(stream);
        pulse_->unlock();
        return fail(ErrorKind::io, "pa_stream_set_monitor_stream", err);
    }
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 20 ms: at 48000 Hz with two float channels that is 960 frames of 8
    // bytes, or 7680 bytes. The fields set to -1 are left to the server.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &sample_format));
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
        std::string err = pulse_->context_error();
        detach(stream);
        pulse_->unlock();
        return fail(ErrorKind::io, "pa_stream_connect_record", err);
    }
    pulse_->unlock();

    // Waits without the loop's lock, which the loop thread needs to run the state callback.
    const bool settled = hooks->settle.settled.wait(pulse_->options().timeout);
    pulse_->lock();
    // Read under the lock, since the stream may become ready just after the wait ran out; it is
    // then accepted. If it is not ready, settled tells a refusal, with its reason, from a timeout.
    const bool ready = hooks->settle.ready;
    InputConfig format{request.sample_rate, request.channels, SampleFormat::F32};
    if (ready) {
        if (const pa_sample_spec* got = pa_stream_get_sample_spec(stream))
            format = InputConfig{got->rate, got->channels, format_of(got->format)};
    } else {
        detach(stream);
    }
    pulse_->unlock();
    if (!ready)
        return fail(settled ? ErrorKind::io : ErrorKind::timeout, "pa_stream_connect_record",
                    settled ? hooks->settle.failure : pulse_->timeout_text());
    return std::make_unique<PulseRecordStream>(pulse_, stream, std::move(hooks), format);
}

}  // namespace kelo::platform
