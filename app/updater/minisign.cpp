// Reading minisign keys and signatures, and checking a file with them.
#include "app/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace kelo::updater {
namespace {

// Decodes minisign text into PublicKey and Signature and checks a file against the pair. Both
// parsers go the same way: file_text undoes the optional outer Base64, lines splits the result,
// and base64 decodes the binary lines, whose sizes and algorithm letters are tested before bytes
// are copied out. verify_file then compares the key ids, builds the signed message from the file,
// and needs two signatures to hold: one over that message, and one over the first signature joined
// with the trusted comment.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    text = trim(text);
    // Base64 decodes to fewer bytes than it has characters, so the text's length is room enough;
    // len later cuts the buffer to what was written.
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    // Line breaks inside the text are skipped. Because an end pointer is passed, libsodium can
    // report success after stopping at a foreign character, so the end has to be compared as well.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The views point into `text`, so the caller's string must outlive them. A final newline adds no
// empty line, but empty lines in between are kept and shift the positions the parsers index.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The file's text: as given when it starts with its comment line, else decoded.
std::optional<std::string> file_text(std::string_view text) {
    text = trim(text);
    if (text.starts_with("untrusted comment:")) return std::string(text);
    auto decoded = base64(text);
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view text) {
    auto file = file_text(text);
    if (!file) return fail(ErrorKind::corrupt, "the update key is not Base64");
    auto l = lines(*file);
    if (l.size() < 2 || !l[0].starts_with("untrusted comment:"))
        return fail(ErrorKind::corrupt, "the update key is not a minisign public key");
    auto bytes = base64(l[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the copy offsets 2 and
    // 10.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail(ErrorKind::corrupt, "the update key is not a minisign Ed25519 public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<Signature> Signature::parse(std::string_view text) {
    auto file = file_text(text);
    if (!file) return fail(ErrorKind::corrupt, "the signature is not Base64");
    auto l = lines(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (l.size() < 4 || !l[0].starts_with("untrusted comment:") || !l[2].starts_with(kTrusted))
        return fail(ErrorKind::corrupt, "the signature is not a minisign signature");
    auto sig = base64(l[1]);
    // Here the layout is 2 + 8 + 64 = 74 bytes. The second letter decides in verify_file whether
    // the file's hash or the file itself is the signed message.
    if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd'))
        return fail(ErrorKind::corrupt, "the signature is not a minisign Ed25519 signature");
    auto global = base64(l[3]);
    if (!global || global->size() != 64)
        return fail(ErrorKind::corrupt, "the signature's trusted comment carries no valid signature");
    Signature s;
    s.prehashed = (*sig)[1] == 'D';
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    // Kept byte for byte after the prefix, because the global signature is checked over exactly
    // this text.
    s.trusted_comment = std::string(l[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Result<void> verify_file(const std::filesystem::path& file, const Signature& signature,
                         const PublicKey& key) {
    if (sodium_init() < 0) return fail(ErrorKind::internal, "libsodium could not start");
    // A differing id gives a clearer message before the file is read. Equal ids prove nothing yet;
    // the signature checks below decide.
    if (signature.key_id != key.key_id)
        return fail(ErrorKind::corrupt, "the signature was made with another key than the update key");
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(ErrorKind::io, "could not read " + file.string());
    std::vector<std::uint8_t> message;
    std::vector<char> buffer(1 << 16);
    if (signature.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        // The last read usually comes up short and sets the fail state, yet its bytes count, so
        // gcount keeps the loop going for them. A file of 70000 bytes arrives as 65536 and then
        // 4464.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(in.gcount()));
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash_final(&state, message.data(), message.size());
    } else {
        // The legacy form signs the content itself, so the whole file is held in memory.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            message.insert(message.end(), buffer.begin(), buffer.begin() + in.gcount());
    }
    // Tested before the signature, so that a read error halfway is reported as io and not as a
    // mismatch.
    if (in.bad()) return fail(ErrorKind::io, "could not read " + file.string());
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.key.data()) != 0)
        return fail(ErrorKind::corrupt, "the signature does not match the downloaded archive");
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return fail(ErrorKind::corrupt, "the signature's trusted comment was altered");
    return {};
}

}  // namespace kelo::updater
