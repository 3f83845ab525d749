// Dictation WAV files: 16 kHz mono 16-bit PCM with the canonical 44-byte
// header, and the reader that turns such a file (or any 8/16-bit PCM WAV)
// back into mono floats.
#include "vault/wav.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/track_decoder.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

// Turns float samples into 16-bit PCM WAV files and reads 8- or 16-bit PCM WAV files back as
// floats. Dictation goes out in one call with a fixed header, while WavWriter takes samples in
// pieces: create, then write as often as needed, then finish, which puts the sizes into the
// header. Both writers share quantise and the little-endian put helpers. Reading begins with
// parse_wav_header, whose WavLayout tells decode_wav, for bytes held in memory, and WavDecoder,
// for a file read in blocks, where the samples lie.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Stores the low byte first, as WAV fields need, whatever the byte order of the machine: 16000 is
// 0x3E80 and becomes 80 3E 00 00.
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
// The bytes are widened to unsigned 32 bits before the shifts; as a plain int, a top byte of 0x80
// or more shifted by 24 would land in the sign bit.
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint64_t get_u64(const std::uint8_t* p) {
    return std::uint64_t(get_u32(p)) | std::uint64_t(get_u32(p + 4)) << 32;
}
void put_u64(unsigned char* p, std::uint64_t v) {
    put_u32(p, static_cast<std::uint32_t>(v));
    put_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The inverse of quantise's factor, so a stored 32767 reads back as about 1.0. A stored -32768,
// which quantise never produces, comes out slightly below -1.
constexpr float kPcmScale = 1.0f / 32767.0f;

// One integer sample of `width` bytes (8-bit unsigned or 16-bit signed).
float pcm_value(const std::uint8_t* s, std::size_t width) {
    // An 8-bit sample is centred on 128 and moved up to the 16-bit range, so that one scale serves
    // both widths: 192 gives (192 - 128) << 8 = 16384. The result is still unscaled; callers
    // multiply by kPcmScale.
    return static_cast<float>(width == 2 ? static_cast<std::int16_t>(get_u16(s)) : (int(s[0]) - 128) << 8);
}

std::int16_t quantise(float v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    return static_cast<std::int16_t>(v * 32767.0f);  // truncates towards zero
}

// Creates the file with fopen's `mode` ("wb" replaces, "wbx" only creates)
// and writes the whole WAV file; `created` tells whether the file was made.
// The file's folder is made when missing; its ancestors too when
// `ancestors`, else they must exist.
VaultResult<void> write_wav(const fs::path& path, const std::vector<float>& samples, const char* mode,
                            bool ancestors, bool& created) {
    created = false;
    if (path.has_parent_path()) {
        std::error_code ec;
        if (ancestors)
            fs::create_directories(path.parent_path(), ec);
        else
            fs::create_directory(path.parent_path(), ec);
        // A folder that already exists leaves `ec` clear, so the same call serves the first file
        // in a folder and later ones.
        if (ec)
            return std::unexpected(
                CoreError::vault("create " + path.parent_path().string() + ": " + ec.message()));
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), mode));
    if (!file)
        return std::unexpected(CoreError::vault("create " + path.string() + ": " + std::strerror(errno)));
    // Set as soon as the file is open, before the first write, so that a later failure still tells
    // the caller there is a partial file.
    created = true;
    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);

    // The size fields at offsets 4 and 40 stay zero here and are filled in once the samples are
    // out. The byte rate follows from the format: 16000 frames a second times 2 bytes a frame is
    // 32000.
    unsigned char header[44] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    put_u32(header + 16, 16);
    put_u16(header + 20, 1);
    put_u16(header + 22, 1);
    put_u32(header + 24, 16000);
    put_u32(header + 28, 32000);
    put_u16(header + 32, 2);
    put_u16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    if (std::fwrite(header, 1, sizeof header, file.get()) != sizeof header)
        return std::unexpected(CoreError::vault("create " + path.string() + ": " + std::strerror(errno)));

    // The samples go out a block at a time: one call per sample made a
    // five-second take cost milliseconds, and the engine waits for this file.
    constexpr std::size_t kBlock = 4096;
    unsigned char block[2 * kBlock];
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
        // The last block may be short: 10000 samples go out as 4096, 4096 and 1808.
        const std::size_t n = std::min(kBlock, samples.size() - at);
        for (std::size_t i = 0; i < n; ++i)
            put_u16(block + 2 * i, static_cast<std::uint16_t>(quantise(samples[at + i])));
        if (std::fwrite(block, 1, 2 * n, file.get()) != 2 * n)
            return std::unexpected(CoreError::vault(std::string("write sample: ") + std::strerror(errno)));
    }

    auto finalize_error = [&] {
        return std::unexpected(CoreError::vault("finalize " + path.string() + ": " + std::strerror(errno)));
    };
    // Both sizes must fit 32 bits. The RIFF size counts what follows its own field, 44 - 8 = 36
    // header bytes plus the data, so 16000 samples give 32000 for the data and 32036 for RIFF.
    // errno is set by hand because no library call failed and finalize_error builds its text from
    // it.
    std::uint64_t data_len = std::uint64_t(samples.size()) * 2;
    if (data_len > 0xFFFFFFFFull - 36) {
        errno = EFBIG;
        return finalize_error();
    }
    unsigned char len[4];
    put_u32(len, static_cast<std::uint32_t>(36 + data_len));
    if (std::fseek(file.get(), 4, SEEK_SET) != 0 || std::fwrite(len, 1, 4, file.get()) != 4)
        return finalize_error();
    put_u32(len, static_cast<std::uint32_t>(data_len));
    if (std::fseek(file.get(), 40, SEEK_SET) != 0 || std::fwrite(len, 1, 4, file.get()) != 4)
        return finalize_error();
    if (std::fflush(file.get()) != 0) return finalize_error();
    // release() gives up the handle before the close, so the deleter does not close it a second
    // time. The result is checked because closing can still report a failed write.
    if (std::fclose(file.release()) != 0) return finalize_error();
    return {};
}

}  // namespace

VaultResult<void> write_dictation_wav(const fs::path& path, const std::vector<float>& samples) {
    bool created = false;
    return write_wav(path, samples, "wb", true, created);
}

VaultResult<void> write_new_dictation_wav(const fs::path& path, const std::vector<float>& samples) {
    bool created = false;
    // A library folder that is gone (renamed, its drive unplugged) is not
    // made anew around the file: only the item folder inside it may be.
    auto r = write_wav(path, samples, "wbx", false, created);
    // When "wbx" finds a file at the path, fopen fails and `created` stays false, so the other
    // item's audio is not removed. write_wav has closed its handle by now. A failed removal is
    // ignored: the caller gets the write's own error.
    if (!r && created) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    return r;
}

// Walks the chunks from offset 12 up to the data chunk. The start of a file is enough, as long as
// it reaches the data chunk's header, and fmt has to come before data.
VaultResult<WavLayout> parse_wav_header(std::span<const std::uint8_t> bytes) {
    auto header_error = [](const char* what) {
        return std::unexpected(CoreError::vault(std::string("read WAV header: ") + what));
    };
    const bool rf64 = bytes.size() >= 4 && std::memcmp(bytes.data(), "RF64", 4) == 0;
    if (bytes.size() < 12 || (!rf64 && std::memcmp(bytes.data(), "RIFF", 4) != 0))
        return header_error("no RIFF tag found");
    if (std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return header_error("no WAVE tag found");

    WavLayout layout;
    bool have_fmt = false;
    bool have_data = false;
    std::optional<std::uint64_t> ds64_data;
    std::uint64_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + pos;
        std::uint32_t size = get_u32(chunk + 4);
        if (rf64 && std::memcmp(chunk, "ds64", 4) == 0) {
            // The data size is the second 64-bit value of the block, at chunk + 16, so 16 bytes of
            // the body must be present to read it. A block that is too short is passed over, and
            // data_len then keeps its 32-bit value.
            if (size >= 24 && pos + 8 + 16 <= bytes.size()) ds64_data = get_u64(chunk + 16);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || pos + 8 + 16 > bytes.size()) return header_error("invalid fmt chunk size");
            layout.format = get_u16(chunk + 8);
            layout.channels = get_u16(chunk + 10);
            layout.sample_rate = get_u32(chunk + 12);
            layout.bits = get_u16(chunk + 22);
            // The sub-format starts 24 bytes into the chunk body, hence the 26 bytes needed. If
            // they are not there, the format stays 0xFFFE and both readers refuse it, since they
            // accept just 1.
            if (layout.format == 0xFFFE && size >= 40 && pos + 8 + 26 <= bytes.size())
                layout.format = get_u16(chunk + 8 + 24);  // the sub-format's first two bytes
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) return header_error("missing fmt chunk");
            layout.data_start = pos + 8;
            layout.data_len = size;
            // RF64 keeps the true size in its ds64 block and -1 here.
            if (rf64 && size == 0xFFFFFFFFu && ds64_data) layout.data_len = *ds64_data;
            have_data = true;
            // The walk ends at the first data chunk, so the samples themselves need not lie within
            // `bytes`.
            break;
        }
        // Chunk bodies are padded to an even length that the size does not count: a 5-byte body
        // moves on by 8 + 5 + 1 = 14. The 64-bit sum keeps a size near 4 GiB from wrapping.
        pos += 8 + std::uint64_t(size) + (size & 1);
    }
    if (!have_fmt) return header_error("missing fmt chunk");
    if (!have_data) return header_error("missing data chunk");
    return layout;
}

VaultResult<std::vector<float>> decode_wav(const std::vector<std::uint8_t>& bytes) {
    auto header_error = [](const char* what) {
        return std::unexpected(CoreError::vault(std::string("read WAV header: ") + what));
    };
    KELO_TRY_ASSIGN(const WavLayout layout, parse_wav_header(bytes));
    // These checks leave a width of 1 or 2 bytes and at least one channel, which the divisions and
    // pcm_value below rely on.
    if (layout.format != 1) return header_error("unsupported sample format");
    if (layout.channels == 0) return header_error("no channels");
    if (layout.bits == 0 || layout.bits % 8 != 0) return header_error("invalid bits per sample");
    if (layout.bits > 16)
        return std::unexpected(CoreError::vault("decode WAV samples: samples are " +
                                                std::to_string(layout.bits) + " bits wide, more than 16"));
    const std::size_t width = layout.bits / 8;
    const std::size_t channels = layout.channels;
    if (layout.data_len % width != 0 || layout.data_start + layout.data_len > bytes.size())
        return std::unexpected(CoreError::vault("decode WAV samples: the data chunk ends early"));

    std::size_t count = layout.data_len / width;
    std::vector<float> out;
    out.reserve(count / channels + 1);
    const std::uint8_t* p = bytes.data() + layout.data_start;
    for (std::size_t i = 0; i < count; i += channels) {
        // A last frame with some channels missing is averaged over the samples it does have. For
        // 16-bit stereo, 1000 and 3000 add up to 4000, halve to 2000 and scale to about 0.061.
        std::size_t n = std::min<std::size_t>(channels, count - i);
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c) sum += pcm_value(p + (i + c) * width, width);
        out.push_back(sum / static_cast<float>(n) * kPcmScale);
    }
    return out;
}

// --- the streaming writer -------------------------------------------------------

namespace {

// finish relies on this layout: the first 48 bytes hold the RIFF header and the reserved block,
// fmt follows at 48, and the data size sits at 76.
constexpr std::size_t kWriterHeader = 80;  // RIFF 12, JUNK/ds64 8+28, fmt 8+16, data 8

// Reads errno when called, so it must run before another library call can change it.
CoreError errno_error(const std::string& what) {
    return CoreError::vault(what + ": " + std::strerror(errno));
}

}  // namespace

WavWriter::WavWriter(std::FILE* file, std::uint16_t channels, std::uint64_t riff_limit)
    : file_(file), channels_(channels), riff_limit_(riff_limit) {}

// Taking the handle leaves the source with a null file_, so its destructor closes nothing and its
// write and finish fail with EBADF.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      channels_(other.channels_),
      riff_limit_(other.riff_limit_),
      data_bytes_(other.data_bytes_),
      buffer_(std::move(other.buffer_)) {}

// Closes without writing the sizes: a writer dropped before finish leaves a header whose size
// fields are still zero.
WavWriter::~WavWriter() {
    if (file_) std::fclose(file_);
}

VaultResult<WavWriter> WavWriter::create(const fs::path& path, std::uint32_t sample_rate,
                                         std::uint16_t channels, std::uint64_t riff_limit) {
    // Zero channels would make finish divide by zero when it counts frames. The check runs before
    // fopen, so no file is created or truncated.
    if (channels == 0) {
        errno = EINVAL;
        return std::unexpected(errno_error("write " + path.string()));
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::unexpected(errno_error("write " + path.string()));
    // The writer owns the handle from here on, so the early return below closes it too.
    WavWriter writer(f, channels, riff_limit);
    std::setvbuf(f, nullptr, _IOFBF, 65536);
    unsigned char h[kWriterHeader] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    // Room for the ds64 block an RF64 file needs, skipped by RIFF readers.
    std::memcpy(h + 12, "JUNK", 4);
    // 28 bytes is the body finish needs for ds64: three 64-bit values and four zero bytes.
    put_u32(h + 16, 28);
    std::memcpy(h + 48, "fmt ", 4);
    put_u32(h + 52, 16);
    put_u16(h + 56, 1);
    put_u16(h + 58, channels);
    put_u32(h + 60, sample_rate);
    put_u32(h + 64, sample_rate * channels * 2u);
    put_u16(h + 68, static_cast<std::uint16_t>(channels * 2u));
    put_u16(h + 70, 16);
    std::memcpy(h + 72, "data", 4);
    if (std::fwrite(h, 1, sizeof h, f) != sizeof h)
        return std::unexpected(errno_error("write " + path.string()));
    return writer;
}

// A call may end in the middle of a frame, as nothing here counts frames. buffer_ is a member so
// that its memory is reused between calls. data_bytes_ grows after a complete write, and finish
// derives its sizes from it.
VaultResult<void> WavWriter::write(std::span<const float> samples) {
    buffer_.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        put_u16(buffer_.data() + 2 * i, static_cast<std::uint16_t>(quantise(samples[i])));
    if (!file_) {
        errno = EBADF;
        return std::unexpected(errno_error("write wav samples"));
    }
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
        return std::unexpected(errno_error("write wav samples"));
    data_bytes_ += buffer_.size();
    return {};
}

VaultResult<void> WavWriter::finish() {
    if (!file_) {
        errno = EBADF;
        return std::unexpected(errno_error("finalize wav"));
    }
    // Taking the handle out first makes finish a one-time step: the file is closed whether or not
    // the rest succeeds, and later calls of write or finish fail with EBADF.
    std::unique_ptr<std::FILE, FileCloser> file(std::exchange(file_, nullptr));
    // The RIFF size leaves out its first 8 bytes, so it is 72 plus the data. With a limit of 100,
    // 28 bytes of data give 100 and stay RIFF, while 30 give 102 and become RF64. Samples take 2
    // bytes, so the data never needs a pad byte.
    const std::uint64_t riff_size = kWriterHeader - 8 + data_bytes_;
    const bool rf64 = riff_size > riff_limit_;
    unsigned char head[48];
    std::memcpy(head, rf64 ? "RF64" : "RIFF", 4);
    put_u32(head + 4, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff_size));
    std::memcpy(head + 8, "WAVE", 4);
    std::memcpy(head + 12, rf64 ? "ds64" : "JUNK", 4);
    put_u32(head + 16, 28);
    std::memset(head + 20, 0, 28);
    if (rf64) {
        put_u64(head + 20, riff_size);
        put_u64(head + 28, data_bytes_);
        put_u64(head + 36, data_bytes_ / (2u * channels_));  // sample frames
    }
    unsigned char data_size[4];
    put_u32(data_size, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data_bytes_));
    // Replaces the first 48 bytes and the data size at 76, leaving the fmt chunk between them as
    // create wrote it. The chain stops at the first failing call, so errno still belongs to that
    // call.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(head, 1, sizeof head, file.get()) != sizeof head ||
        std::fseek(file.get(), 76, SEEK_SET) != 0 || std::fwrite(data_size, 1, 4, file.get()) != 4 ||
        std::fflush(file.get()) != 0)
        return std::unexpected(errno_error("finalize wav"));
    if (std::fclose(file.release()) != 0) return std::unexpected(errno_error("finalize wav"));
    return {};
}

// --- the streaming reader ---------------------------------------------------------

namespace {

// 8- or 16-bit PCM read from the file a few thousand frames at a time.
class WavDecoder final : public TrackDecoder {
public:
    ~WavDecoder() override {
        if (file_) std::fclose(file_);
    }

    // Reads the header, refuses what next cannot decode, works out the frame count and leaves the
    // file at the first frame. An early return destroys `d`, which closes the file.
    static VaultResult<std::unique_ptr<TrackDecoder>> open(const fs::path& path) {
        auto d = std::unique_ptr<WavDecoder>(new WavDecoder());
        d->file_ = std::fopen(path.c_str(), "rb");
        if (!d->file_)
            return std::unexpected(CoreError::vault("open " + path.string() + ": " + std::strerror(errno)));
        // The data chunk's header has to lie within these 64 KiB. A shorter file just gives a
        // shorter `head`.
        std::vector<std::uint8_t> head(65536);
        head.resize(std::fread(head.data(), 1, head.size(), d->file_));
        KELO_TRY_ASSIGN(const WavLayout layout, parse_wav_header(head));
        auto header_error = [](const char* what) {
            return std::unexpected(CoreError::vault(std::string("read WAV header: ") + what));
        };
        if (layout.format != 1) return header_error("unsupported sample format");
        if (layout.channels == 0) return header_error("no channels");
        if (layout.bits == 0 || layout.bits % 8 != 0) return header_error("invalid bits per sample");
        if (layout.bits > 16)
            return std::unexpected(CoreError::vault("decode WAV samples: samples are " +
                                                    std::to_string(layout.bits) +
                                                    " bits wide, more than 16"));
        if (layout.channels > 2)
            return std::unexpected(CoreError::vault(
                fmt::format("the track declares {} channel(s); kelo reads mono and stereo tracks only",
                            layout.channels)));
        if (layout.sample_rate == 0) return header_error("a sample rate of 0 Hz");
        d->layout_ = layout;
        d->width_ = layout.bits / 8;
        d->frame_bytes_ = d->width_ * layout.channels;
        // A header may promise more than the file holds: count what is there.
        std::uint64_t available = 0;
        if (::fseeko(d->file_, 0, SEEK_END) == 0) {
            // ftello gives -1 on failure; the max turns that into 0 instead of a huge unsigned
            // size.
            const auto size = static_cast<std::uint64_t>(std::max<off_t>(0, ::ftello(d->file_)));
            available = size > layout.data_start ? size - layout.data_start : 0;
        }
        // The division drops a trailing partial frame: 1003 bytes of 16-bit stereo make 250
        // frames.
        d->frames_ = std::min(layout.data_len, available) / d->frame_bytes_;
        // Measuring the size left the file at its end, so it must be moved back before next can
        // read.
        if (!d->position(0))
            return std::unexpected(CoreError::vault("open " + path.string() + ": " + std::strerror(errno)));
        return std::unique_ptr<TrackDecoder>(std::move(d));
    }

    std::uint16_t channels() const override { return layout_.channels; }
    std::uint32_t rate() const override { return layout_.sample_rate; }

    // Appends up to 4096 interleaved frames to `out` without clearing it, so 10000 frames arrive
    // as 4096, 4096 and 1808. Returns false once no frame is left.
    bool next(std::vector<float>& out) override {
        if (next_frame_ >= frames_) return false;
        const std::uint64_t want = std::min<std::uint64_t>(4096, frames_ - next_frame_);
        bytes_.resize(want * frame_bytes_);
        const std::size_t got = std::fread(bytes_.data(), 1, bytes_.size(), file_) / frame_bytes_;
        if (got < want) {
            log::warn("kelo_vault::wav", "wav data ends early: {} of {} frames are there", next_frame_ + got,
                      frames_);
            // Lowering the count makes later calls, seek and frame_count work with the end that
            // was really found.
            frames_ = next_frame_ + got;
        }
        next_frame_ += got;
        for (std::size_t i = 0; i < got * layout_.channels; ++i)
            out.push_back(pcm_value(bytes_.data() + i * width_, width_) * kPcmScale);
        return got > 0;
    }

    // A frame past the end is clamped to frames_, after which next returns false.
    bool seek(std::uint64_t frame) override { return position(std::min(frame, frames_)); }

    std::optional<std::uint64_t> frame_count() override { return frames_; }

private:
    WavDecoder() = default;
    // next_frame_ changes after the seek has worked, so that it matches the file position. With
    // data_start 44 and 4-byte frames, frame 1000 lies at byte 4044.
    bool position(std::uint64_t frame) {
        if (::fseeko(file_, static_cast<off_t>(layout_.data_start + frame * frame_bytes_), SEEK_SET) != 0)
            return false;
        next_frame_ = frame;
        return true;
    }

    std::FILE* file_ = nullptr;
    WavLayout layout_;
    std::size_t width_ = 2;
    std::size_t frame_bytes_ = 2;
    std::uint64_t frames_ = 0;
    std::uint64_t next_frame_ = 0;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

VaultResult<std::unique_ptr<TrackDecoder>> open_wav_decoder(const fs::path& path) {
    return WavDecoder::open(path);
}

}  // namespace kelo::vault
