#pragma once

// The testbed's world: the organisations, devices (DVSs), cameras, records and users that the
// simulated platform modules answer from. Read from a JSON file (see testbed/worlds/).
//
//   {
//     "organizations": [{"id": "org1", "name": "Head office", "parent": ""}],
//     "dvss":    [{"id": 1001, "name": "Gate", "organization": "org1", "address": "10.0.0.5"}],
//     "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"}],
//     "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T081000Z",
//                  "frames": 50}],
//     "users":   [{"name": "alice", "password": "secret", "token": "tok-alice",
//                  "organization": "org1"}],
//     "decoders": [{"id": 7, "name": "FFmpeg", "type": "FFmpeg", "version": "1.0", "sha1": "",
//                   "codecs": [1, 2]}]
//   }

#include <cstdint>
#include <string>
#include <vector>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

struct TESTBED_API World {
    struct Organization {
        std::string id;
        std::string name;
        std::string parent;
    };
    struct Dvs {
        uint32_t id = 0;
        std::string name;
        std::string organization;
        std::string address;
    };
    struct Camera {
        uint32_t id = 0;
        uint32_t dvs = 0;
        std::string name;
        std::string url;  // the stream URL without query parameters
    };
    struct Record {
        uint32_t camera = 0;
        std::string start;  // platform time text "yyyyMMddTHHmmssZ"
        std::string stop;
        int frames = 50;    // length of the generated content
    };
    struct User {
        std::string name;
        std::string password;
        std::string token;
        std::string organization;
    };
    struct Decoder {
        uint32_t id = 0;
        std::string name;
        std::string type;
        std::string version;
        std::string sha1;
        std::vector<uint32_t> codecs;
    };

    std::vector<Organization> organizations;
    std::vector<Dvs> dvss;
    std::vector<Camera> cameras;
    std::vector<Record> records;
    std::vector<User> users;
    std::vector<Decoder> decoders;

    // Reads a world from JSON text or a file; false with a reason in `error` when the text is not
    // a world (bad JSON, a field of the wrong type, a camera of an unknown DVS, ...).
    static bool parse(const std::string& text, World& out, std::string* error = nullptr);
    static bool load(const std::string& path, World& out, std::string* error = nullptr);

    const User* findUser(const std::string& name) const;
    const User* findUserByToken(const std::string& token) const;
    // The camera whose URL is `url` without its query part.
    const Camera* findCamera(const std::string& url) const;
    // A record of that camera covering the URL's "starttime".."stoptime" (or any record of it
    // when the URL names no interval).
    const Record* findRecord(const std::string& url) const;
};

}  // namespace testbed
