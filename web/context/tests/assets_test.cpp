// The embedded table: every row decodes, script hashes match, and requests
// find their file or fall back.
#include "web/context/assets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

namespace kelo::context {
namespace {

// Checks the embedded table from three sides: the rows and their decoded bytes, the script hashes
// against digests computed here with libsodium, and the lookup from request path to served file.
// script_of() finds a script by its prefix, so the tests need not know the content hash in its
// name. get() is tested as the exact lookup, and then serves as the reference for what serve()
// returns.
std::string csp_sha256(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // ENCODED_LEN counts the terminating NUL, which the std::string built from b64 below relies
    // on.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// Gives the first match in table order, or an empty string when no row has both the prefix and the
// ".js" ending.
std::string script_of(std::string_view prefix) {
    for (const EmbeddedAsset& a : embedded_assets())
        if (a.path.starts_with(prefix) && a.path.ends_with(".js")) return std::string(a.path);
    return {};
}

TEST(assets, TableHoldsBothPagesAndTheirHashedFiles) {
    std::set<std::string> paths;
    for (const EmbeddedAsset& a : embedded_assets()) paths.insert(std::string(a.path));
    EXPECT_TRUE(paths.contains("/index.html"));
    EXPECT_TRUE(paths.contains("/pill.html"));
    for (std::string_view prefix : {"/assets/main-", "/assets/pill-", "/assets/api-"}) {
        const std::string script = script_of(prefix);
        ASSERT_FALSE(script.empty()) << prefix;
        // <name>-<8 characters of content hash>.js
        EXPECT_EQ(script.size(), prefix.size() + 8 + 3) << script;
    }
    // Closes the set: a file at the root other than the two pages fails here.
    for (const std::string& p : paths)
        EXPECT_TRUE(p == "/index.html" || p == "/pill.html" || p.starts_with("/assets/")) << p;
}

TEST(assets, EachRowDecodesToItsLength) {
    for (const EmbeddedAsset& a : embedded_assets()) {
        SCOPED_TRACE(std::string(a.path));
        // Strictly less, so a row that compression does not shrink, an empty file included, fails.
        EXPECT_LT(a.brotli.size(), a.decoded_size);
        const std::optional<std::string> bytes = get(a.path);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), a.decoded_size);
    }
}

TEST(assets, EachScriptHashIsItsSha256InPolicyForm) {
    // sodium_init() returns 0 the first time, 1 when already initialised and -1 on failure, so 1
    // must pass too.
    ASSERT_GE(sodium_init(), 0);
    const auto hashes = csp_hashes();
    ASSERT_EQ(hashes.size(), 3u);
    // Hashes are compared by index, so this list has to follow the order of csp_hashes(): pill,
    // api, main. Reordering the table's hashes means reordering this too.
    const std::string order[] = {script_of("/assets/pill-"), script_of("/assets/api-"),
                                 script_of("/assets/main-")};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(hashes[i].kind, CspHashKind::script);
        // The quotes count: 8 characters for 'sha256- with its opening quote, 44 for the Base64 of
        // 32 bytes, and 1 for the closing quote make 53.
        EXPECT_EQ(hashes[i].source.size(), 53u);
        // The digest is taken over the decoded script, not its brotli form, since a browser hashes
        // the text it would run.
        EXPECT_EQ(hashes[i].source, csp_sha256(*get(order[i])));
    }
}

TEST(assets, PagesReferToTheirFilesAndCarryNoInlineScript) {
    const std::string index = *get("/index.html");
    const std::string pill = *get("/pill.html");
    EXPECT_NE(index.find("<title>kelo</title>"), std::string::npos);
    EXPECT_NE(pill.find("<title>kelo pill</title>"), std::string::npos);
    EXPECT_NE(index.find(script_of("/assets/main-")), std::string::npos);
    EXPECT_NE(pill.find(script_of("/assets/pill-")), std::string::npos);
    for (const std::string* page : {&index, &pill}) {
        EXPECT_NE(page->find(script_of("/assets/api-")), std::string::npos);
        // Matches only a bare tag; a script tag with attributes, such as src, does not contain
        // this text.
        EXPECT_EQ(page->find("<script>"), std::string::npos);
        EXPECT_EQ(page->find("data:"), std::string::npos);
    }
    for (const EmbeddedAsset& a : embedded_assets()) {
        if (a.path.ends_with(".css") || a.path.ends_with(".html")) {
            EXPECT_EQ(get(a.path)->find("data:"), std::string::npos) << a.path;
        }
    }
}

// get() does no tidying of its argument: case, the leading slash and a trailing slash all matter.
// "/pill" misses here, yet serve() resolves it to "/pill.html".
TEST(assets, GetMatchesExactlyOnly) {
    EXPECT_TRUE(get("/index.html").has_value());
    for (std::string_view miss :
         {"index.html", "/index.htm", "/INDEX.html", "/index.html/", "", "/", "/pill"})
        EXPECT_FALSE(get(miss).has_value()) << miss;
}

TEST(assets, RequestPathsFindTheirFileOrFallBack) {
    const std::string main_script = script_of("/assets/main-");
    struct Row {
        std::string request, served;
    };
    // A path that names no file gets the main page instead of an error. "/pill%2Ehtml" decodes to
    // "/pill.html" and is found; "/..%2F..%2Fetc%2Fpasswd" decodes to "/../../etc/passwd", which
    // is no row of the table, so it falls back.
    const std::vector<Row> rows = {
        {"/", "/index.html"},           {"", "/index.html"},
        {"/index.html", "/index.html"}, {"/pill", "/pill.html"},
        {"/pill.html", "/pill.html"},   {"/pill/", "/pill.html"},
        {main_script, main_script},     {main_script + "/", main_script},
        {"/%70ill.html", "/pill.html"}, {"/pill%2Ehtml", "/pill.html"},
        {"/unknown", "/index.html"},    {"/assets/nothing.js", "/index.html"},
        {"/../x", "/index.html"},       {"/..%2F..%2Fetc%2Fpasswd", "/index.html"},
        {"/%", "/index.html"},          {"/%zz%4", "/index.html"},
        {"/%00", "/index.html"},        {"//", "/index.html"},
        {"/a\nb", "/index.html"},       {std::string(5000, 'x'), "/index.html"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.request);
        const Result<ServedAsset> served = serve(r.request);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->path, r.served);
        EXPECT_EQ(served->bytes, *get(r.served));
    }
}

// The policy travels with the HTML page, while a script is served with an empty csp field.
TEST(assets, MediaTypesAndPolicyOnPagesOnly) {
    const Result<ServedAsset> page = serve("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->media_type, "text/html; charset=utf-8");
    EXPECT_EQ(page->csp, content_security_policy());
    const Result<ServedAsset> script = serve(script_of("/assets/api-"));
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->media_type, "text/javascript; charset=utf-8");
    EXPECT_TRUE(script->csp.empty());
    EXPECT_EQ(media_type_of("/assets/x.css"), "text/css; charset=utf-8");
    EXPECT_EQ(media_type_of("/x.bin"), "application/octet-stream");
}

// Only a percent sign with two hex digits after it is replaced, in either case of letter: "%6a"
// gives "j". Cut-off or malformed escapes stay as they were.
TEST(assets, PercentDecoding) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("%41%6a"), "Aj");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // The size is checked because the result is a single NUL byte, which a plain string literal
    // could not express in a comparison.
    EXPECT_EQ(percent_decode("%00").size(), 1u);
}

}  // namespace
}  // namespace kelo::context
