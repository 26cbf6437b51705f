/*
 * Keeps marked symbols exported when the library is built with hidden visibility.
 */
#pragma once

#ifndef D3D_API
#define D3D_API __attribute__((visibility("default")))
#endif
