#pragma once

// Symbols of the message schema library are hidden unless marked PROTOCOL_API. The build
// defines PROTOCOL_API on the command line for the library and every user of it (the generated
// headers use it without including this file); this definition is the same one for code that
// is built outside that setting.
#ifndef PROTOCOL_API
#define PROTOCOL_API __attribute__((visibility("default")))
#endif
