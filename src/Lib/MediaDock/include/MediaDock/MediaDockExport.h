#pragma once

// Symbols of the stream acquisition library are hidden unless marked MEDIADOCK_API.
#ifndef MEDIADOCK_API
#define MEDIADOCK_API __attribute__((visibility("default")))
#endif
