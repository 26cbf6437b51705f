#pragma once

// Symbols of the foundation library are hidden unless marked BASE_API. A library that compiles
// the foundation sources into itself (the decoder function library) defines BASE_API as empty so
// that its private copy stays invisible and cannot clash with the shared Base in one process.
#ifndef BASE_API
#define BASE_API __attribute__((visibility("default")))
#endif
