// A failed operating-system call as a value: what was being done, to what, and
// the error number it gave, so that a caller can act on the cause (ENOSPC,
// EACCES, ELOOP) without reading the text.
#pragma once

#include <string>

namespace kelo {

struct SystemError {
    std::string operation;  // what was being done: "rename", "spawn"
    std::string detail;     // to what: a path, "kelo-socket thread"; may be empty
    int error_number = 0;   // the errno value

    // The system's text for error_number ("No space left on device").
    std::string reason() const;
    // "<operation> <detail>: <reason>", or "<operation>: <reason>" without a detail.
    std::string display() const;

    // The error in errno as it stands.
    static SystemError from_errno(std::string operation, std::string detail = {});

    bool operator==(const SystemError&) const = default;
};

}  // namespace kelo
