#pragma once

// Symbols of the COM-like runtime are hidden unless marked COM_API.
#ifndef COM_API
#define COM_API __attribute__((visibility("default")))
#endif
