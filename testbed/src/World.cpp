#include "testbed/World.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace testbed {

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool readString(const Json::Value& obj, const char* key, std::string& out, std::string* error, bool required) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return !required || fail(error, std::string("missing \"") + key + "\"");
    if (!v.isString()) return fail(error, std::string("\"") + key + "\" is not a text");
    out = v.asString();
    return true;
}

bool readUint(const Json::Value& obj, const char* key, uint32_t& out, std::string* error, bool required) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return !required || fail(error, std::string("missing \"") + key + "\"");
    if (!v.isUInt()) return fail(error, std::string("\"") + key + "\" is not an unsigned number");
    out = v.asUInt();
    return true;
}

const Json::Value& arrayOf(const Json::Value& root, const char* key, bool& ok, std::string* error) {
    static const Json::Value empty(Json::arrayValue);
    const Json::Value& v = root[key];
    if (v.isNull()) return empty;
    if (!v.isArray()) {
        ok = fail(error, std::string("\"") + key + "\" is not a list");
        return empty;
    }
    return v;
}

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string queryParameter(const std::string& url, const std::string& name) {
    const size_t q = url.find('?');
    if (q == std::string::npos) return std::string();
    std::istringstream in(url.substr(q + 1));
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0) return pair.substr(eq + 1);
    }
    return std::string();
}

}  // namespace

bool World::parse(const std::string& text, World& out, std::string* error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string jsonError;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &jsonError))
        return fail(error, "not JSON: " + jsonError);
    if (!root.isObject()) return fail(error, "the world is not a JSON object");
    World w;
    bool ok = true;
    for (const Json::Value& o : arrayOf(root, "organizations", ok, error)) {
        if (!o.isObject()) return fail(error, "an organisation is not an object");
        Organization org;
        if (!readString(o, "id", org.id, error, true) || !readString(o, "name", org.name, error, false) ||
            !readString(o, "parent", org.parent, error, false))
            return false;
        w.organizations.push_back(org);
    }
    for (const Json::Value& o : arrayOf(root, "dvss", ok, error)) {
        if (!o.isObject()) return fail(error, "a DVS is not an object");
        Dvs d;
        if (!readUint(o, "id", d.id, error, true) || !readString(o, "name", d.name, error, false) ||
            !readString(o, "organization", d.organization, error, false) ||
            !readString(o, "address", d.address, error, false))
            return false;
        w.dvss.push_back(d);
    }
    for (const Json::Value& o : arrayOf(root, "cameras", ok, error)) {
        if (!o.isObject()) return fail(error, "a camera is not an object");
        Camera c;
        if (!readUint(o, "id", c.id, error, true) || !readUint(o, "dvs", c.dvs, error, false) ||
            !readString(o, "name", c.name, error, false) || !readString(o, "url", c.url, error, true))
            return false;
        if (c.dvs != 0) {
            bool known = false;
            for (const Dvs& d : w.dvss) known = known || d.id == c.dvs;
            if (!known) return fail(error, "camera " + std::to_string(c.id) + " names an unknown DVS");
        }
        w.cameras.push_back(c);
    }
    for (const Json::Value& o : arrayOf(root, "records", ok, error)) {
        if (!o.isObject()) return fail(error, "a record is not an object");
        Record r;
        uint32_t frames = 50;
        if (!readUint(o, "camera", r.camera, error, true) || !readString(o, "start", r.start, error, false) ||
            !readString(o, "stop", r.stop, error, false) || !readUint(o, "frames", frames, error, false))
            return false;
        if (frames == 0 || frames > 100000) return fail(error, "a record's frame count is out of range");
        r.frames = static_cast<int>(frames);
        w.records.push_back(r);
    }
    for (const Json::Value& o : arrayOf(root, "users", ok, error)) {
        if (!o.isObject()) return fail(error, "a user is not an object");
        User u;
        if (!readString(o, "name", u.name, error, true) || !readString(o, "password", u.password, error, false) ||
            !readString(o, "token", u.token, error, false) ||
            !readString(o, "organization", u.organization, error, false))
            return false;
        w.users.push_back(u);
    }
    for (const Json::Value& o : arrayOf(root, "decoders", ok, error)) {
        if (!o.isObject()) return fail(error, "a decoder is not an object");
        Decoder d;
        if (!readUint(o, "id", d.id, error, true) || !readString(o, "name", d.name, error, false) ||
            !readString(o, "type", d.type, error, true) || !readString(o, "version", d.version, error, true) ||
            !readString(o, "sha1", d.sha1, error, false))
            return false;
        const Json::Value& codecs = o["codecs"];
        if (!codecs.isNull()) {
            if (!codecs.isArray()) return fail(error, "a decoder's codecs is not a list");
            for (const Json::Value& c : codecs) {
                if (!c.isUInt()) return fail(error, "a codec is not an unsigned number");
                d.codecs.push_back(c.asUInt());
            }
        }
        w.decoders.push_back(d);
    }
    if (!ok) return false;
    out = std::move(w);
    return true;
}

bool World::load(const std::string& path, World& out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), out, error);
}

const World::User* World::findUser(const std::string& name) const {
    for (const User& u : users)
        if (u.name == name) return &u;
    return nullptr;
}

const World::User* World::findUserByToken(const std::string& token) const {
    if (token.empty()) return nullptr;
    for (const User& u : users)
        if (u.token == token) return &u;
    return nullptr;
}

const World::Camera* World::findCamera(const std::string& url) const {
    const std::string base = withoutQuery(url);
    for (const Camera& c : cameras)
        if (c.url == base) return &c;
    return nullptr;
}

const World::Record* World::findRecord(const std::string& url) const {
    const Camera* camera = findCamera(url);
    if (!camera) return nullptr;
    const std::string start = queryParameter(url, "starttime");
    const std::string stop = queryParameter(url, "stoptime");
    for (const Record& r : records) {
        if (r.camera != camera->id) continue;
        // The texts have a fixed width, so they compare as times.
        if (start.empty() || stop.empty() || (r.start <= start && stop <= r.stop)) return &r;
    }
    return nullptr;
}

}  // namespace testbed
