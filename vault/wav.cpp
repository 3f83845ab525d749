// Dictation WAV files: 16 kHz mono 16-bit PCM with the canonical 44-byte
// header, and the reader that turns such a file (or any 8/16-bit PCM WAV)
// back into mono floats.
#include "vault/wav.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::int16_t quantise(float v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    return static_cast<std::int16_t>(v * 32767.0f);  // truncates towards zero
}

// Creates the file with fopen's `mode` ("wb" replaces, "wbx" only creates)
// and writes the whole WAV file; `created` tells whether the file was made.
VaultResult<void> write_wav(const fs::path& path, const std::vector<float>& samples, const char* mode,
                            bool& created) {
    created = false;
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return std::unexpected(
                CoreError::vault("create " + path.parent_path().string() + ": " + ec.message()));
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), mode));
    if (!file)
        return std::unexpected(CoreError::vault("create " + path.string() + ": " + std::strerror(errno)));
    created = true;
    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);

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

    for (float v : samples) {
        unsigned char b[2];
        put_u16(b, static_cast<std::uint16_t>(quantise(v)));
        if (std::fwrite(b, 1, 2, file.get()) != 2)
            return std::unexpected(CoreError::vault(std::string("write sample: ") + std::strerror(errno)));
    }

    auto finalize_error = [&] {
        return std::unexpected(CoreError::vault("finalize " + path.string() + ": " + std::strerror(errno)));
    };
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
    if (std::fclose(file.release()) != 0) return finalize_error();
    return {};
}

}  // namespace

VaultResult<void> write_dictation_wav(const fs::path& path, const std::vector<float>& samples) {
    bool created = false;
    return write_wav(path, samples, "wb", created);
}

VaultResult<void> write_new_dictation_wav(const fs::path& path, const std::vector<float>& samples) {
    bool created = false;
    auto r = write_wav(path, samples, "wbx", created);
    if (!r && created) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    return r;
}

VaultResult<std::vector<float>> decode_wav(const std::vector<std::uint8_t>& bytes) {
    auto header_error = [](const char* what) {
        return std::unexpected(CoreError::vault(std::string("read WAV header: ") + what));
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0)
        return header_error("no RIFF tag found");
    if (std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return header_error("no WAVE tag found");

    std::uint16_t format = 0, channels = 0, bits = 0;
    bool have_fmt = false;
    std::size_t pos = 12;
    std::size_t data_start = 0, data_len = 0;
    bool have_data = false;
    while (pos + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + pos;
        std::uint32_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || pos + 8 + 16 > bytes.size()) return header_error("invalid fmt chunk size");
            format = get_u16(chunk + 8);
            channels = get_u16(chunk + 10);
            bits = get_u16(chunk + 22);
            if (format == 0xFFFE && size >= 40 && pos + 8 + 26 <= bytes.size())
                format = get_u16(chunk + 8 + 24);  // the sub-format's first two bytes
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) return header_error("missing fmt chunk");
            data_start = pos + 8;
            data_len = size;
            have_data = true;
            break;
        }
        pos += 8 + std::size_t(size) + (size & 1);
    }
    if (!have_fmt) return header_error("missing fmt chunk");
    if (!have_data) return header_error("missing data chunk");
    if (format != 1) return header_error("unsupported sample format");
    if (channels == 0) return header_error("no channels");
    if (bits == 0 || bits % 8 != 0) return header_error("invalid bits per sample");
    if (bits > 16)
        return std::unexpected(CoreError::vault("decode WAV samples: samples are " + std::to_string(bits) +
                                                " bits wide, more than 16"));
    std::size_t width = bits / 8;
    if (data_len % width != 0 || data_start + data_len > bytes.size())
        return std::unexpected(CoreError::vault("decode WAV samples: the data chunk ends early"));

    std::size_t count = data_len / width;
    std::vector<float> out;
    out.reserve(count / channels + 1);
    constexpr float kScale = 1.0f / 32767.0f;
    const std::uint8_t* p = bytes.data() + data_start;
    for (std::size_t i = 0; i < count; i += channels) {
        std::size_t n = std::min<std::size_t>(channels, count - i);
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint8_t* s = p + (i + c) * width;
            int v = width == 2 ? static_cast<std::int16_t>(get_u16(s)) : (int(s[0]) - 128) << 8;
            sum += static_cast<float>(v);
        }
        out.push_back(sum / static_cast<float>(n) * kScale);
    }
    return out;
}

}  // namespace kelo::vault
