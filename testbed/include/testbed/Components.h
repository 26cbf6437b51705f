#pragma once

// Decoder components as the platform's web server serves them: a zip archive of one plug-in
// folder (the plug-in library and its Decode.xml at the archive's top level).

#include <string>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

// Packs every regular file directly in `folder` (sub-folders are left out) into a zip archive.
// False with a reason when the folder holds no file or an archive cannot be written.
TESTBED_API bool zipFolder(const std::string& folder, std::string& zipBytes, std::string* error = nullptr);

// The SHA-1 of bytes as 40 lower-case hex digits (what a component's query answer carries).
TESTBED_API std::string sha1Hex(const std::string& bytes);

}  // namespace testbed
