// The sortformer family's run extension: its defaults. The family's loader
// and run join this folder when the family is built.
#include "transcribe_sortformer.h"

extern "C" TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
    if (ext == nullptr) return;
    *ext = transcribe_sortformer_stream_ext{};
    ext->struct_size = sizeof *ext;
    ext->tag = TRANSCRIBE_SORTFORMER_STREAM_EXT_TAG;
}
