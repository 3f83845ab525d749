// Lookup, decoding and serving of the embedded pages.
#include "web/context/assets.h"

#include <brotli/decode.h>

#include "core/util/log.h"
#include "web/context/assets_data.h"

namespace kelo::context {
namespace {

// Answers URL paths from a table of Brotli-compressed files built into the program. serve turns
// the request into a table key, tries it and then its fallbacks through find, unpacks the match
// with decode, and adds the media type and, for pages, the security policy. get is the direct way
// in, with an exact path and no fallbacks. Nothing is cached, so a file is decoded again for each
// request.
constexpr std::string_view kTarget = "kelo_web::assets";

// A linear search for an exact, case-sensitive match. The pointer leads into the table itself;
// null means no entry.
const EmbeddedAsset* find(std::string_view path) {
    for (const EmbeddedAsset& a : embedded_assets())
        if (a.path == path) return &a;
    return nullptr;
}

std::optional<std::string> decode(const EmbeddedAsset& asset) {
    // One-shot decoding needs the full output size up front. `size` goes in as the room available
    // and comes back as the bytes written, so a stream longer than decoded_size fails in the
    // decoder and a shorter one fails the comparison.
    std::string out(asset.decoded_size, '\0');
    std::size_t size = out.size();
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, dst) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.decoded_size) {
        log::error(kTarget, "embedded asset {} does not decode", asset.path);
        return std::nullopt;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A requested path as a log line shows it: control bytes escaped, so that a
// crafted request cannot forge log lines.
std::string printable(std::string_view s) {
    std::string out;
    // Unsigned char matters here: bytes of 0x80 and above, as in UTF-8 text, would be negative as
    // signed chars and get escaped. A newline comes out as \x0a.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// The length test must come first: with a shorter `s` the subtraction would wrap and substr would
// throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
    return {generated::assets, generated::asset_count};
}

std::span<const CspHash> csp_hashes() {
    return {generated::hashes, generated::hash_count};
}

std::optional<std::string> get(std::string_view path) {
    const EmbeddedAsset* asset = find(path);
    if (!asset) return std::nullopt;
    return decode(*asset);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "a%2" stays as it is. Decoding is a single
        // pass: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view media_type_of(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".woff2")) return "font/woff2";
    return "application/octet-stream";
}

std::string content_security_policy() {
    std::string scripts;
    // The leading space separates the sources after 'self'. Style hashes are left out, so styles
    // fall under default-src.
    for (const CspHash& h : csp_hashes())
        if (h.kind == CspHashKind::script) scripts += " " + std::string(h.source);
    return "default-src 'self'; script-src 'self'" + scripts +
           "; object-src 'none'; base-uri 'none'; form-action 'none'";
}

Result<ServedAsset> serve(std::string_view url_path) {
    std::string_view trimmed = url_path;
    // One slash is dropped, before decoding, so an escaped "%2F" at the end is kept. "/settings/"
    // gives the key "settings", and "/" gives "index.html".
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = percent_decode(trimmed);
    std::string key = path.empty() ? std::string("index.html") : path.front() == '/' ? path.substr(1) : path;

    const EmbeddedAsset* asset = find("/" + key);
    const std::string shown = printable(key);
    if (!asset) {
        log::info(kTarget, "Asset `{}` not found; fallback to {}.html", shown, shown);
        asset = find("/" + key + ".html");
    }
    if (!asset) {
        log::info(kTarget, "Asset `{}` not found; fallback to {}/index.html", shown, shown);
        asset = find("/" + key + "/index.html");
    }
    if (!asset) {
        log::info(kTarget, "Asset `{}` not found; fallback to index.html", shown);
        asset = find("/index.html");
    }
    if (!asset) return fail(ErrorKind::not_found, "asset not found: " + key);

    // An embedded asset that cannot be decoded is answered as a missing one.
    std::optional<std::string> bytes = decode(*asset);
    // The text matches the missing case; the error kind is what tells the two apart.
    if (!bytes) return fail(ErrorKind::corrupt, "asset not found: " + key);
    // Path, media type and policy come from the entry that answered, not from the request:
    // "/settings" answered by "/settings.html" is sent as HTML with a policy.
    ServedAsset served{
        std::string(asset->path), std::move(*bytes), std::string(media_type_of(asset->path)), {}};
    if (ends_with(asset->path, ".html")) served.csp = content_security_policy();
    return served;
}

}  // namespace kelo::context
