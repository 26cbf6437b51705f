#pragma once

// Symbols of the message-queue client library are hidden unless marked ZRQCLIENT_API.
#ifndef ZRQCLIENT_API
#define ZRQCLIENT_API __attribute__((visibility("default")))
#endif
