// Answers one request path from the embedded table, for the pages' browser
// tests: a JSON header line {status, path, media_type, csp} and then the bytes.
//   kelo_web_serve <url path>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "web/context/assets.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kelo_web_serve <url path>\n";
        return 2;
    }
    auto served = kelo::context::serve(argv[1]);
    nlohmann::json head;
    if (served) {
        head = {{"status", 200},
                {"path", served->path},
                {"media_type", served->media_type},
                {"csp", served->csp}};
    } else {
        head = {{"status", 404}, {"error", served.error().message()}};
    }
    std::cout << head.dump() << "\n";
    if (served) std::cout.write(served->bytes.data(), static_cast<std::streamsize>(served->bytes.size()));
    std::cout.flush();
    return 0;
}
