// What the updater tests publish: a minisign key of their own with its
// signatures, gzip'd tar archives with any entries (unsafe ones too), and a
// local HTTPS server on 127.0.0.1 with a certificate made for the run, which
// the updater trusts only through the test's own setting.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/test_paths.h"

// Produces signed update archives and serves them to the updater. tar_gz packs entries into bytes,
// TestKey signs those bytes in minisign's text form, write_file places them under a folder, and
// HttpsServer runs a Python script over that folder. The signature covers exact bytes, so what is
// signed has to be what is served. This declaration hands the test's own environment to the
// spawned server.
extern char** environ;

namespace kelo::testing {

inline std::string base64(const std::string& bytes) {
    // The length macro counts the terminating NUL: 3 bytes need 4 characters and so give 5. The
    // resize below cuts the NUL off again, as it would otherwise end up inside the joined key and
    // signature texts.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

class TestKey {
public:
    TestKey() {
        // A repeated sodium_init returns 1, not an error, so a test can make several keys.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk_.data(), sk_.data());
        // The random id goes into both the public key and each signature, which is how minisign
        // matches the two.
        randombytes_buf(id_.data(), id_.size());
    }
    // The update settings' form: Base64 of the whole public key file.
    std::string public_setting() const {
        // The two-letter algorithm tag, the 8-byte id and the 32-byte key make 42 bytes, in that
        // order.
        std::string raw = "Ed" + bytes(id_) + bytes(pk_);
        char hex[17];
        // The id is printed as a little-endian number, last byte first: bytes 01 to 08 become
        // 0807060504030201. Each step writes two digits and a NUL that the next one overwrites,
        // hence 17 characters.
        for (std::size_t i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id_[7 - i]);
        return base64("untrusted comment: minisign public key " + std::string(hex) + "\n" + base64(raw) +
                      "\n");
    }
    // The manifest's form: Base64 of the whole signature file.
    std::string sign(const std::string& data, bool prehashed = true,
                     const std::string& trusted = "timestamp:1740787200\tfile:kelo.tar.gz") const {
        std::string message = data;
        // The prehashed form signs the 64-byte BLAKE2b hash in place of the data and is tagged
        // "ED" below; the other form signs the data itself and is tagged "Ed". Tag and message
        // have to agree for the signature to verify.
        if (prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
            crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
            message.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
        }
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk_.data());
        const std::string sig_bytes = bytes(sig);
        // The second signature covers the raw 64 signature bytes followed by the trusted comment,
        // without its "trusted comment: " label or the newline. Changing either part afterwards
        // breaks it.
        const std::string global_message = sig_bytes + trusted;
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), sk_.data());
        const std::string file = "untrusted comment: signature from minisign secret key\n" +
                                 base64(std::string(prehashed ? "ED" : "Ed") + bytes(id_) + sig_bytes) +
                                 "\ntrusted comment: " + trusted + "\n" + base64(bytes(global)) + "\n";
        return base64(file);
    }

private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        // Takes the length from the array, because keys and signatures may contain zero bytes that
        // would end a C string early.
        return std::string(reinterpret_cast<const char*>(a.data()), a.size());
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
    std::array<unsigned char, 8> id_{};
};

// Names and link targets go into the archive exactly as given, so a test can write absolute paths
// or ones with "..". `data` is ignored for Dir and Fifo.
struct TarEntry {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
    std::string name;
    std::string data;  // a file's bytes, or a link's target
    int mode = 0644;
};

inline std::string tar_gz(const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // The finished archive has to fit in this buffer of 1,048,576 bytes.
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case TarEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // Set before the header is written, since the tar header carries the size and
                // libarchive accepts no more body bytes than it announces.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case TarEntry::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case TarEntry::Hardlink:
                // A tar hard link has no file type of its own: the entry stays a regular file with
                // a link target, and no body is written for it.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            case TarEntry::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::File) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip stream and the end of the archive, so `used` is final just after
    // this call.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Serves `root` over HTTPS on 127.0.0.1 until destroyed.
class HttpsServer {
public:
    HttpsServer(const std::filesystem::path& root, const std::filesystem::path& certs) : certs_(certs) {
        std::filesystem::create_directories(certs);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server reads its input from one pipe and prints to the other, while this process
        // keeps the opposite ends.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child must not hold the writing end of its own input: it would then see no end of
        // input when the destructor closes this side, and waitpid would hang.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(KELO_SOURCE_DIR) + "/app/tests/update_server.py";
        const char* argv[] = {"python3", script.c_str(), root.c_str(), certs.c_str(), nullptr};
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // With this copy left open, the read loop below would block forever if the server exited
        // without printing a line.
        close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        // Blocks until the server prints its port as one line: "44321" gives 44321. If it exits
        // first, the line is empty and the port is 0.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    // Closing the input has to come before the wait, because the server runs until its input ends.
    ~HttpsServer() {
        if (stdin_ >= 0) close(stdin_);  // the server ends when its input does
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same process a second time.
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // `path` comes without a leading slash, as one is added here. `host` changes just the name in
    // the address, not where the server listens.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + "/" + path;
    }
    std::filesystem::path certificate() const { return certs_ / "cert.pem"; }

private:
    std::filesystem::path certs_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace kelo::testing
