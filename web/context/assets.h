// The web pages the program carries inside itself: the built files,
// Brotli-compressed in a table keyed by URL path, how a window's request finds
// its file, and the Content-Security-Policy the pages are served with.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo::context {

struct EmbeddedAsset {
    std::string_view path;                  // URL path with its leading "/"
    std::span<const unsigned char> brotli;  // a whole Brotli stream of the file
    std::size_t decoded_size;
};

enum class CspHashKind { script = 0, style = 1 };

struct CspHash {
    CspHashKind kind;
    std::string_view source;  // "'sha256-<base64>'", as a policy writes it
};

// The table as built: every file of the pages, in a fixed order.
std::span<const EmbeddedAsset> embedded_assets();

// The hashes of the script files: pill page, shared script, main page.
std::span<const CspHash> csp_hashes();

// The decoded bytes of the file whose path equals `path` exactly ("/index.html").
std::optional<std::string> get(std::string_view path);

struct ServedAsset {
    std::string path;  // the table path that answered ("/index.html")
    std::string bytes;
    std::string media_type;  // "text/html; charset=utf-8", "text/javascript", ...
    std::string csp;         // the policy header's value for pages, empty otherwise
};

// Answers a window's request for a URL path: a trailing "/" is dropped, the
// path percent-decoded, "" means index.html; a missing path falls back to
// <path>.html, <path>/index.html, then index.html. Reads no file.
// Fails only when index.html itself is missing: "asset not found: <path>".
Result<ServedAsset> serve(std::string_view url_path);

// The policy sent with each page: only this origin, and no script but the
// table's own files.
std::string content_security_policy();

// Undoes %XX escapes; a malformed escape stays as written.
std::string percent_decode(std::string_view text);

// The media type of a file, from its name.
std::string_view media_type_of(std::string_view path);

}  // namespace kelo::context
