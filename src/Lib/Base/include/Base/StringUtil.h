#pragma once

// Bounded text helpers for fixed-size fields. Texts are UTF-8: a cut never splits a UTF-8
// sequence, and the result is always terminated inside the field.

#include <cstddef>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

// printf-style formatting into buffer of size bytes: never writes more than size bytes,
// always terminates. Returns the length written (without the terminating zero), or -1 when
// buffer is null or size is not positive.
BASE_API int snprintf_x(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies at most textLength bytes of text (stopping at a zero byte) into a field of
// fieldSize bytes, cut to fit with its terminating zero; the rest of the field is zeroed.
// Returns the bytes copied (without the terminating zero).
BASE_API unsigned strncpy(char* field, unsigned fieldSize, const char* text, unsigned textLength);

// The longest prefix of text[0..length) of at most maxBytes bytes that does not end inside
// a UTF-8 sequence.
BASE_API size_t utf8Prefix(const char* text, size_t length, size_t maxBytes);

}  // namespace Base
}  // namespace Ostrel
