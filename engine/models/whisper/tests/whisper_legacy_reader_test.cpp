// The legacy whisper .bin reader: layout, offsets, and a message and status
// for every damaged or crafted file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/models/whisper/legacy_bin.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

namespace wb = transcribe::whisper_bin;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// bytes() takes the record's dimension count and name length from ne and name, but writes data as
// it stands. A payload that disagrees with ne therefore reaches the reader unchanged, which the
// truncation cases rely on.
struct BinTensor {
    std::string name;
    int32_t ttype = GGML_TYPE_F32;
    std::vector<int32_t> ne;
    std::string data;  // raw payload as written (may be cut short on purpose)
};

// A legacy file's parts, each of which a test may spoil.
struct BinFile {
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
    std::vector<int32_t> header = {51865, 1500, 64, 4, 2, 448, 64, 4, 2, 80, 1};
    // Kept apart from header[9], the hparams' own mel count, so that a test can make the two
    // disagree.
    int32_t filter_n_mel = 80;
    int32_t filter_n_fft = 201;
    int32_t vocab_count = -1;  // -1: the size of vocab
    std::vector<std::string> vocab = {"!", "\"", "hello", ""};
    std::vector<BinTensor> tensors;

    // Writes the parts in file order: magic, eleven hparams, filter dimensions and table,
    // vocabulary, tensor records. Integers and floats go out in host byte order. Counts come from
    // the fields rather than from the data where a test needs them to lie.
    std::string bytes() const {
        std::string out;
        auto i32 = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
        i32(static_cast<int32_t>(wb::kMagic));
        for (int32_t v : header) i32(v);
        i32(filter_n_mel);
        i32(filter_n_fft);
        // The table's length follows the two dimensions, so a changed dimension still gives a
        // self-consistent file, and a refusal must come from the dimension itself rather than from
        // a short read.
        for (int32_t i = 0; i < filter_n_mel * filter_n_fft; ++i) {
            // A ramp lets a test recognise an entry by its index: entry 5 is 0.005.
            const float f = 0.001f * static_cast<float>(i);
            out.append(reinterpret_cast<const char*>(&f), 4);
        }
        // The comparison is >= 0 rather than > 0 so that an announced count of 0 can be written
        // while tokens still follow.
        i32(vocab_count >= 0 ? vocab_count : static_cast<int32_t>(vocab.size()));
        for (const std::string& t : vocab) {
            i32(static_cast<int32_t>(t.size()));
            out += t;
        }
        // No tensor count is written, so the end of the file is what ends the list.
        for (const BinTensor& t : tensors) {
            // A record's header takes 12 bytes, plus 4 for each dimension, plus the name. The
            // payload follows with no padding, so offsets need not be aligned.
            i32(static_cast<int32_t>(t.ne.size()));
            i32(static_cast<int32_t>(t.name.size()));
            i32(t.ttype);
            for (int32_t n : t.ne) i32(n);
            out += t.name;
            out += t.data;
        }
        return out;
    }
};

// The length is passed explicitly because float bytes contain zeros, which would end a C string
// early.
std::string f32_payload(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Fills the tensor with base, base + 1 and so on, so a copied value shows where it came from: base
// 10 with ne {3, 2} gives 10 to 15.
BinTensor f32_tensor(const std::string& name, std::vector<int32_t> ne, float base) {
    size_t n = 1;
    for (int32_t v : ne) n *= static_cast<size_t>(v);
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = base + static_cast<float>(i);
    return {name, GGML_TYPE_F32, std::move(ne), f32_payload(values)};
}

// The logged texts, one per line, without their levels.
std::string logged(const LogCapture& log) {
    std::string out;
    for (const auto& line : log.lines()) out += (out.empty() ? "" : "\n") + line.text;
    return out;
}

// What one read left behind. The log is kept as text because the capture ends inside read_bytes.
struct Read {
    transcribe_status status;
    wb::WhisperBinFile file;
    std::string log;
};

// Writes the bytes to a temporary file and reads them back under a capture of its own, so a test
// can compare the whole log with one expected message instead of searching for it.
Read read_bytes(const std::string& bytes) {
    TempDir dir;
    LogCapture log;
    Read r;
    r.status = wb::read_file(dir.write_bytes("model.bin", bytes).c_str(), r.file);
    r.log = logged(log);
    return r;
}

// The smallest file these tests treat as good: an F32 tensor of 256 bytes and an F16 tensor of
// 128. It satisfies the reader but is far from a whole model, so the full loader still refuses it.
BinFile two_tensor_file() {
    BinFile f;
    f.tensors.push_back(f32_tensor("encoder.conv1.bias", {1, 64}, 0.0f));
    f.tensors.push_back({"decoder.ln.weight", GGML_TYPE_F16, {64}, std::string(128, '\x01')});
    return f;
}

// Checks the offsets against sums worked out by hand, then changes n_vocab alone to show that the
// language fields follow from it.
TEST(WhisperLegacyReader, ReadsLayoutAndOffsets) {
    const BinFile f = two_tensor_file();
    const Read r = read_bytes(f.bytes());
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << r.log;
    EXPECT_EQ(r.file.n_vocab, 51865);
    EXPECT_EQ(r.file.n_text_ctx, 448);
    EXPECT_EQ(r.file.ftype, 1);
    EXPECT_TRUE(r.file.is_multilingual);
    EXPECT_EQ(r.file.num_languages, 99);
    ASSERT_EQ(r.file.filters.size(), 80u * 201u);
    EXPECT_FLOAT_EQ(r.file.filters[5], 0.005f);
    EXPECT_EQ(r.file.vocab, f.vocab) << "an empty token stays empty";

    ASSERT_EQ(r.file.tensors.size(), 2u);
    const auto& bias = r.file.tensors[0];
    EXPECT_EQ(bias.name, "encoder.conv1.bias");
    EXPECT_EQ(bias.n_dims, 2);
    EXPECT_EQ(bias.ne[0], 1);
    EXPECT_EQ(bias.ne[1], 64);
    // Dimensions beyond n_dims read as 1, so a product over ne still gives the element count.
    EXPECT_EQ(bias.ne[2], 1);
    EXPECT_EQ(bias.nbytes, 256u);
    // Magic 4, hparams 44, filter dimensions 8, filter table 64320, vocabulary count 4, then the
    // tokens at 5, 5, 9 and 4 bytes, the last being the empty token's length alone. The sum is
    // 64403.
    const size_t header_bytes = 4 + 11 * 4 + 8 + 80 * 201 * 4 + 4 + (4 + 1) + (4 + 1) + (4 + 5) + 4;
    // Three fixed fields, two dimensions and an 18-byte name add 38, which puts the payload at
    // 64403 + 38 = 64441.
    EXPECT_EQ(bias.offset, header_bytes + 3 * 4 + 2 * 4 + bias.name.size());
    const auto& norm = r.file.tensors[1];
    EXPECT_EQ(norm.ttype, GGML_TYPE_F16);
    EXPECT_EQ(norm.nbytes, 128u);
    // The second record starts where the first payload ends: 64441 + 256 + 12 + 4 + 17 = 64730.
    EXPECT_EQ(norm.offset, bias.offset + 256 + 3 * 4 + 4 + norm.name.size());

    // The table still holds four tokens, so the reader accepts a vocabulary much shorter than
    // n_vocab.
    BinFile english = f;
    english.header[0] = 51864;
    const Read en = read_bytes(english.bytes());
    ASSERT_EQ(en.status, TRANSCRIBE_OK) << en.log;
    EXPECT_FALSE(en.file.is_multilingual);
    BinFile v3 = f;
    v3.header[0] = 51866;
    EXPECT_EQ(read_bytes(v3.bytes()).file.num_languages, 100);
}

TEST(WhisperLegacyReader, ArgumentsAndMissingFiles) {
    wb::WhisperBinFile out;
    // A nonzero value, so that the check below can tell a reset record from an untouched one.
    out.n_vocab = 7;
    EXPECT_EQ(wb::read_file(nullptr, out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(out.n_vocab, 0) << "the record is reset first";
    TempDir dir;
    LogCapture log;
    // A file that isn't there is reported by status alone. The capture must stay empty, unlike for
    // a damaged file, which logs a message.
    EXPECT_EQ(wb::read_file(dir.file("absent.bin").c_str(), out), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(log.lines().empty());
}

TEST(WhisperLegacyReader, DamagedHeaders) {
    // The magic alone is valid, so the first failing read is that of the hparams.
    std::string magic_only = BinFile{}.bytes().substr(0, 4);
    Read r = read_bytes(magic_only);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(r.log, "whisper-bin: short read on hparams");

    EXPECT_EQ(read_bytes("lm").log, "whisper-bin: short read on magic");
    // The letters G, G, U, F are the bytes 47 47 55 46, which read as a little-endian integer give
    // 0x46554747.
    r = read_bytes("GGUF and more");
    EXPECT_EQ(r.log, "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)");

    // Well formed through the vocabulary, but with no records after it. Reaching the end of the
    // file there is an error, not an empty model.
    r = read_bytes(BinFile{}.bytes());
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(r.log, "whisper-bin: file declares no tensors");

    // Here field is an index into BinFile::header. One field is spoiled at a time; a width of 65,
    // for instance, doesn't divide among the 4 heads. These files get a status of their own,
    // unsupported rather than damaged.
    struct Geometry {
        int field;
        int32_t value;
    } unknown[] = {{0, 50000}, {4, 0}, {8, 65}, {9, 64}, {2, 65}, {5, 4097}, {10, 31}, {10, -1}};
    for (const Geometry& g : unknown) {
        BinFile f = two_tensor_file();
        f.header[static_cast<size_t>(g.field)] = g.value;
        r = read_bytes(f.bytes());
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_UNSUPPORTED_ARCH) << g.field << "=" << g.value;
        EXPECT_NE(r.log.find("do not match a known Whisper geometry"), std::string::npos) << r.log;
    }
    // In ggml's convention this ftype is 2 × 1000 + 8, so a plain upper bound on the raw number
    // would be wrong: 31 is refused above, yet 2008 must pass.
    BinFile quant_version = two_tensor_file();
    quant_version.header[10] = 2008;  // quantisation version 2, Q8_0
    EXPECT_EQ(read_bytes(quant_version.bytes()).status, TRANSCRIBE_OK);

    BinFile filters = two_tensor_file();
    filters.filter_n_fft = 200;
    EXPECT_EQ(
        read_bytes(filters.bytes()).log,
        "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing "
        "to load");
    // Starts again from a good file; otherwise the n_fft of 200 would still be there to trigger
    // the previous message.
    filters = two_tensor_file();
    filters.filter_n_mel = 128;
    EXPECT_EQ(read_bytes(filters.bytes()).log,
              "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80");
    // The table starts at byte 4 + 44 + 8 = 56, so this leaves 25 of its 16080 floats.
    const std::string cut = two_tensor_file().bytes().substr(0, 4 + 44 + 8 + 100);
    EXPECT_EQ(read_bytes(cut).log, "whisper-bin: short read on mel filterbank (16080 floats)");
}

// The widths are the header fields the loader multiplies; crafted values
// near 2^31 would overflow before any other check could refuse the file.
TEST(WhisperLegacyReader, WidthsAreBoundedBeforeArithmetic) {
    // The head counts divide their widths, 8193 by 3 for example, so a refusal can come only from
    // the bound of 8192 and not from divisibility. Four times 1610612738 is 6442450952, well past
    // the largest int32_t, 2147483647.
    struct Row {
        int32_t audio_state, audio_head, text_state, text_head;
        transcribe_status status;
    } rows[] = {
        {1610612738, 2, 64, 4, TRANSCRIBE_ERR_GGUF_LOAD},
        {64, 4, 973078530, 2, TRANSCRIBE_ERR_GGUF_LOAD},
        {8193, 3, 64, 4, TRANSCRIBE_ERR_GGUF_LOAD},
        {64, 4, 8193, 3, TRANSCRIBE_ERR_GGUF_LOAD},
        {8192, 4, 8192, 4, TRANSCRIBE_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.audio_state) + " / " + std::to_string(row.text_state));
        BinFile f = two_tensor_file();
        f.header[2] = row.audio_state;
        f.header[3] = row.audio_head;
        f.header[6] = row.text_state;
        f.header[7] = row.text_head;
        const Read r = read_bytes(f.bytes());
        EXPECT_EQ(r.status, row.status) << r.log;
        // The message names both widths whichever one is too large, so one expected text serves
        // the audio and the text rows.
        if (row.status != TRANSCRIBE_OK) {
            EXPECT_EQ(r.log,
                      "whisper-bin: hparams out of range (n_audio_state=" + std::to_string(row.audio_state) +
                          " n_text_state=" + std::to_string(row.text_state) +
                          ", at most 8192) — refusing to load");
        }
        // The whole load answers the same, and a model is never handed out.
        TempDir dir;
        const std::string path = dir.write_bytes("crafted.bin", f.bytes());
        transcribe_model* model = nullptr;
        LogCapture log;
        // Covers the accepted row as well: its file passes the reader but holds two tensors, so
        // the load must fail later and still leave model null.
        const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD) << "accepted widths still miss their tensors";
    }

    // Widths the reader accepts but the graphs cannot pair: the loader refuses
    // them with the GGUF path's check.
    BinFile f = two_tensor_file();
    // 128 divides among 4 heads, so the decoder is valid by itself; it just no longer matches the
    // encoder's 64. Expecting this message also means the check speaks up even though most tensors
    // are absent.
    f.header[6] = 128;
    TempDir dir;
    const std::string path = dir.write_bytes("uneven.bin", f.bytes());
    transcribe_model* model = nullptr;
    LogCapture log;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        log.has("whisper: encoder d_model (64) != decoder d_model (128); cross-attention would mismatch"))
        << log.joined();
}

TEST(WhisperLegacyReader, VocabularyBounds) {
    BinFile f = two_tensor_file();
    // The limit is n_vocab + 64: 51929 tokens pass, and the one pushed next makes 51930, which is
    // refused.
    f.vocab.assign(51865 + 64, "t");
    EXPECT_EQ(read_bytes(f.bytes()).status, TRANSCRIBE_OK);
    f.vocab.push_back("t");
    EXPECT_EQ(read_bytes(f.bytes()).log,
              "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)");
    f = two_tensor_file();
    f.vocab_count = 0;
    EXPECT_EQ(read_bytes(f.bytes()).log, "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)");

    f = two_tensor_file();
    // Token numbers in messages count from 0. A length of 1024 is the longest accepted, as the
    // second read shows.
    f.vocab[1] = std::string(1025, 'x');
    EXPECT_EQ(read_bytes(f.bytes()).log, "whisper-bin: vocab token 1 claims absurd length 1025");
    f.vocab[1] = std::string(1024, 'x');
    EXPECT_EQ(read_bytes(f.bytes()).status, TRANSCRIBE_OK);

    f = two_tensor_file();
    f.vocab_count = 6;  // more tokens announced than written: the tensors are read as tokens
    // With no tensor records, the file ends right after token 3. The length of token 4 is then the
    // first read to fail; record bytes left here would be taken for that length instead.
    f.tensors.clear();
    EXPECT_EQ(read_bytes(f.bytes()).log, "whisper-bin: short read on vocab token 4 length");
}

TEST(WhisperLegacyReader, CraftedTensorRecords) {
    // The sizes are picked to stop at different checks. A q4_0 row of 16 is half a block of 32.
    // Two dimensions of 2147483647 at 4 bytes come to just under 2^64, past a signed 64-bit size,
    // and so count as overflow. 65536 × 65536 × 4 = 17179869184 fits, and fails only against the
    // end of the file.
    struct Case {
        BinTensor tensor;
        std::string message;
    } cases[] = {
        {{"x", 9, {32}, std::string(36, '\0')}, "whisper-bin: unknown ttype 9"},
        {{"x", GGML_TYPE_F32, {1, 1, 1, 1, 1}, ""}, "whisper-bin: tensor n_dims=5 out of range"},
        {{std::string(257, 'n'), GGML_TYPE_F32, {1}, ""}, "whisper-bin: tensor name_len=257 out of range"},
        {{"x", GGML_TYPE_F32, {4, 0}, ""}, "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {{"x", GGML_TYPE_Q4_0, {16, 2}, std::string(18, '\0')},
         "whisper-bin: tensor \"x\" has 0 nbytes (type=q4_0, ne=[16,2,1,1] not a multiple of block size)"},
        {{"x", GGML_TYPE_F32, {2147483647, 2147483647, 2147483647, 2147483647}, ""},
         "whisper-bin: tensor \"x\" size overflows (type=f32, ne=[2147483647,2147483647,2147483647,2147483647])"},
        {{"x", GGML_TYPE_F32, {2147483647, 2147483647, 4}, ""},
         "whisper-bin: tensor \"x\" size overflows (type=f32, ne=[2147483647,2147483647,4,1])"},
        {{"x", GGML_TYPE_F32, {2147483647, 2147483647}, ""},
         "whisper-bin: tensor \"x\" size overflows (type=f32, ne=[2147483647,2147483647,1,1])"},
        {{"x", GGML_TYPE_F32, {65536, 65536}, ""},
         "whisper-bin: tensor \"x\" payload runs past end of file (offset=@ nbytes=17179869184) — "
         "file is truncated"},
        {{"x", GGML_TYPE_F32, {8}, std::string(31, '\0')},
         "whisper-bin: tensor \"x\" payload runs past end of file (offset=@ nbytes=32) — file is truncated"},
    };
    for (const Case& c : cases) {
        BinFile f = two_tensor_file();
        // The bad record comes after two good ones and last in the file, so its payload ends the
        // file and the offset can be computed from the total size.
        f.tensors.push_back(c.tensor);
        const Read r = read_bytes(f.bytes());
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF_LOAD) << c.message;
        // @ stands for the payload's offset: right after the record's header.
        std::string message = c.message;
        const size_t at = message.find('@');
        if (at != std::string::npos) {
            // For the tensor of 8 floats, the two good records end at 64858 and its own header
            // takes 17 bytes, giving 64875. From there 31 bytes remain where 32 are needed.
            const size_t offset = f.bytes().size() - c.tensor.data.size();
            message.replace(at, 1, std::to_string(offset));
        }
        EXPECT_EQ(r.log, message);
    }

    BinFile f = two_tensor_file();
    // The length 2 is needed because the literal contains a zero byte. Two stray bytes are neither
    // a clean end nor a full record header, so the reader must not stop quietly after the second
    // tensor.
    std::string bytes = f.bytes() + std::string("\x01\x00", 2);
    EXPECT_EQ(read_bytes(bytes).log, "whisper-bin: truncated tensor header (after 2 tensors)");
    BinTensor named = f32_tensor("encoder.ln_post.weight", {64}, 0.0f);
    f.tensors.push_back(named);
    bytes = f.bytes();
    // Removes the 256-byte payload and the last 3 bytes of the 22-byte name, so the fixed fields
    // are whole but the name is not.
    bytes.resize(bytes.size() - named.data.size() - 3);
    EXPECT_EQ(read_bytes(bytes).log, "whisper-bin: truncated tensor name");
}

TEST(WhisperLegacyReader, CopiesTensorData) {
    BinFile f;
    f.tensors.push_back(f32_tensor("a", {3, 2}, 10.0f));
    f.tensors.push_back(f32_tensor("b", {4}, 100.0f));
    TempDir dir;
    const std::string path = dir.write_bytes("model.bin", f.bytes());
    wb::WhisperBinFile file;
    ASSERT_EQ(wb::read_file(path.c_str(), file), TRANSCRIBE_OK);

    ggml_init_params params{};
    // With no_alloc the context holds tensor descriptions alone, so its size is counted in tensor
    // overheads. The data gets its memory from the backend buffer, allocated once both tensors
    // exist.
    params.mem_size = 8 * ggml_tensor_overhead();
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);

    // In reverse order: each slot seeks to its own offset.
    std::vector<wb::WhisperBinSlot> slots = {{b, file.tensors[1].offset, file.tensors[1].nbytes},
                                             {a, file.tensors[0].offset, file.tensors[0].nbytes}};
    // The data is read by path in a second pass, so the file must still be in place after
    // read_file has returned.
    ASSERT_EQ(wb::read_tensor_data(path, slots, "whisper"), TRANSCRIBE_OK);
    std::vector<float> got(6);
    ggml_backend_tensor_get(a, got.data(), 0, 24);
    EXPECT_EQ(got, (std::vector<float>{10, 11, 12, 13, 14, 15}));
    got.resize(4);
    ggml_backend_tensor_get(b, got.data(), 0, 16);
    EXPECT_EQ(got, (std::vector<float>{100, 101, 102, 103}));

    LogCapture log;
    // Pairs a, 24 bytes, with the record of b, 16 bytes. The sizes are compared before any data is
    // read.
    slots = {{a, file.tensors[1].offset, file.tensors[1].nbytes}};
    EXPECT_EQ(wb::read_tensor_data(path, slots, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(logged(log), "whisper: tensor \"a\" byte-size mismatch (.bin says 16, ggml expects 24)");
    log.clear();
    // The size now matches a, so the slot passes that check. But b is the last payload, and
    // starting 8 bytes into it leaves 8 of the 24 bytes.
    slots = {{a, file.tensors[1].offset + 8, 24}};
    EXPECT_EQ(wb::read_tensor_data(path, slots, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(logged(log), "whisper: short read for tensor \"a\"");
    log.clear();
    slots = {{nullptr, 0, 0}};
    EXPECT_EQ(wb::read_tensor_data(path, slots, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(logged(log), "whisper: stream slot has null dst tensor");
    log.clear();
    // The slot list is empty, yet the call fails: the file is opened before the slots are looked
    // at.
    EXPECT_EQ(wb::read_tensor_data(dir.file("gone.bin"), {}, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(logged(log), "whisper: failed to reopen " + dir.file("gone.bin") + " for tensor data");

    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

}  // namespace
