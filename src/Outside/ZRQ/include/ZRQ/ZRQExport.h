#pragma once

// Symbols of the message-queue transport are hidden unless marked ZRQ_API.
#ifndef ZRQ_API
#define ZRQ_API __attribute__((visibility("default")))
#endif
