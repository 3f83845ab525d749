// Ogg Opus capture tracks (RFC 7845): the writer encodes 20 ms frames at
// 48 kHz as they arrive and ends a page after every 50th packet, so the file
// is flushed once per second of audio; the reader decodes what is there.
#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/track_decoder.h"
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

// Normal leaves the packet queued in libogg until a page is due, EndOfPage pushes out what is
// queued, and EndOfStream also sets the flag whose absence the reader treats as an error.
enum class EndMark { Normal, EndOfPage, EndOfStream };

CoreError opus_error(const char* operation, int code) {
    const char* text = opus_strerror(code);
    return CoreError::vault(
        fmt::format("opus {} failed: {} ({})", operation, text ? text : "unknown error", code));
}

// Appends the low `bytes` bytes of v, lowest first, whatever the machine's own byte order:
// put_le(b, 312, 2) adds 0x38, 0x01.
void put_le(std::vector<unsigned char>& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

// Owns the file, the encoder and the Ogg stream. The encoder is set once set_format has succeeded
// and is null again after finish, which tells from it whether there is a stream to complete.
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
    // Interleaved samples at 48 kHz waiting to be encoded. After a successful encode_frames fewer
    // than frame_len remain, that is under 20 ms.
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

    // Writes out the pages libogg has ready, or with flush_all everything queued. The fill size of
    // 1 << 30 bytes is beyond what a page can hold, so libogg does not end pages at its default
    // size and the end marks decide.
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

    // pcm must hold kFrame samples for each channel. The result is the packet's length; its bytes
    // lie in `packet` until the next call overwrites them, so they must be written out first.
    VaultResult<int> encode_one(const float* pcm) {
        int n =
            opus_encode_float(encoder, pcm, kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
        if (n < 0) return std::unexpected(opus_error("encode_float", n));
        return n;
    }

    // opus::encode_frames
    VaultResult<void> encode_frames() {
        // Frames are taken from the front of pending by moving offset, and erased in one go at the
        // end. With 2500 mono samples two frames go out (1920 samples) and 580 wait for the next
        // call.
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
        // Reached on failure too, so frames already handed to libogg are not encoded a second time
        // by a later call.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        return result;
    }

    std::uint32_t duration() const {
        // Each packet counts as a full 20 ms, the padded last one too: 150 packets give 3000 ms.
        // Beyond the 32-bit range, about 49.7 days, the result stays at the maximum.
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

// Configures an encoder, writes both header pages and prepares the resampler, and stores the
// encoder in the state only when all of that has worked. A second call after a success is refused.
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
    // Until it is stored in the state, enc has no other owner, so each later error has to go
    // through fail or the encoder leaks.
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
    // The encoder's delay in 48 kHz samples, which a decoder drops from the start. The clamp fits
    // it into the header's 16-bit field.
    std::uint16_t pre_skip = static_cast<std::uint16_t>(std::clamp<opus_int32>(lookahead, 0, 65535));

    if (!s.stream_ready) {
        ogg_stream_init(&s.stream, kSerial);
        s.stream_ready = true;
    }
    std::vector<unsigned char> head{'O', 'p', 'u', 's', 'H',
                                    'e', 'a', 'd', 1,   static_cast<unsigned char>(channels)};
    // With the ten bytes above, these fields make 19 bytes, the minimum the decoder's open
    // accepts: the pre-skip, a rate of 48000 whatever the input had, no gain, and mapping family 0
    // for mono or stereo.
    put_le(head, pre_skip, 2);
    put_le(head, 48000, 4);
    put_le(head, 0, 2);
    head.push_back(0);
    std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, sizeof kVendor - 1, 4);
    tags.insert(tags.end(), kVendor, kVendor + sizeof kVendor - 1);
    put_le(tags, 0, 4);
    // Each header gets a page of its own, so audio begins on a fresh page. The decoder relies on
    // that when it takes the offset after the second header as the start of the audio.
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

// After finish the samples are ignored and success is returned. Otherwise they go to pending,
// through the resampler when there is one, and what does not fill a frame waits for the next write
// or for finish.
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
    // Set before any work, so neither a second call nor the destructor tries the ending again,
    // even after a failure.
    s.finished = true;
    if (!s.encoder) return 0u;
    auto result = [&]() -> VaultResult<void> {
        // The resampler can still hold input; it has to go into pending before the frames are cut,
        // or the end of the recording would be lost.
        if (s.resampler && s.resampler->has_pending())
            if (auto r = s.resampler->flush(s.pending); !r) return r;
        if (auto r = s.encode_frames(); !r) return r;
        if (!s.pending.empty()) {
            // Opus takes whole frames, so the rest is padded with silence. n is read before the
            // resize so that the granule position counts the real samples: 580 in mono, say, not
            // the 960 of the padded frame.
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
            // The audio ended exactly on a frame, so no packet is left to carry the end mark. An
            // empty one does, and the decoder skips packets of zero bytes.
            if (auto w = s.write_packet(nullptr, 0, EndMark::EndOfStream,
                                        std::int64_t(s.packets * kFrame + s.pre_skip));
                !w)
                return w;
        }
        return s.flush_file();
    }();
    // The lambda gathers the first error so that the encoder is released on success and failure
    // alike, and the error is passed on afterwards. The file stays open until the state is
    // destroyed.
    opus_encoder_destroy(s.encoder);
    s.encoder = nullptr;
    KELO_TRY(result);
    return s.duration();
}

namespace {

// After a reset the Opus decoder needs some audio before its output settles, so seek starts this
// much earlier and the extra frames are dropped.
constexpr std::int64_t kPreRoll = 3840;       // 80 ms at 48 kHz decoded before a sought frame
constexpr std::uint64_t kBisectSpan = 65536;  // below this many bytes pages are read in order

// The pages of an Ogg file, each with the byte offset it starts at.
class OggPages {
public:
    explicit OggPages(std::FILE* f) : file_(f) { ogg_sync_init(&sync_); }
    ~OggPages() { ogg_sync_clear(&sync_); }
    OggPages(const OggPages&) = delete;
    OggPages& operator=(const OggPages&) = delete;

    enum class Got { Page, End, Error };

    bool move_to(std::uint64_t offset) {
        if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
        // Bytes buffered from the old position must go, or they would be joined to those read at
        // the new one. Clearing eof_ lets reading resume after the end was reached.
        ogg_sync_reset(&sync_);
        offset_ = offset;
        eof_ = false;
        return true;
    }
    // The next whole page; End at the end of the file, Error (with `error`)
    // when reading fails.
    Got next(ogg_page& page, std::uint64_t& at, std::string& error) {
        while (true) {
            // A positive n is the size of a whole page, a negative one the count of skipped bytes,
            // and 0 asks for more data. offset_ follows the bytes libogg has consumed, not the
            // file position, so a page of 300 bytes at 1000 gives at = 1000 and offset_ = 1300.
            long n = ogg_sync_pageseek(&sync_, &page);
            if (n > 0) {
                at = offset_;
                offset_ += static_cast<std::uint64_t>(n);
                return Got::Page;
            }
            if (n < 0) {
                offset_ += static_cast<std::uint64_t>(-n);  // bytes skipped while looking for a page
                continue;
            }
            if (eof_) return Got::End;
            char* buf = ogg_sync_buffer(&sync_, 8192);
            std::size_t got = std::fread(buf, 1, 8192, file_);
            if (got == 0) {
                if (std::ferror(file_)) {
                    error = std::strerror(errno);
                    return Got::Error;
                }
                eof_ = true;
            }
            read_any_ = read_any_ || got > 0;
            ogg_sync_wrote(&sync_, static_cast<long>(got));
        }
    }
    // Bytes at the end of the file that do not make a whole page.
    bool dangling() const { return sync_.fill > sync_.returned; }
    bool read_any() const { return read_any_; }
    std::uint64_t offset() const { return offset_; }

private:
    std::FILE* file_;
    ogg_sync_state sync_{};
    std::uint64_t offset_ = 0;
    bool eof_ = false;
    bool read_any_ = false;
};

// The packets of an Ogg file's first logical stream, in order.
class OggPackets {
public:
    explicit OggPackets(std::FILE* f) : pages(f) {}
    ~OggPackets() {
        if (stream_ready) ogg_stream_clear(&stream);
    }
    enum class Got { Packet, End, Error };

    // The next packet; End at a proper end, Error (with `error`) at a gap,
    // a cut-off page, a missing end-of-stream page or a read failure.
    Got next(ogg_packet& packet, std::string& error) {
        while (true) {
            // Packets already in the stream come out before another page is read. The packet
            // points into libogg's memory, so it has to be used or copied before the next call.
            if (stream_ready) {
                int r = ogg_stream_packetout(&stream, &packet);
                if (r == 1) return Got::Packet;
                if (r < 0) {
                    error = "the stream has a gap (missing or damaged page)";
                    return Got::Error;
                }
            }
            ogg_page page;
            std::uint64_t at = 0;
            auto got = pages.next(page, at, error);
            if (got == OggPages::Got::Error) return Got::Error;
            if (got == OggPages::Got::Page) {
                if (!stream_ready) {
                    ogg_stream_init(&stream, ogg_page_serialno(&page));
                    stream_ready = true;
                }
                if (ogg_page_serialno(&page) == stream.serialno) ogg_stream_pagein(&stream, &page);
                continue;
            }
            // The order of these checks picks the most telling message: a cut-off page is named
            // before the missing end mark that often goes with it. A file of zero bytes passes
            // them all and gives End.
            if (pages.dangling()) {
                error = "unexpected end of file inside a page";
                return Got::Error;
            }
            if (!stream_ready && pages.read_any()) {
                error = "the file holds no Ogg page";
                return Got::Error;
            }
            if (stream_ready && !stream.e_o_s) {
                error = "the stream has no end-of-stream page";
                return Got::Error;
            }
            return Got::End;
        }
    }

    OggPages pages;
    ogg_stream_state stream{};
    bool stream_ready = false;
};

// Each of these divides 48000 evenly (into 6, 4, 3, 2 and 1), so scale_ is exact.
bool opus_rate(std::uint32_t rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// An Ogg Opus track decoded packet by packet at one of Opus's rates, its
// pre-skip dropped.
class OpusTrackDecoder final : public TrackDecoder {
public:
    ~OpusTrackDecoder() override {
        packets_.reset();
        if (dec_) opus_decoder_destroy(dec_);
        if (file_) std::fclose(file_);
    }

    static VaultResult<std::unique_ptr<TrackDecoder>> open(const fs::path& path, std::uint32_t rate) {
        auto d = std::unique_ptr<OpusTrackDecoder>(new OpusTrackDecoder());
        d->path_ = path;
        d->file_ = std::fopen(path.c_str(), "rb");
        if (!d->file_)
            return std::unexpected(CoreError::vault("open " + path.string() + ": " + std::strerror(errno)));
        // The size is the upper bound for the bisection in seek. If the end cannot be reached it
        // stays 0, and seek then reads the pages in order from the first audio page.
        if (::fseeko(d->file_, 0, SEEK_END) == 0)
            d->file_size_ = static_cast<std::uint64_t>(std::max<off_t>(0, ::ftello(d->file_)));
        ::fseeko(d->file_, 0, SEEK_SET);
        d->packets_ = std::make_unique<OggPackets>(d->file_);
        ogg_packet packet;
        std::string error;
        auto got = d->packets_->next(packet, error);
        if (got == OggPackets::Got::End) return std::unexpected(CoreError::vault("the track is empty"));
        if (got == OggPackets::Got::Error)
            return std::unexpected(CoreError::vault("read opus header: " + error));
        if (packet.bytes < 19 || std::memcmp(packet.packet, "OpusHead", 8) != 0)
            return std::unexpected(CoreError::vault("the track is not an Ogg Opus stream"));
        d->channels_ = packet.packet[9];
        if (d->channels_ != 1 && d->channels_ != 2)
            return std::unexpected(CoreError::vault(fmt::format(
                "the track declares {} channel(s); kelo reads mono and stereo tracks only", d->channels_)));
        const auto pre_skip = static_cast<std::uint16_t>(packet.packet[10] | packet.packet[11] << 8);
        d->serial_ = d->packets_->stream.serialno;
        (void)d->packets_->next(packet, error);  // the comment header
        // The position just after the last page read, which is where audio starts when the comment
        // header ends its page.
        d->data_start_ = d->packets_->pages.offset();

        if (!opus_rate(rate)) return std::unexpected(opus_error("decoder_create", OPUS_BAD_ARG));
        int err = 0;
        d->dec_ = opus_decoder_create(static_cast<opus_int32>(rate), d->channels_, &err);
        if (!d->dec_ || err != OPUS_OK) return std::unexpected(opus_error("decoder_create", err));
        d->rate_ = rate;
        d->scale_ = 48000 / rate;
        // The pre-skip counts 48 kHz samples, skip_ counts frames at the decoding rate: 312 at 16
        // kHz becomes 104. next drops frames until keep_from_ is reached.
        d->skip_ = std::uint64_t(pre_skip) * rate / 48000;
        d->keep_from_ = d->skip_;
        // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can be, so one
        // packet fits at each rate.
        d->pcm_.resize(std::size_t(5760) * d->channels_);
        return std::unique_ptr<TrackDecoder>(std::move(d));
    }

    std::uint16_t channels() const override { return static_cast<std::uint16_t>(channels_); }
    std::uint32_t rate() const override { return rate_; }

    // Decodes packets until one yields frames to keep, appends those to out and returns true.
    // False means the end, be it the proper one, a damaged stream or a bad packet; frames
    // delivered earlier stand.
    bool next(std::vector<float>& out) override {
        while (!ended_) {
            std::vector<unsigned char> held;
            ogg_packet packet{};
            // Packets that seek set aside precede those still in the stream, so they go first.
            // held keeps the bytes alive while packet points at them.
            if (!queued_.empty()) {
                held = std::move(queued_.front());
                queued_.pop_front();
                packet.packet = held.data();
                packet.bytes = static_cast<long>(held.size());
            } else {
                std::string error;
                auto got = packets_->next(packet, error);
                if (got != OggPackets::Got::Packet) {
                    if (got == OggPackets::Got::Error)
                        log::warn(kTarget, "ogg stream ends early (interrupted recording?): {}", error);
                    ended_ = true;
                    break;
                }
            }
            // The decoder would take zero bytes as a lost packet and make up sound for it.
            if (packet.bytes == 0) continue;
            int n = opus_decode_float(dec_, packet.packet, static_cast<opus_int32>(packet.bytes), pcm_.data(),
                                      5760, 0);
            if (n < 0) {
                log::warn(kTarget, "stopping decode at a bad opus packet: {}",
                          opus_error("decode_float", n).display());
                ended_ = true;
                break;
            }
            const std::uint64_t first = index_;
            index_ += std::uint64_t(n);
            // This packet gave the frames from first up to index_. With first = 0, n = 960 and
            // keep_from_ = 312, the leading 312 are cut and 648 are appended.
            const std::uint64_t from = std::max(first, keep_from_);
            if (from >= index_) continue;
            out.insert(out.end(), pcm_.begin() + std::ptrdiff_t((from - first) * channels_),
                       pcm_.begin() + std::ptrdiff_t(n) * channels_);
            return true;
        }
        return false;
    }

    // Bisects the pages on their granule positions for the last page that
    // ends at least 80 ms before the frame, and decodes from its packets.
    bool seek(std::uint64_t frame) override {
        if (!bias_) bias_ = first_page_bias();
        if (!bias_) return false;
        const std::uint64_t target = frame + skip_;  // decoded frames, the pre-skip included
        // The target on the granule scale, less the pre-roll. At 16 kHz with a pre-skip and a bias
        // of 312, frame 48000 gives target 48104 and goal 48104 * 3 + 312 - 3840 = 140784.
        const std::int64_t goal = std::int64_t(target * scale_) + *bias_ - kPreRoll;
        std::optional<Mark> best;
        bool any = false;
        std::uint64_t lo = data_start_, hi = file_size_;
        // best is the last page found so far that ends at or before goal, and lo lies just after
        // it; the first usable page from hi on, if there is one, is past the goal. The loop stops
        // once at most kBisectSpan bytes lie between them.
        while (hi > lo && hi - lo > kBisectSpan) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            auto m = next_mark(mid);
            if (!m || m->at >= hi) {
                hi = mid;
                continue;
            }
            any = true;
            if (m->granule <= goal) {
                best = m;
                lo = m->end;
            } else {
                hi = mid;
            }
        }
        if (!packets_->pages.move_to(lo)) return false;
        while (auto m = next_mark(std::nullopt)) {
            any = true;
            if (m->granule > goal) break;
            best = m;
        }
        if (!any) return false;  // no page tells where it is
        // What is left from the old position has to go: queued packets, half-assembled ones and
        // the decoder's history. Resetting the stream also keeps the jump in page numbers from
        // being reported as a gap.
        queued_.clear();
        ogg_stream_reset_serialno(&packets_->stream, serial_);
        opus_decoder_ctl(dec_, OPUS_RESET_STATE);
        ended_ = false;
        keep_from_ = target;
        if (!best) {
            // The frame lies within the first pages: decode from the first.
            index_ = 0;
            return packets_->pages.move_to(data_start_);
        }
        // The packets completed on the best page end at its granule position.
        if (!packets_->pages.move_to(best->at)) return false;
        ogg_page page;
        std::uint64_t at = 0;
        std::string error;
        if (packets_->pages.next(page, at, error) != OggPages::Got::Page) return false;
        ogg_stream_pagein(&packets_->stream, &page);
        std::int64_t samples = 0;
        ogg_packet packet;
        while (ogg_stream_packetout(&packets_->stream, &packet) == 1) {
            if (packet.bytes > 0) {
                int n =
                    opus_packet_get_nb_samples(packet.packet, static_cast<opus_int32>(packet.bytes), 48000);
                if (n < 0) return false;
                samples += n;
            }
            // Copied, because next decodes them later, when libogg may have reused its memory.
            queued_.emplace_back(packet.packet, packet.packet + packet.bytes);
        }
        // Continuing the example with one-second pages: the best page ends at 96312 and holds
        // 48000 samples, so start is 96312 - 48000 - 312 = 48000 and index_ is 16000. next then
        // drops the frames before 48104.
        const std::int64_t start = best->granule - samples - *bias_;
        if (start < 0 || std::uint64_t(start) / scale_ > target) return false;
        index_ = std::uint64_t(start) / scale_;
        return true;
    }

    // The pages' packet lengths summed, without decoding.
    std::optional<std::uint64_t> frame_count() override {
        // A second handle leaves the reading position of the running decoder alone.
        std::FILE* f = std::fopen(path_.c_str(), "rb");
        if (!f) return std::nullopt;
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, std::fclose);
        OggPackets packets(f);
        ogg_packet packet;
        std::string error;
        std::uint64_t decoded = 0;
        int seen = 0;
        while (packets.next(packet, error) == OggPackets::Got::Packet) {
            if (seen < 2) {
                ++seen;  // the two headers
                continue;
            }
            if (packet.bytes == 0) continue;
            int n = opus_packet_get_nb_samples(packet.packet, static_cast<opus_int32>(packet.bytes), 48000);
            // Like next, the count stops at a bad packet and keeps what came before it; a damaged
            // or cut-off stream ends the loop the same way.
            if (n < 0) break;
            // The division leaves no remainder: Opus packets last a multiple of 2.5 ms, which is
            // 120 samples at 48 kHz, and each possible scale_ divides 120.
            decoded += std::uint64_t(n) / scale_;
        }
        // At 16 kHz, 150 packets of 20 ms make 48000 frames, and 47896 after a pre-skip of 104.
        // The min gives 0 for a track shorter than its pre-skip instead of wrapping around.
        return decoded - std::min(decoded, skip_);
    }

private:
    OpusTrackDecoder() = default;

    struct Mark {
        std::uint64_t at;   // where the page starts
        std::uint64_t end;  // where it ends
        std::int64_t granule;
    };
    // How far the granule positions run ahead of the decoded frames: 0 as
    // Ogg Opus counts them, the pre-skip as older tracks of this writer did.
    // The first audio page's packets tell.
    std::optional<std::int64_t> first_page_bias() {
        if (!packets_->pages.move_to(data_start_)) return std::nullopt;
        ogg_page page;
        std::uint64_t at = 0;
        std::string error;
        while (packets_->pages.next(page, at, error) == OggPages::Got::Page) {
            if (ogg_page_serialno(&page) != serial_) continue;
            // No packet ends on this page, so there is no position to compare with and seek gives
            // up.
            if (ogg_page_granulepos(&page) < 0) return std::nullopt;
            ogg_stream_state first;
            ogg_stream_init(&first, serial_);
            ogg_stream_reset_serialno(&first, serial_);  // no earlier page expected
            ogg_stream_pagein(&first, &page);
            std::int64_t samples = 0;
            ogg_packet packet;
            while (ogg_stream_packetout(&first, &packet) == 1)
                if (packet.bytes > 0)
                    samples += std::max(0, opus_packet_get_nb_samples(
                                               packet.packet, static_cast<opus_int32>(packet.bytes), 48000));
            ogg_stream_clear(&first);
            // A first page ending at 48312 with 50 packets of 960 samples gives 312; one ending at
            // 48000 gives 0.
            return ogg_page_granulepos(&page) - samples;
        }
        return std::nullopt;
    }

    // The next page of the stream that carries a granule position, reading
    // from `offset` (or on from where the pages are).
    std::optional<Mark> next_mark(std::optional<std::uint64_t> offset) {
        // The offset may fall inside a page: libogg skips ahead to the next page start, and the
        // mark reports that place.
        if (offset && !packets_->pages.move_to(*offset)) return std::nullopt;
        ogg_page page;
        std::uint64_t at = 0;
        std::string error;
        while (packets_->pages.next(page, at, error) == OggPages::Got::Page) {
            if (ogg_page_serialno(&page) != serial_ || ogg_page_granulepos(&page) < 0) continue;
            return Mark{at, packets_->pages.offset(), ogg_page_granulepos(&page)};
        }
        return std::nullopt;
    }

    fs::path path_;
    std::FILE* file_ = nullptr;
    std::uint64_t file_size_ = 0;
    std::unique_ptr<OggPackets> packets_;
    OpusDecoder* dec_ = nullptr;
    int channels_ = 0;
    int serial_ = 0;
    std::uint32_t rate_ = 48000;
    std::uint64_t scale_ = 1;       // 48 kHz samples per decoded frame
    std::uint64_t skip_ = 0;        // the pre-skip in decoded frames
    std::uint64_t data_start_ = 0;  // the first audio page
    std::uint64_t index_ = 0;       // decoded frames before the next packet
    std::uint64_t keep_from_ = 0;   // decoded frames before this one are dropped
    bool ended_ = false;
    std::optional<std::int64_t> bias_;               // granule positions minus decoded frames, at 48 kHz
    std::deque<std::vector<unsigned char>> queued_;  // packets read while seeking
    std::vector<float> pcm_;
};

}  // namespace

// rate must be one that opus_rate accepts. The decoder returned owns its file, and its first frame
// is the one after the pre-skip.
VaultResult<std::unique_ptr<TrackDecoder>> open_opus_decoder(const fs::path& path, std::uint32_t rate) {
    return OpusTrackDecoder::open(path, rate);
}

}  // namespace kelo::vault
