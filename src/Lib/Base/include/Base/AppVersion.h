#pragma once

// A library's version record, printed at start-up.

#include <string>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API AppVersion {
public:
    // build: the build number as text ("9491"); its leading decimal digits give getBuild()
    // (0 when there are none). date: the build date as text.
    AppVersion(const char* name, int major, int minor, int revision, const char* build,
               const char* date);

    const std::string& getName() const { return m_name; }
    int getMajor() const { return m_major; }
    int getMinor() const { return m_minor; }
    int getRevision() const { return m_revision; }
    int getBuild() const { return m_build; }
    const std::string& getBuildText() const { return m_buildText; }
    const std::string& getDate() const { return m_date; }
    // "major.minor.revision.build"
    std::string versionText() const;
    // "<name> version <major.minor.revision.build> built <date>"
    std::string toString() const;
    // Logs toString() at info level.
    void print() const;

private:
    std::string m_name;
    int m_major;
    int m_minor;
    int m_revision;
    int m_build;
    std::string m_buildText;
    std::string m_date;
};

}  // namespace Base
}  // namespace Ostrel
