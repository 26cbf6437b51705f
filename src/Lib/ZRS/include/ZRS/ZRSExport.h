#pragma once

// Symbols of the media stream session library are hidden unless marked ZRS_API.
#ifndef ZRS_API
#define ZRS_API __attribute__((visibility("default")))
#endif
