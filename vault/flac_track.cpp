// FLAC capture tracks: 24-bit samples at 48 kHz in fixed blocks of 4096
// frames, each frame flushed to the file as soon as it is encoded. The
// stream header is one STREAMINFO block, written with unknown totals first
// and rewritten in place when the track finishes. libFLAC encodes and decodes
// the frames; the writer filters its metadata down to that one block.
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/track_decoder.h"
#include "vault/tracks.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

// Turns captured float samples into a FLAC track and reads tracks back as interleaved floats. In
// the writer, set_format starts the encoder, write resamples if needed, quantises into a pending
// buffer and feeds libFLAC, and finish drains what is left and completes the header. libFLAC's
// callbacks share one State with these methods, which holds the file, the position libFLAC
// believes in and the first I/O error. In the decoder, callbacks fill a buffer that next empties,
// one step at a time. set_format has to succeed before samples are encoded, and write does nothing
// after finish.
constexpr const char* kTarget = "kelo_vault::flac";
constexpr unsigned kBlock = 4096;
constexpr std::size_t kHeaderLen = 42;  // "fLaC", block header, 34-byte STREAMINFO

CoreError flac_error(const char* context, const std::string& why) {
    return CoreError::vault(fmt::format("flac {} failed: {}", context, why));
}

// Scales to the symmetric 24-bit range in double, where the product keeps its fraction: 0.5 gives
// 4194303.5 and rounds to 4194304, and -0.5 gives -4194304. NaN becomes silence, because it would
// pass both range checks below and converting it to an integer is undefined.
std::int32_t quantise(float v) {
    if (std::isnan(v)) return 0;
    double q = std::round(double(v) * 8388607.0);  // half away from zero
    // Clamping comes before the cast, so infinities and values past full scale never reach it.
    // Both ends stop at 8388607 in magnitude, so -8388608 is never produced.
    if (q >= 8388607.0) return 8388607;
    if (q <= -8388607.0) return -8388607;
    return static_cast<std::int32_t>(q);
}

}  // namespace

// Everything the libFLAC callbacks need, passed to them as their client pointer. It lives on the
// heap behind s_, so its address holds for as long as the encoder does. It owns both the file and
// the encoder.
struct FlacTrackWriter::State {
    std::FILE* file;
    fs::path path;
    TrackEncoding encoding;
    FLAC__StreamEncoder* encoder = nullptr;
    std::optional<TrackResampler> resampler;
    // Scratch output of the resampler, cleared before each use so that its capacity is reused.
    std::vector<float> resampled;
    // Quantised, interleaved samples in the stream's layout that the encoder has not accepted yet.
    // append adds whole frames, so the length stays a multiple of stream_channels.
    std::vector<FLAC__int32> pending;
    // Frames the encoder has accepted, counted at 48 kHz after any resampling; duration is derived
    // from it.
    std::uint64_t frames = 0;
    bool formatted = false;
    bool finished = false;
    std::uint32_t sample_rate = 0;
    // The layout the caller declared, which sets the stride through incoming samples.
    // stream_channels is what the file holds, at most two.
    std::uint16_t channels = 0;
    std::uint16_t stream_channels = 0;

    // libFLAC's view of the file and ours: its metadata is gathered until the
    // first frame (or seek) and then written as the one STREAMINFO block.
    std::vector<unsigned char> meta;
    bool header_written = false;
    // Where libFLAC believes it is in the stream, counting the metadata blocks that never reach
    // the file. virtual_frames_start is the same kind of offset, taken where the first audio frame
    // begins.
    std::uint64_t virtual_pos = 0;
    std::uint64_t virtual_frames_start = 0;
    std::uint64_t whole_end = 0;  // file offset after the last frame that reached the disk whole
    std::optional<CoreError> io_error;

    ~State() {
        // The encoder goes before the file, since its callbacks write through that file.
        if (encoder) FLAC__stream_encoder_delete(encoder);
        if (file) std::fclose(file);
    }

    // Keeps the first error, so later failures that follow from it do not hide the cause. It reads
    // errno, so call it directly after the failed operation. It returns false to let callers
    // return its result.
    bool io_fail(const std::string& what) {
        if (!io_error) io_error = CoreError::vault(what + " " + path.string() + ": " + std::strerror(errno));
        return false;
    }

    // A short write (a full disk) leaves part of a frame in the file, which
    // readers and `flac -t` reject: the file ends at the last whole frame
    // instead, and the bytes still buffered are dropped, never written later.
    void cut_to_whole_frames() {
        // The calls below may overwrite errno, so the value of the original failure is put back at
        // the end.
        int saved = errno;
        // Buffered bytes are discarded first, because fseeko would otherwise flush them into the
        // file after the cut. If not even the header was written, whole_end is 0 and the file is
        // emptied.
        __fpurge(file);
        if (::ftruncate(::fileno(file), static_cast<off_t>(whole_end)) != 0 ||
            ::fseeko(file, static_cast<off_t>(whole_end), SEEK_SET) != 0)
            log::error(kTarget, "could not cut {} back to its last whole frame: {}", path.string(),
                       std::strerror(errno));
        errno = saved;
    }

    // Writes the 42-byte header from the gathered metadata, before the first frame or the first
    // seek, whichever comes first. Once header_written is set, later calls return at once and
    // write_cb sends bytes straight to the file.
    bool emit_header() {
        if (header_written) return true;
        header_written = true;
        // The first frame follows all the metadata libFLAC has produced, so the gathered size is
        // that frame's offset in libFLAC's count.
        virtual_frames_start = meta.size();
        // The 0x80 byte is block type 0, STREAMINFO, with the last-block flag set: the other
        // blocks are dropped, so frames must follow directly. 34 is the body length.
        unsigned char out[kHeaderLen] = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
        // Find the STREAMINFO body among the blocks libFLAC produced.
        std::size_t pos = 4;
        bool found = false;
        while (pos + 4 <= meta.size()) {
            // The top bit is the last-block flag, and the lower seven are the block type. The next
            // three bytes hold the body length, high byte first.
            unsigned type = meta[pos] & 0x7f;
            std::size_t len =
                std::size_t(meta[pos + 1]) << 16 | std::size_t(meta[pos + 2]) << 8 | meta[pos + 3];
            if (type == 0 && len == 34 && pos + 4 + 34 <= meta.size()) {
                std::memcpy(out + 8, meta.data() + pos + 4, 34);
                found = true;
                break;
            }
            // Skips the 4-byte block header and the body. A length running past the gathered bytes
            // ends the loop with nothing found.
            pos += 4 + len;
        }
        if (!found) {
            // No system call failed here, so errno is set by hand to give io_fail a meaningful
            // message.
            errno = EINVAL;
            return io_fail("write");
        }
        if (std::fwrite(out, 1, sizeof out, file) != sizeof out) return io_fail("write");
        if (std::fflush(file) != 0) return io_fail("flush");
        // From here on a failed frame write cuts the file back to a valid header and no further.
        whole_end = kHeaderLen;
        return true;
    }

    // Positions libFLAC knows, mapped to the file: the STREAMINFO block keeps
    // its place, everything after it moves up by the dropped blocks.
    std::uint64_t real_pos(std::uint64_t v) const {
        // If libFLAC produced 86 bytes of metadata, its offset 86 maps to 42 in the file and 100
        // maps to 56. Offsets below 42 are the same in both, as the marker and STREAMINFO come
        // first in each.
        return v < kHeaderLen ? v : v - virtual_frames_start + kHeaderLen;
    }

    // Receives each piece of libFLAC's output. A count of zero samples marks metadata: before the
    // header is out it is gathered in memory, and afterwards it is the rewrite of STREAMINFO,
    // which goes to the file at the position seek_cb chose.
    static FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                   size_t bytes, uint32_t samples, uint32_t, void* data) {
        auto& s = *static_cast<State*>(data);
        if (!s.header_written && samples == 0) {
            s.meta.insert(s.meta.end(), buffer, buffer + bytes);
            s.virtual_pos += bytes;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        }
        if (!s.emit_header()) {
            s.cut_to_whole_frames();
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        if (std::fwrite(buffer, 1, bytes, s.file) != bytes) {
            s.io_fail("write");
            s.cut_to_whole_frames();
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        // A nonzero count means a complete audio frame. It is flushed before whole_end advances,
        // so whole_end never covers bytes that are still buffered. Header rewrites skip this, as
        // their position near the file's start would make whole_end far too small.
        if (samples > 0) {
            if (std::fflush(s.file) != 0) {
                s.io_fail("flush");
                s.cut_to_whole_frames();
                return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
            }
            s.whole_end = static_cast<std::uint64_t>(std::max<off_t>(0, ::ftello(s.file)));
        }
        s.virtual_pos += bytes;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    static FLAC__StreamEncoderSeekStatus seek_cb(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                                 void* data) {
        auto& s = *static_cast<State*>(data);
        // A track without any frames reaches this point with its header still in memory. It has to
        // be on disk before libFLAC can go back to patch its fields.
        if (!s.emit_header()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        if (std::fflush(s.file) != 0 ||
            std::fseek(s.file, static_cast<long>(s.real_pos(offset)), SEEK_SET) != 0) {
            s.io_fail("rewind");
            return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        }
        // Keeps libFLAC's own offset, not the mapped one, because tell_cb has to answer in the
        // same terms.
        s.virtual_pos = offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }

    // Reports the virtual position. libFLAC asks for it while writing metadata and later seeks to
    // offsets based on the answer, which real_pos then translates.
    static FLAC__StreamEncoderTellStatus tell_cb(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                                 void* data) {
        *offset = static_cast<State*>(data)->virtual_pos;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

    // Prefers the recorded I/O error, which names the file and the system's reason, over libFLAC's
    // state, which says little more than that a callback failed. The encoder must still exist when
    // this is called.
    CoreError encoder_failure(const char* context) {
        if (io_error) return *io_error;
        return flac_error(context, FLAC__stream_encoder_get_resolved_state_string(encoder));
    }

    // Hands every pending frame to the encoder, at most a block per call;
    // it writes each block out as soon as it has the frame after it.
    VaultResult<void> encode_pending() {
        // Counted in samples, not frames. With 10000 stereo frames pending, 20000 samples go out
        // as 4096, 4096 and 1808 frames.
        std::size_t block = std::size_t(kBlock) * stream_channels;
        std::size_t offset = 0;
        while (pending.size() > offset) {
            std::size_t n = std::min(block, pending.size() - offset);
            unsigned frames_n = static_cast<unsigned>(n / stream_channels);
            if (!FLAC__stream_encoder_process_interleaved(encoder, pending.data() + offset, frames_n)) {
                // Drops what was accepted before the failure, so pending again starts with the
                // first block the encoder refused and frames matches what it took.
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
                return std::unexpected(encoder_failure("encode frame"));
            }
            frames += frames_n;
            offset += n;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }

    // Quantises interleaved floats of the declared layout into the stream's
    // layout (channels beyond the second are dropped).
    void append(std::span<const float> samples) {
        // With three declared channels, samples 0 to 5 yield 0, 1, 3 and 4. The loop condition
        // leaves out an incomplete frame at the end, so pending stays aligned to whole frames.
        for (std::size_t i = 0; i + channels <= samples.size(); i += channels)
            for (std::uint16_t c = 0; c < stream_channels; ++c) pending.push_back(quantise(samples[i + c]));
    }

    std::uint32_t duration() const {
        // The rate is always the stream's 48 kHz, whatever the input rate: 72000 frames are 1500
        // ms, and 4096 frames round down to 85 ms. Values beyond 32 bits are held at the maximum.
        std::uint64_t ms = frames * 1000 / 48000;
        return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(ms);
    }
};

// Takes ownership of the open file, which State closes. No encoder exists until set_format, so a
// writer that was never formatted leaves the file without a header.
FlacTrackWriter::FlacTrackWriter(std::FILE* file, fs::path path, TrackEncoding encoding)
    : s_(std::make_unique<State>()) {
    s_->file = file;
    s_->path = std::move(path);
    s_->encoding = encoding;
}

// Finishes the track if the caller did not, while State and its file still exist. A destructor
// cannot return the error, so it is logged.
FlacTrackWriter::~FlacTrackWriter() {
    if (!s_->finished)
        if (auto r = finish(); !r)
            log::error(kTarget, "could not finalize {}: {}", s_->path.string(), r.error().display());
}

// Builds the encoder in a local variable and stores it, with formatted, only when every step has
// succeeded. A failed call therefore deletes the encoder and leaves the writer unformatted. A
// second call after success is refused.
VaultResult<void> FlacTrackWriter::set_format(std::uint32_t sample_rate, std::uint16_t channels) {
    auto& s = *s_;
    if (s.formatted) return std::unexpected(already_formatted(s.path));
    std::uint16_t stream_channels = std::min<std::uint16_t>(channels, 2);
    unsigned bits =
        s.encoding.is_lossless() ? std::get<TrackEncoding::Lossless>(s.encoding.value).bits_per_sample : 24;
    if (stream_channels < 1)
        return std::unexpected(flac_error("stream info", "a stream needs at least one channel"));
    // Lets through 8, 9, 12, 13, 16, 17, 20, 21, 24 and 25; 18, for example, leaves a remainder of
    // 2 and is refused.
    if (bits < 8 || bits > 25 || (bits % 4 != 0 && bits % 4 != 1))
        return std::unexpected(flac_error(
            "stream info",
            fmt::format("{} bits per sample is not supported (8 to 25, a multiple of 4 or one more)", bits)));

    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    if (!enc) return std::unexpected(flac_error("frame buffer", "out of memory"));
    // The stream is declared as 48 kHz even when the input is not, since the resampler converts it
    // first. The subset restriction is off because with it libFLAC would refuse depths such as 17
    // that the check above accepts.
    bool ok = FLAC__stream_encoder_set_channels(enc, stream_channels) &&
              FLAC__stream_encoder_set_bits_per_sample(enc, bits) &&
              FLAC__stream_encoder_set_sample_rate(enc, 48000) &&
              FLAC__stream_encoder_set_streamable_subset(enc, false);
    if (!ok) {
        FLAC__stream_encoder_delete(enc);
        return std::unexpected(flac_error("stream info", "the encoder refused the stream layout"));
    }
    if (!FLAC__stream_encoder_set_blocksize(enc, kBlock)) {
        FLAC__stream_encoder_delete(enc);
        return std::unexpected(flac_error("block sizes", "the encoder refused 4096-frame blocks"));
    }
    // These must be reset before the init call below, because libFLAC already calls write_cb and
    // tell_cb while it starts up, and the metadata it sends then is what emit_header later
    // searches.
    s.meta.clear();
    s.header_written = false;
    s.virtual_pos = 0;
    s.io_error.reset();
    auto status = FLAC__stream_encoder_init_stream(enc, &State::write_cb, &State::seek_cb, &State::tell_cb,
                                                   nullptr, &s);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        std::string why = s.io_error ? s.io_error->text() : FLAC__StreamEncoderInitStatusString[status];
        FLAC__stream_encoder_delete(enc);
        return std::unexpected(flac_error("stream info", why));
    }
    s.pending.clear();
    s.pending.reserve(std::size_t(8192) * stream_channels);
    s.resampler.reset();
    if (sample_rate != 48000) {
        // Created with the declared channel count, not the stream's, because it is fed the
        // caller's samples as they come; append drops the extra channels afterwards.
        auto r = TrackResampler::create(sample_rate, 48000, channels);
        if (!r) {
            FLAC__stream_encoder_delete(enc);
            return std::unexpected(r.error());
        }
        s.resampler.emplace(std::move(*r));
    }
    s.encoder = enc;
    s.formatted = true;
    s.sample_rate = sample_rate;
    s.channels = channels;
    s.stream_channels = stream_channels;
    return {};
}

// Samples are interleaved in the declared layout and at the declared rate. The format check runs
// before anything is buffered, so refused input leaves the track as it was. After finish, samples
// are ignored without an error.
VaultResult<void> FlacTrackWriter::write(std::span<const float> samples) {
    auto& s = *s_;
    if (s.finished) return {};
    if (auto c = check_track_write(s.path, s.formatted, s.channels, samples.size()); !c) return c;
    if (s.resampler) {
        s.resampled.clear();
        if (auto r = s.resampler->feed(samples, s.resampled); !r) return r;
        s.append(s.resampled);
    } else {
        s.append(samples);
    }
    // libFLAC encodes a block only once the sample after it has arrived, so
    // holding back the part block would keep a whole finished block off the
    // disk; handing everything on keeps the file at most one block behind.
    return s.encode_pending();
}

// Returns the track's length in milliseconds. finished is set before the work starts, so the
// destructor does not try again after a failure, and a repeated call just returns the duration.
// Without a successful set_format there is no encoder and the result is 0.
VaultResult<std::uint32_t> FlacTrackWriter::finish() {
    auto& s = *s_;
    if (s.finished) return s.duration();
    s.finished = true;
    if (!s.encoder) return 0u;
    auto result = [&]() -> VaultResult<void> {
        // The resampler may still hold the tail of the input, which has to reach the encoder
        // before it is closed or the track would end early.
        if (s.resampler && s.resampler->has_pending()) {
            s.resampled.clear();
            if (auto r = s.resampler->flush(s.resampled); !r) return r;
            s.append(s.resampled);
        }
        if (auto r = s.encode_pending(); !r) return r;
        // Writes the last frame, then rewrites STREAMINFO (frame sizes,
        // total samples, MD5) in place through the seek callback.
        if (!FLAC__stream_encoder_finish(s.encoder))
            return std::unexpected(s.encoder_failure("serialize frame"));
        if (!s.emit_header()) return std::unexpected(*s.io_error);
        // The header rewrite is not flushed by write_cb, so it is pushed out here, where a failure
        // can still be reported.
        if (std::fflush(s.file) != 0)
            return std::unexpected(
                CoreError::vault("flush " + s.path.string() + ": " + std::strerror(errno)));
        return {};
    }();
    // The steps above run in a lambda so that the encoder is released here on success and failure
    // alike, before the result is passed on.
    FLAC__stream_encoder_delete(s.encoder);
    s.encoder = nullptr;
    KELO_TRY(result);
    return s.duration();
}

namespace {

// A FLAC stream decoded frame by frame from a file, at the stream's rate.
class FlacDecoder final : public TrackDecoder {
public:
    // Also cleans up after a failed open, where either handle may still be null.
    ~FlacDecoder() override {
        if (dec_) FLAC__stream_decoder_delete(dec_);
        if (file_) std::fclose(file_);
    }

    // Checks the marker, measures the file, then lets libFLAC read the metadata. The object is on
    // the heap from the start, so the pointer given to the callbacks stays good when ownership
    // passes to the caller, and an early return closes whatever was opened.
    static VaultResult<std::unique_ptr<TrackDecoder>> open(const fs::path& path) {
        auto open_error = [&](const std::string& why) {
            return std::unexpected(CoreError::vault("open " + path.string() + ": " + why));
        };
        auto d = std::unique_ptr<FlacDecoder>(new FlacDecoder());
        d->file_ = std::fopen(path.c_str(), "rb");
        if (!d->file_) return open_error(std::strerror(errno));
        std::FILE* f = d->file_;
        std::setvbuf(f, nullptr, _IOFBF, 8192);
        char magic[4] = {};
        if (std::fread(magic, 1, 4, f) != 4 || std::memcmp(magic, "fLaC", 4) != 0)
            return open_error("the file does not begin with the fLaC marker");
        // The size answers length_cb and lets step notice a cut-off last frame. It stays 0 if the
        // seek fails.
        if (::fseeko(f, 0, SEEK_END) == 0)
            d->file_size_ = static_cast<std::uint64_t>(std::max<off_t>(0, ::ftello(f)));
        // Back to the start, because libFLAC reads the marker itself.
        if (::fseeko(f, 0, SEEK_SET) != 0) return open_error(std::strerror(errno));

        d->dec_ = FLAC__stream_decoder_new();
        if (!d->dec_) return open_error("out of memory");
        if (FLAC__stream_decoder_init_stream(d->dec_, &read_cb, &seek_cb, &tell_cb, &length_cb, &eof_cb,
                                             &write_cb, &metadata_cb, &error_cb,
                                             d.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return open_error("the decoder could not start");
        if (!FLAC__stream_decoder_process_until_end_of_metadata(d->dec_) || !d->have_info_ ||
            d->decode_error_)
            return open_error(d->decode_error_ ? *d->decode_error_
                              : d->have_info_  ? FLAC__stream_decoder_get_resolved_state_string(d->dec_)
                                               : "the header holds no STREAMINFO block");
        if (d->channels_ != 1 && d->channels_ != 2)
            return std::unexpected(CoreError::vault(fmt::format(
                "the track declares {} channel(s); kelo reads mono and stereo tracks only", d->channels_)));
        return std::unique_ptr<TrackDecoder>(std::move(d));
    }

    std::uint16_t channels() const override { return static_cast<std::uint16_t>(channels_); }
    std::uint32_t rate() const override { return sample_rate_; }

    // Appends the samples at hand to out without clearing it, decoding until something is held or
    // the stream has ended. Samples decoded before an error are still delivered; false means that
    // nothing is left.
    bool next(std::vector<float>& out) override {
        while (held_.empty() && !ended_) step();
        if (held_.empty()) return false;
        out.insert(out.end(), held_.begin(), held_.end());
        held_.clear();
        return true;
    }

    bool seek(std::uint64_t frame) override {
        // Cleared before the seek and not after it, because libFLAC delivers the samples from the
        // target onward through write_cb during the seek itself.
        held_.clear();
        // A total of 0 means unknown, so for such a track the decoder has to look for the position
        // itself.
        if (total_ > 0 && frame >= total_) {
            ended_ = true;  // nothing lies there
            return true;
        }
        // An error left from earlier decoding would make write_cb abort the seek's own output.
        decode_error_.reset();
        if (!FLAC__stream_decoder_seek_absolute(dec_, frame)) return false;
        // Errors noted while libFLAC searched for the target would otherwise make the next step
        // end the stream.
        decode_error_.reset();
        return true;
    }

    std::optional<std::uint64_t> frame_count() override {
        if (total_ == 0) return std::nullopt;  // an unfinished track's header does not know
        return total_;
    }

private:
    FlacDecoder() = default;

    // Decodes one unit and decides whether the stream is over. Damage or truncation is logged and
    // treated as the end, so an interrupted recording plays as far as it goes.
    void step() {
        bool ok = FLAC__stream_decoder_process_single(dec_);
        auto state = FLAC__stream_decoder_get_state(dec_);
        // Tested first, because libFLAC can report lost sync through error_cb and still return
        // success.
        if (decode_error_) {
            log::warn(kTarget, "flac stream ends early (interrupted recording?): {}", *decode_error_);
            ended_ = true;
        } else if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
            FLAC__uint64 pos = 0;
            // Bytes after the last whole frame are a frame cut off mid-way.
            if (FLAC__stream_decoder_get_decode_position(dec_, &pos) && pos < file_size_)
                log::warn(kTarget, "flac stream ends early (interrupted recording?): {}",
                          "the last frame is cut off");
            ended_ = true;
        } else if (!ok) {
            log::warn(kTarget, "flac stream ends early (interrupted recording?): {}",
                      FLAC__stream_decoder_get_resolved_state_string(dec_));
            ended_ = true;
        }
    }

    static FlacDecoder& self(void* data) { return *static_cast<FlacDecoder*>(data); }

    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 size_t* bytes, void* data) {
        auto& d = self(data);
        // A request for zero bytes cannot make progress, so it aborts. Below, a short read counts
        // as success, and only an empty one is sorted into error or end of file.
        if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        *bytes = std::fread(buffer, 1, *bytes, d.file_);
        if (*bytes == 0)
            return std::ferror(d.file_) ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                                        : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    static FLAC__StreamDecoderSeekStatus seek_cb(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                 void* data) {
        if (::fseeko(self(data).file_, static_cast<off_t>(offset), SEEK_SET) != 0)
            return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                 void* data) {
        off_t pos = ::ftello(self(data).file_);
        if (pos < 0) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
        *offset = static_cast<FLAC__uint64>(pos);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus length_cb(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                     void* data) {
        *length = self(data).file_size_;
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool eof_cb(const FLAC__StreamDecoder*, void* data) {
        return std::feof(self(data).file_) != 0;
    }
    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
        auto& d = self(data);
        if (d.decode_error_) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        // held_ is interleaved by the stream's channel count, so a frame with another count would
        // shift the channels or read past the planes in buffer.
        if (frame->header.channels != d.channels_) {
            d.decode_error_ = "a frame's channel count differs from the stream's";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        const unsigned n = frame->header.blocksize;
        // For 24 bits this is 1/8388607, the inverse of quantise. The clamp matters for the extra
        // negative value: at 16 bits, -32768/32767 lies just below -1.
        const float scale = 1.0f / float((std::int64_t{1} << (d.bits_ - 1)) - 1);
        for (unsigned i = 0; i < n; ++i)
            for (unsigned c = 0; c < d.channels_; ++c)
                d.held_.push_back(std::clamp(float(buffer[c][i]) * scale, -1.0f, 1.0f));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
        auto& d = self(data);
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        // open relies on this flag to tell a file without STREAMINFO from one whose fields are
        // merely zero.
        d.have_info_ = true;
        d.sample_rate_ = m->data.stream_info.sample_rate;
        d.channels_ = m->data.stream_info.channels;
        d.bits_ = m->data.stream_info.bits_per_sample;
        d.total_ = m->data.stream_info.total_samples;
    }
    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
        auto& d = self(data);
        // The first error is kept, as the ones after it are often its consequences.
        if (!d.decode_error_) d.decode_error_ = FLAC__StreamDecoderErrorStatusString[status];
    }

    std::FILE* file_ = nullptr;
    FLAC__StreamDecoder* dec_ = nullptr;
    std::uint64_t file_size_ = 0;
    std::uint32_t sample_rate_ = 0;
    unsigned channels_ = 0;
    unsigned bits_ = 0;
    std::uint64_t total_ = 0;
    bool have_info_ = false;
    bool ended_ = false;
    std::optional<std::string> decode_error_;
    std::vector<float> held_;  // decoded, not yet taken
};

}  // namespace

// Gives callers the decoder through the TrackDecoder interface, since the class itself is local to
// this file.
VaultResult<std::unique_ptr<TrackDecoder>> open_flac_decoder(const fs::path& path) {
    return FlacDecoder::open(path);
}

}  // namespace kelo::vault
