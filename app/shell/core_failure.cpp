// Kinds for the core's failures.
#include "app/shell/core_failure.h"

namespace kelo {
namespace {

// Turns the core's failures into the application's errors: from_core picks a kind here and keeps
// the display text, while errno_failure leaves the kind to the error number. Several core kinds
// share one result, such as Audio, Vault and ModelStore becoming io, so only the message tells
// them apart.
ErrorKind kind_of(CoreError::Kind kind) {
    switch (kind) {
        case CoreError::Kind::InvalidTransition:
            return ErrorKind::busy;
        case CoreError::Kind::Audio:
        case CoreError::Kind::Vault:
        case CoreError::Kind::ModelStore:
            return ErrorKind::io;
        case CoreError::Kind::Vad:
        case CoreError::Kind::Transcription:
            return ErrorKind::internal;
        case CoreError::Kind::Injection:
        case CoreError::Kind::Clipboard:
        case CoreError::Kind::Hotkey:
            return ErrorKind::unavailable;
        case CoreError::Kind::InvalidSettings:
            return ErrorKind::invalid_argument;
        case CoreError::Kind::Unimplemented:
            return ErrorKind::unsupported;
    }
    return ErrorKind::internal;
}

}  // namespace

Error from_core(const CoreError& error) {
    return Error(kind_of(error.kind()), error.display());
}

Error errno_failure(int err) {
    return Error::from_errno({}, err);
}

}  // namespace kelo
