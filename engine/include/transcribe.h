/* Kelo speech engine: C interface (being filled in). */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H
#ifdef __cplusplus
extern "C" {
#endif
#define TRANSCRIBE_API __attribute__((visibility("default")))
TRANSCRIBE_API const char* transcribe_version(void);
#ifdef __cplusplus
}
#endif
#endif
