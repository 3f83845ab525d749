// Ogg Opus capture tracks (RFC 7845): the writer encodes 20 ms frames at
// 48 kHz as they arrive and ends a page after every 50th packet, so the file
// is flushed once per second of audio; the reader decodes what is there.
#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/tracks.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

constexpr const char* kTarget = "kelo_vault::opus";
constexpr int kSerial = 0x7a756e6f;
constexpr int kFrame = 960;  // 20 ms at 48 kHz
constexpr int kPacketsPerPage = 50;
constexpr std::size_t kMaxPacket = 4000;
constexpr char kVendor[] = "kelo 0.1.1-alpha";

enum class EndMark { Normal, EndOfPage, EndOfStream };

CoreError opus_error(const char* operation, int code) {
    const char* text = opus_strerror(code);
    return CoreError::vault(
        fmt::format("opus {} failed: {} ({})", operation, text ? text : "unknown error", code));
}

void put_le(std::vector<unsigned char>& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

struct OggReader {
    std::FILE* file;
    ogg_sync_state sync{};
    ogg_stream_state stream{};
    bool stream_ready = false;
    bool eof = false;
    bool read_any = false;
    OggReader(std::FILE* f) : file(f) { ogg_sync_init(&sync); }
    ~OggReader() {
        ogg_sync_clear(&sync);
        if (stream_ready) ogg_stream_clear(&stream);
    }
    enum class Got { Packet, End, Error };
    // The next packet of the first logical stream; `error` explains Error.
    Got next(ogg_packet& packet, std::string& error) {
        while (true) {
            if (stream_ready) {
                int r = ogg_stream_packetout(&stream, &packet);
                if (r == 1) return Got::Packet;
                if (r < 0) {
                    error = "the stream has a gap (missing or damaged page)";
                    return Got::Error;
                }
            }
            ogg_page page;
            int p = ogg_sync_pageout(&sync, &page);
            if (p == 1) {
                if (!stream_ready) {
                    ogg_stream_init(&stream, ogg_page_serialno(&page));
                    stream_ready = true;
                }
                if (ogg_page_serialno(&page) == stream.serialno) ogg_stream_pagein(&stream, &page);
                continue;
            }
            if (p < 0) continue;  // skipped bytes while looking for a page
            if (eof) {
                if (sync.fill > sync.returned) {
                    error = "unexpected end of file inside a page";
                    return Got::Error;
                }
                if (!stream_ready && read_any) {
                    error = "the file holds no Ogg page";
                    return Got::Error;
                }
                if (stream_ready && !stream.e_o_s) {
                    error = "the stream has no end-of-stream page";
                    return Got::Error;
                }
                return Got::End;
            }
            char* buf = ogg_sync_buffer(&sync, 8192);
            std::size_t n = std::fread(buf, 1, 8192, file);
            if (n == 0) {
                if (std::ferror(file)) {
                    error = std::strerror(errno);
                    return Got::Error;
                }
                eof = true;
            }
            read_any = read_any || n > 0;
            ogg_sync_wrote(&sync, static_cast<long>(n));
        }
    }
};

}  // namespace

struct OpusTrackWriter::State {
    std::FILE* file;
    fs::path path;
    TrackEncoding encoding;
    bool music;
    OpusEncoder* encoder = nullptr;
    int frame_len = 0;
    std::uint16_t pre_skip = 0;
    ogg_stream_state stream{};
    bool stream_ready = false;
    std::vector<float> pending;
    std::vector<unsigned char> packet = std::vector<unsigned char>(kMaxPacket);
    std::optional<TrackResampler> resampler;
    std::uint64_t packets = 0;
    std::uint32_t page_packets = 0;
    std::int64_t packetno = 0;
    bool formatted = false;
    bool finished = false;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    ~State() {
        if (encoder) opus_encoder_destroy(encoder);
        if (stream_ready) ogg_stream_clear(&stream);
        if (file) std::fclose(file);
    }

    VaultResult<void> write_pages(bool flush_all) {
        ogg_page page;
        while (flush_all ? ogg_stream_flush_fill(&stream, &page, 1 << 30)
                         : ogg_stream_pageout_fill(&stream, &page, 1 << 30)) {
            if (std::fwrite(page.header, 1, std::size_t(page.header_len), file) !=
                    std::size_t(page.header_len) ||
                std::fwrite(page.body, 1, std::size_t(page.body_len), file) != std::size_t(page.body_len))
                return std::unexpected(
                    CoreError::vault(std::string("write ogg packet: ") + std::strerror(errno)));
        }
        return {};
    }

    // opus::write_packet: a page ends only at an end mark (or when its
    // segment table is full, which libogg handles by continuing the packet).
    VaultResult<void> write_packet(const unsigned char* data, std::size_t len, EndMark mark,
                                   std::int64_t granule) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(data);
        p.bytes = static_cast<long>(len);
        p.b_o_s = packetno == 0;
        p.e_o_s = mark == EndMark::EndOfStream;
        p.granulepos = granule;
        p.packetno = packetno++;
        if (ogg_stream_packetin(&stream, &p) != 0)
            return std::unexpected(CoreError::vault("write ogg packet: the packet could not be queued"));
        return write_pages(mark != EndMark::Normal);
    }

    VaultResult<void> flush_file() {
        if (std::fflush(file) != 0)
            return std::unexpected(CoreError::vault("flush " + path.string() + ": " + std::strerror(errno)));
        return {};
    }

    VaultResult<int> encode_one(const float* pcm) {
        int n =
            opus_encode_float(encoder, pcm, kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
        if (n < 0) return std::unexpected(opus_error("encode_float", n));
        return n;
    }

    // opus::encode_frames
    VaultResult<void> encode_frames() {
        std::size_t offset = 0;
        VaultResult<void> result;
        while (pending.size() - offset >= std::size_t(frame_len)) {
            auto n = encode_one(pending.data() + offset);
            if (!n) {
                result = std::unexpected(n.error());
                break;
            }
            offset += std::size_t(frame_len);
            ++packets;
            bool ends_page = ++page_packets == kPacketsPerPage;
            if (ends_page) page_packets = 0;
            auto w =
                write_packet(packet.data(), std::size_t(*n), ends_page ? EndMark::EndOfPage : EndMark::Normal,
                             std::int64_t(packets * kFrame + pre_skip));
            if (!w) {
                result = w;
                break;
            }
            if (ends_page) {
                if (auto f = flush_file(); !f) {
                    result = f;
                    break;
                }
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        return result;
    }

    std::uint32_t duration() const {
        std::uint64_t ms = packets * 20;
        return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(ms);
    }
};

OpusTrackWriter::OpusTrackWriter(std::FILE* file, fs::path path, TrackEncoding encoding, bool music)
    : s_(std::make_unique<State>()) {
    s_->file = file;
    s_->path = std::move(path);
    s_->encoding = encoding;
    s_->music = music;
}

OpusTrackWriter::~OpusTrackWriter() {
    if (!s_->finished)
        if (auto r = finish(); !r)
            log::error(kTarget, "could not finalize {}: {}", s_->path.string(), r.error().display());
}

VaultResult<void> OpusTrackWriter::set_format(std::uint32_t sample_rate, std::uint16_t channels) {
    auto& s = *s_;
    if (s.formatted) return std::unexpected(already_formatted(s.path));
    if (s.encoding.is_lossless())
        return std::unexpected(CoreError::vault("an Ogg/Opus track cannot be written for a " +
                                                s.encoding.debug() + " encoding"));
    int err = 0;
    OpusEncoder* enc =
        opus_encoder_create(48000, channels, s.music ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &err);
    if (!enc || err != OPUS_OK) return std::unexpected(opus_error("encoder_create", err));
    auto fail = [&](CoreError e) {
        opus_encoder_destroy(enc);
        return std::unexpected(std::move(e));
    };
    auto bitrate = static_cast<opus_int32>(std::get<TrackEncoding::Lossy>(s.encoding.value).bitrate_bps);
    if ((err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate))) != OPUS_OK)
        return fail(opus_error("encoder_ctl", err));
    if ((err = opus_encoder_ctl(enc, OPUS_SET_VBR(1))) != OPUS_OK)
        return fail(opus_error("encoder_ctl", err));
    if ((err = opus_encoder_ctl(enc, OPUS_SET_SIGNAL(s.music ? OPUS_SIGNAL_MUSIC : OPUS_SIGNAL_VOICE))) !=
        OPUS_OK)
        return fail(opus_error("encoder_ctl", err));
    opus_int32 lookahead = 0;
    if ((err = opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead))) != OPUS_OK)
        return fail(opus_error("encoder_ctl(GET_LOOKAHEAD)", err));
    std::uint16_t pre_skip = static_cast<std::uint16_t>(std::clamp<opus_int32>(lookahead, 0, 65535));

    if (!s.stream_ready) {
        ogg_stream_init(&s.stream, kSerial);
        s.stream_ready = true;
    }
    std::vector<unsigned char> head{'O', 'p', 'u', 's', 'H',
                                    'e', 'a', 'd', 1,   static_cast<unsigned char>(channels)};
    put_le(head, pre_skip, 2);
    put_le(head, 48000, 4);
    put_le(head, 0, 2);
    head.push_back(0);
    std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, sizeof kVendor - 1, 4);
    tags.insert(tags.end(), kVendor, kVendor + sizeof kVendor - 1);
    put_le(tags, 0, 4);
    if (auto w = s.write_packet(head.data(), head.size(), EndMark::EndOfPage, 0); !w) return fail(w.error());
    if (auto w = s.write_packet(tags.data(), tags.size(), EndMark::EndOfPage, 0); !w) return fail(w.error());

    s.pending.clear();
    s.pending.reserve(std::size_t(2) * kFrame * channels);
    s.resampler.reset();
    if (sample_rate != 48000) {
        auto r = TrackResampler::create(sample_rate, 48000, channels);
        if (!r) return fail(r.error());
        s.resampler.emplace(std::move(*r));
    }
    s.encoder = enc;
    s.frame_len = kFrame * channels;
    s.pre_skip = pre_skip;
    s.formatted = true;
    s.sample_rate = sample_rate;
    s.channels = channels;
    return {};
}

VaultResult<void> OpusTrackWriter::write(std::span<const float> samples) {
    auto& s = *s_;
    if (s.finished) return {};
    if (auto c = check_track_write(s.path, s.formatted, s.channels, samples.size()); !c) return c;
    if (s.resampler) {
        if (auto r = s.resampler->feed(samples, s.pending); !r) return r;
    } else {
        s.pending.insert(s.pending.end(), samples.begin(), samples.end());
    }
    return s.encode_frames();
}

VaultResult<std::uint32_t> OpusTrackWriter::finish() {
    auto& s = *s_;
    if (s.finished) return s.duration();
    s.finished = true;
    if (!s.encoder) return 0u;
    auto result = [&]() -> VaultResult<void> {
        if (s.resampler && s.resampler->has_pending())
            if (auto r = s.resampler->flush(s.pending); !r) return r;
        if (auto r = s.encode_frames(); !r) return r;
        if (!s.pending.empty()) {
            std::size_t n = s.pending.size();
            s.pending.resize(std::size_t(s.frame_len), 0.0f);
            KELO_TRY_ASSIGN(auto len, s.encode_one(s.pending.data()));
            s.pending.clear();
            std::uint64_t before = s.packets++;
            if (auto w = s.write_packet(s.packet.data(), std::size_t(len), EndMark::EndOfStream,
                                        std::int64_t(before * kFrame + n / s.channels + s.pre_skip));
                !w)
                return w;
        } else if (s.packets > 0) {
            if (auto w = s.write_packet(nullptr, 0, EndMark::EndOfStream,
                                        std::int64_t(s.packets * kFrame + s.pre_skip));
                !w)
                return w;
        }
        return s.flush_file();
    }();
    opus_encoder_destroy(s.encoder);
    s.encoder = nullptr;
    KELO_TRY(result);
    return s.duration();
}

namespace opus {

VaultResult<DecodedTrack> read_track(const fs::path& path, std::uint32_t sample_rate) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(CoreError::vault("open " + path.string() + ": " + std::strerror(errno)));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, std::fclose);
    OggReader reader(f);
    ogg_packet packet;
    std::string error;
    auto got = reader.next(packet, error);
    if (got == OggReader::Got::End) return std::unexpected(CoreError::vault("the track is empty"));
    if (got == OggReader::Got::Error) return std::unexpected(CoreError::vault("read opus header: " + error));
    if (packet.bytes < 19 || std::memcmp(packet.packet, "OpusHead", 8) != 0)
        return std::unexpected(CoreError::vault("the track is not an Ogg Opus stream"));
    int channels = packet.packet[9];
    if (channels != 1 && channels != 2)
        return std::unexpected(CoreError::vault(fmt::format(
            "the track declares {} channel(s); kelo reads mono and stereo tracks only", channels)));
    std::uint16_t pre_skip = static_cast<std::uint16_t>(packet.packet[10] | packet.packet[11] << 8);
    (void)reader.next(packet, error);  // the comment header

    int err = 0;
    OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(sample_rate), channels, &err);
    if (!dec || err != OPUS_OK) return std::unexpected(opus_error("decoder_create", err));
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(dec, opus_decoder_destroy);

    DecodedTrack out;
    out.channels = static_cast<std::uint16_t>(channels);
    std::vector<float> pcm(std::size_t(5760) * channels);
    while (true) {
        got = reader.next(packet, error);
        if (got == OggReader::Got::End) break;
        if (got == OggReader::Got::Error) {
            log::warn(kTarget, "ogg stream ends early (interrupted recording?): {}", error);
            break;
        }
        if (packet.bytes == 0) continue;
        int n =
            opus_decode_float(dec, packet.packet, static_cast<opus_int32>(packet.bytes), pcm.data(), 5760, 0);
        if (n < 0) {
            log::warn(kTarget, "stopping decode at a bad opus packet: {}",
                      opus_error("decode_float", n).display());
            break;
        }
        out.samples.insert(out.samples.end(), pcm.begin(), pcm.begin() + std::ptrdiff_t(n) * channels);
    }
    std::size_t skip = std::size_t(channels) * (std::uint64_t(pre_skip) * sample_rate / 48000);
    if (skip > 0 && skip < out.samples.size())
        out.samples.erase(out.samples.begin(), out.samples.begin() + static_cast<std::ptrdiff_t>(skip));
    return out;
}

}  // namespace opus

}  // namespace kelo::vault
