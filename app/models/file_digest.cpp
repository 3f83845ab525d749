/*
 * Computes a file's SHA-256 with libsodium over plain POSIX reads, so memory use follows the chunk
 * size and not the file's length.
 */
#include "app/models/file_digest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelo::models {

Result<std::string> sha256_file_in_chunks(const std::filesystem::path& path, std::size_t chunk) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno("open", errno));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // The chunk must be above zero: a read into an empty buffer returns 0, which the loop takes
    // for the end of the file.
    std::vector<unsigned char> buffer(chunk);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            const Error failed = Error::from_errno("read", errno);
            ::close(fd);
            return fail(failed);
        }
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        // High half first: 0xa7 becomes "a7".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace kelo::models
