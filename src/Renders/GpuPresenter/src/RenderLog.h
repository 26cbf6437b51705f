#pragma once

// Error-level log texts of the render filter carry the reporting source file and line.

#include "Base/Log.h"

#define RENDER_LOG(...) ::Ostrel::Base::logerror(__VA_ARGS__)
