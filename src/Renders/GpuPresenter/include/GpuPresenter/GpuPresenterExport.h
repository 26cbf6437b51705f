/*
 * Exports marked classes from the shared library, unless the build predefines the macro.
 */
#pragma once

#ifndef GPUPRESENTER_API
#define GPUPRESENTER_API __attribute__((visibility("default")))
#endif
