/*
 * Keeps a program's name, version numbers and build date, and joins them into one line of text for
 * callers or the log.
 */
#include "Base/AppVersion.h"

#include "Base/Log.h"

namespace Ostrel {
namespace Base {

AppVersion::AppVersion(const char* name, int major, int minor, int revision, const char* build,
                       const char* date)
    : m_name(name ? name : ""), m_major(major), m_minor(minor), m_revision(revision), m_build(0),
      m_buildText(build ? build : ""), m_date(date ? date : "") {
    // The leading digits of the build text become the fourth number: "1234b" gives 1234, "b12"
    // gives 0. The limit is checked after each digit, so v cannot overflow; 2147483648 gives 0.
    long long v = 0;
    for (char c : m_buildText) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 2147483647LL) {
            v = 0;
            break;
        }
    }
    m_build = int(v);
}

std::string AppVersion::versionText() const {
    return std::to_string(m_major) + "." + std::to_string(m_minor) + "." +
           std::to_string(m_revision) + "." + std::to_string(m_build);
}

std::string AppVersion::toString() const {
    std::string out = m_name + " version " + versionText();
    if (!m_date.empty()) out += " built " + m_date;
    return out;
}

void AppVersion::print() const { loginfo("%s\r\n", toString().c_str()); }

}  // namespace Base
}  // namespace Ostrel
