// Reader of legacy whisper .bin files. Everything in the file is outside
// input: every count and size is checked before it is used, so a damaged or
// crafted file gives a status and a message, never a crash or a huge
// allocation.
#include "engine/models/whisper/legacy_bin.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/core/api/model.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper_bin {

namespace {

// The file is parsed front to back on one open stream: read_file takes the magic, header, filters
// and token texts, then passes the stream to read_tensors, which notes where each payload lies and
// seeks over it. read_tensor_data works later and separately: it opens the path again and copies
// payloads to the slots the caller built from those notes. The file must therefore stay unchanged
// between the two calls. A value is checked before it sizes a buffer, serves as a divisor or picks
// a type, so the order of the checks matters.
constexpr const char* kTag = "whisper-bin";
// The stored token count may differ from n_vocab, but exceed it by at most this much: with n_vocab
// 51865, up to 51929 tokens are taken.
constexpr int32_t kMaxVocabSlack = 64;
constexpr uint32_t kMaxTokenLength = 1024;
constexpr int32_t kMaxNameLength = 256;

// Lets the many early returns below close the file without a cleanup path of their own.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// With an element size of 1, fread counts bytes, so end of file and a read error both show up as a
// short count and give false.
bool read_exact(std::FILE* f, void* dst, size_t n) {
    return std::fread(dst, 1, n, f) == n;
}

// Builds the value from little-endian bytes whatever the host's byte order: 6c 6d 67 67 becomes
// 0x67676d6c, which is kMagic. On a short read v keeps its old value.
bool read_i32(std::FILE* f, int32_t& v) {
    unsigned char b[4];
    if (!read_exact(f, b, 4)) return false;
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    v = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                             uint32_t{b[3]} << 24);
    return true;
}

// The raw number is later cast to ggml_type, both for the size lookups here and when the loader
// creates tensors, so a number outside this list has to stop at this point.
bool accepted_ttype(int32_t t) {
    switch (t) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_Q8_K:
        case GGML_TYPE_BF16:
            return true;
        default:
            return false;
    }
}

bool known_geometry(const WhisperBinFile& f) {
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    // The && chain runs left to right, so each head count is known to be at least 1 before it
    // divides the width. Only the remainder of ftype by 1000 is tested: 2007 counts as 7.
    return in(f.n_audio_layer, 1, 64) && in(f.n_text_layer, 1, 64) && (f.n_mels == 80 || f.n_mels == 128) &&
           in(f.n_vocab, 51864, 51866) && f.n_audio_state >= 1 && f.n_audio_head >= 1 &&
           f.n_audio_state % f.n_audio_head == 0 && f.n_text_state >= 1 && f.n_text_head >= 1 &&
           f.n_text_state % f.n_text_head == 0 && in(f.n_audio_ctx, 1, 4096) && in(f.n_text_ctx, 1, 4096) &&
           in(f.ftype % 1000, 0, 30);
}

// The widths are the one header field the geometry leaves open, and the
// loader multiplies them (the feed-forward width is four times the state):
// bounded far above any released model (1280), far below overflow.
constexpr int32_t kMaxState = 8192;

bool widths_in_range(const WhisperBinFile& f) {
    // Only the upper limit is tested, since known_geometry has already required at least 1. The
    // two tests are separate because read_file answers them with different statuses.
    return f.n_audio_state <= kMaxState && f.n_text_state <= kMaxState;
}

// Bytes of a tensor's data, or 0 when its rows do not split into whole
// blocks; false when the size does not fit 64 bits (a crafted header).
bool tensor_nbytes(const WhisperBinTensor& t, uint64_t& nbytes) {
    const auto type = static_cast<ggml_type>(t.ttype);
    const uint64_t block = static_cast<uint64_t>(ggml_blck_size(type));
    const uint64_t block_bytes = ggml_type_size(type);
    // Each dimension came from a positive int32, so the product of four stays below 2^124 and
    // cannot wrap in 128 bits. The limit check after the loop then sees the true value.
    unsigned __int128 elements = 1;
    for (int64_t n : t.ne) elements *= static_cast<unsigned __int128>(n);
    if (elements > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
    // ggml sizes rows by whole blocks: a row that is not a multiple of the
    // block cannot be a tensor of this type.
    if (block == 0 || static_cast<uint64_t>(t.ne[0]) % block != 0) {
        // Zero with a true result is a signal, not a size: the caller reports it as a block
        // mismatch instead of an overflow.
        nbytes = 0;
        return true;
    }
    // The division is exact because the row length is a multiple of the block. For Q4_0, with 18
    // bytes per block of 32, a 384 by 1536 tensor gives 589824 / 32 * 18 = 331776 bytes.
    const unsigned __int128 bytes = elements / block * block_bytes;
    if (bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
    nbytes = static_cast<uint64_t>(bytes);
    return true;
}

// Logs one reader message (its first %s is the reader's tag) and gives 4.
#define BIN_FAIL(format, ...) \
    (log_printf(kLogError, format, kTag __VA_OPT__(, ) __VA_ARGS__), TRANSCRIBE_ERR_GGUF_LOAD)

// Tensor records to the end of the file.
transcribe_status read_tensors(std::FILE* f, uint64_t file_size, WhisperBinFile& out) {
    // The format stores no tensor count, so the only proper end is end of file exactly between two
    // records.
    for (;;) {
        unsigned char first[4];
        // Read raw and not through read_i32, because the count matters: 0 bytes at end of file
        // ends the list, while 1 to 3 bytes, or a read error, mean a broken record.
        const size_t got = std::fread(first, 1, 4, f);
        if (got == 0 && std::feof(f)) break;
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        if (got != 4 || !read_i32(f, name_len) || !read_i32(f, ttype)) {
            return BIN_FAIL("%s: truncated tensor header (after %zu tensors)", out.tensors.size());
        }
        n_dims = static_cast<int32_t>(uint32_t{first[0]} | uint32_t{first[1]} << 8 |
                                      uint32_t{first[2]} << 16 | uint32_t{first[3]} << 24);
        // t.ne has four entries, so this limit also keeps the dimension loop inside the array.
        if (n_dims < 1 || n_dims > 4) return BIN_FAIL("%s: tensor n_dims=%d out of range", n_dims);
        if (name_len < 1 || name_len > kMaxNameLength)
            return BIN_FAIL("%s: tensor name_len=%d out of range", name_len);
        if (!accepted_ttype(ttype)) return BIN_FAIL("%s: unknown ttype %d", ttype);

        WhisperBinTensor t;
        t.ttype = ttype;
        t.n_dims = n_dims;
        for (int32_t i = 0; i < n_dims; ++i) {
            int32_t ne = 0;
            if (!read_i32(f, ne)) return BIN_FAIL("%s: truncated tensor dims");
            // Positive dimensions keep the unsigned casts in tensor_nbytes correct and the element
            // count above zero, so a size of 0 can only mean a block mismatch. Entries past n_dims
            // stay 1 and do not alter the product.
            if (ne < 1) return BIN_FAIL("%s: tensor dim ne[%d]=%d non-positive", i, ne);
            t.ne[i] = ne;
        }
        t.name.resize(static_cast<size_t>(name_len));
        if (!read_exact(f, t.name.data(), t.name.size())) return BIN_FAIL("%s: truncated tensor name");

        const auto ne = [&](int i) { return static_cast<long long>(t.ne[i]); };
        if (!tensor_nbytes(t, t.nbytes)) {
            return BIN_FAIL("%s: tensor \"%s\" size overflows (type=%s, ne=[%lld,%lld,%lld,%lld])",
                            t.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)), ne(0), ne(1),
                            ne(2), ne(3));
        }
        if (t.nbytes == 0) {
            return BIN_FAIL(
                "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                t.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)), ne(0), ne(1), ne(2), ne(3));
        }
        // The name was the last field before the payload, so the stream now stands on the first
        // data byte.
        const long position = std::ftell(f);
        // The end test subtracts instead of adding, so it cannot wrap, and the preceding size test
        // keeps the subtraction from going below zero. With a file of 1000 bytes and a payload of
        // 400, offset 600 fits exactly and 700 is refused.
        t.offset = position < 0 ? 0 : static_cast<uint64_t>(position);
        // A seek past the end succeeds on POSIX, so the size is checked first.
        if (position < 0 || t.nbytes > file_size || t.offset > file_size - t.nbytes ||
            std::fseek(f, static_cast<long>(t.nbytes), SEEK_CUR) != 0) {
            return BIN_FAIL(
                "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                t.name.c_str(), static_cast<unsigned long long>(t.offset),
                static_cast<unsigned long long>(t.nbytes));
        }
        out.tensors.push_back(std::move(t));
    }
    if (out.tensors.empty()) return BIN_FAIL("%s: file declares no tensors");
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_file(const char* path, WhisperBinFile& out) {
    // A failure further on leaves out partly filled, so its contents count only when the status is
    // TRANSCRIBE_OK.
    out = WhisperBinFile{};
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (file_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    out.path = path;
    File file(std::fopen(path, "rb"));
    if (!file) return BIN_FAIL("%s: failed to open %s", path);
    std::FILE* f = file.get();
    uint64_t file_size = 0;
    // If the size cannot be found it stays 0, and read_tensors then refuses the first payload it
    // meets.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        file_size = end < 0 ? 0 : static_cast<uint64_t>(end);
    }
    std::rewind(f);

    int32_t magic = 0;
    if (!read_i32(f, magic)) return BIN_FAIL("%s: short read on magic");
    if (static_cast<uint32_t>(magic) != kMagic) {
        return BIN_FAIL("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)",
                        static_cast<uint32_t>(magic), kMagic);
    }

    // The order of these pointers is the order of the fields on disk; moving one would load values
    // into the wrong fields without a read error.
    int32_t* header[] = {&out.n_vocab,       &out.n_audio_ctx, &out.n_audio_state, &out.n_audio_head,
                         &out.n_audio_layer, &out.n_text_ctx,  &out.n_text_state,  &out.n_text_head,
                         &out.n_text_layer,  &out.n_mels,      &out.ftype};
    for (int32_t* field : header) {
        if (!read_i32(f, *field)) return BIN_FAIL("%s: short read on hparams");
    }
    if (!known_geometry(out)) {
        log_printf(
            kLogError,
            "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
            "n_vocab=%d) — refusing to load as Whisper",
            kTag, out.n_audio_layer, out.n_text_layer, out.n_mels, out.n_vocab);
        return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    if (!widths_in_range(out)) {
        return BIN_FAIL(
            "%s: hparams out of range (n_audio_state=%d n_text_state=%d, at most %d) — refusing to load",
            out.n_audio_state, out.n_text_state, kMaxState);
    }
    // 51864 is the one accepted size without languages. 51865 gives 51865 - 51765 - 1 = 99
    // languages and 51866 gives 100.
    out.is_multilingual = out.n_vocab > 51864;
    out.num_languages = out.n_vocab - 51765 - (out.is_multilingual ? 1 : 0);

    if (!read_i32(f, out.filter_n_mel) || !read_i32(f, out.filter_n_fft)) {
        return BIN_FAIL("%s: short read on mel filter dims");
    }
    // The file states the mel count twice. The loader sizes its filterbank tensor from n_mels but
    // fills it from filters, so the two must agree.
    if (out.filter_n_mel != out.n_mels) {
        return BIN_FAIL("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", out.filter_n_mel,
                        out.n_mels);
    }
    if (out.filter_n_mel < 1 || out.filter_n_fft < 1) {
        return BIN_FAIL("%s: invalid mel filter dims n_mel=%d n_fft=%d", out.filter_n_mel, out.filter_n_fft);
    }
    if (out.filter_n_fft != kFilterBins) {
        return BIN_FAIL(
            "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
            out.filter_n_fft);
    }
    // Both factors are now fixed by the checks above: 80 * 201 = 16080 floats or 128 * 201 =
    // 25728.
    out.filters.resize(static_cast<size_t>(out.filter_n_mel) * kFilterBins);
    if (!read_exact(f, out.filters.data(), out.filters.size() * sizeof(float))) {
        return BIN_FAIL("%s: short read on mel filterbank (%zu floats)", out.filters.size());
    }

    int32_t vocab_count = 0;
    if (!read_i32(f, vocab_count)) return BIN_FAIL("%s: short read on vocab count");
    // n_vocab is at most 51866 here, so the sum cannot overflow and no more than 51930 strings are
    // allocated.
    if (vocab_count < 1 || vocab_count > out.n_vocab + kMaxVocabSlack) {
        return BIN_FAIL("%s: implausible vocab count %d (hparams n_vocab=%d)", vocab_count, out.n_vocab);
    }
    out.vocab.resize(static_cast<size_t>(vocab_count));
    for (int32_t i = 0; i < vocab_count; ++i) {
        int32_t length = 0;
        if (!read_i32(f, length)) return BIN_FAIL("%s: short read on vocab token %d length", i);
        // The unsigned view lets one comparison catch negative lengths too: -1 becomes 4294967295,
        // far over the limit.
        const auto n = static_cast<uint32_t>(length);
        if (n > kMaxTokenLength) return BIN_FAIL("%s: vocab token %d claims absurd length %u", i, n);
        out.vocab[static_cast<size_t>(i)].resize(n);
        // A zero-length token is valid and stays an empty string, which keeps the later tokens at
        // their own index.
        if (n > 0 && !read_exact(f, out.vocab[static_cast<size_t>(i)].data(), n)) {
            return BIN_FAIL("%s: short read on vocab token %d body", i);
        }
    }

    return read_tensors(f, file_size, out);
}

transcribe_status read_tensor_data(const std::string& path, const std::vector<WhisperBinSlot>& slots,
                                   const char* tag) {
    // Each slot is reached by an absolute seek, so slots may come in any order. On a failure the
    // tensors handled before it have already been written.
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        log_printf(kLogError, "%s: failed to reopen %s for tensor data", tag, path.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<unsigned char> buffer;
    for (const WhisperBinSlot& slot : slots) {
        if (slot.tensor == nullptr) {
            log_printf(kLogError, "%s: stream slot has null dst tensor", tag);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // The sizes must match exactly, since the same number governs the read from the file and
        // the write into the tensor.
        const size_t expected = ggml_nbytes(slot.tensor);
        if (slot.nbytes != expected) {
            log_printf(kLogError, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)",
                       tag, ggml_get_name(slot.tensor), static_cast<unsigned long long>(slot.nbytes),
                       expected);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // One buffer serves all slots and only grows, at least doubling: from 100 bytes, a need of
        // 120 gives 200 and a need of 300 gives 300. This avoids a reallocation for every slightly
        // larger tensor.
        if (buffer.size() < slot.nbytes) buffer.resize(std::max<size_t>(slot.nbytes, buffer.size() * 2));
        // fseek takes a long; where that has 32 bits, an offset above 2147483647 fails here
        // instead of wrapping to a wrong position.
        if (slot.offset > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
            std::fseek(file.get(), static_cast<long>(slot.offset), SEEK_SET) != 0) {
            log_printf(kLogError, "%s: seek failed for tensor \"%s\"", tag, ggml_get_name(slot.tensor));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!read_exact(file.get(), buffer.data(), slot.nbytes)) {
            log_printf(kLogError, "%s: short read for tensor \"%s\"", tag, ggml_get_name(slot.tensor));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Goes through the back end because the tensor's memory may not be directly writable from
        // the host. The call is synchronous, so the buffer can be reused for the next slot.
        ggml_backend_tensor_set(slot.tensor, buffer.data(), 0, slot.nbytes);
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper_bin
