/*
 * Computes SHA-256 digests with libsodium and spells them as hexadecimal text. Bytes in memory are
 * hashed in one call, while a file is fed through init, update and final piece by piece.
 */
#include "core/util/sha256.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelo {
namespace {

std::string hex(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * crypto_hash_sha256_BYTES);
    for (unsigned char b : digest) {
        // High half first: 0xAF gives 'a' (10), then 'f' (15).
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(digest);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno("read " + path.string(), errno));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // One buffer of 1 MiB serves for the whole file, so memory use does not grow with its size.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close(), which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(Error::from_errno("read " + path.string(), err));
        }
        // A read may return less than the buffer holds, so only `n` bytes are hashed.
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest);
}

}  // namespace kelo
