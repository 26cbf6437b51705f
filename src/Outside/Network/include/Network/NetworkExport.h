#pragma once

// Symbols of the network library are hidden unless marked NETWORK_API.
#ifndef NETWORK_API
#define NETWORK_API __attribute__((visibility("default")))
#endif
