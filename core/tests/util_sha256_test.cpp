// SHA-256 of bytes and files, and identifying a file on disk by its digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/catalog/model_choice.h"
#include "core/util/sha256.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Holds the files of one test in a folder named by process id and removes it afterwards.
class Sha256File : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kelo-sha256-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller opens the returned path.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
    fs::path dir;
};

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Sha256File, FileDigestEqualsTheBytesDigestAcrossReadPieces) {
    // The length is 1 MiB plus 7 bytes, so the last block is a partial one, and the different
    // ending would expose a lost or repeated final piece.
    const std::string bytes = std::string((1 << 20) + 3, 'a') + "tail";
    EXPECT_EQ(sha256_file(write("big.bin", bytes)).value(), sha256_hex(bytes));
    EXPECT_EQ(sha256_file(write("empty.bin", "")).value(), sha256_hex(""));
    const fs::path missing = dir / "missing.bin";
    const auto failed = sha256_file(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(failed.error().context(), "read " + missing.string());
}

TEST_F(Sha256File, AFileIsIdentifiedByItsSizeAndDigest) {
    const std::string bytes = "GGUF and some weights";
    const fs::path file = write("renamed-by-the-user.gguf", bytes);
    const std::string digest = sha256_file(file).value();
    const catalog::Publisher pub{"hub.test", "mirror.test", "owner"};
    // One entry carrying the size and digest of the file just written. Its file name differs from
    // the one on disk, so a match cannot come from the name.
    const std::vector<catalog::CatalogEntry> cat = {
        catalog::make_entry({"model",
                             "Model",
                             catalog::ModelFamily::whisper,
                             {},
                             1,
                             bytes.size(),
                             "m.gguf",
                             "m-gguf",
                             "0123456789abcdef0123456789abcdef01234567",
                             digest},
                            pub),
    };
    std::string upper = digest;
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case digits and a trailing line break in the digest are tolerated.
    EXPECT_EQ(model_choice::identify_file(cat, fs::file_size(file), upper + "\n"), "model");
    // A size that is off by one byte rules out the entry even though the digest agrees.
    EXPECT_EQ(model_choice::identify_file(cat, fs::file_size(file) + 1, digest), std::nullopt);
}

}  // namespace
}  // namespace kelo
