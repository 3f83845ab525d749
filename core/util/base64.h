// Base64 in the standard alphabet ("+" and "/", "=" padding), for binary
// payloads that travel inside JSON text to the web pages (libsodium).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelo {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace kelo
