/*
 * Exports marked classes from the shared library unless PICTURESTAGE_API is already defined.
 */
#pragma once

#ifndef PICTURESTAGE_API
#define PICTURESTAGE_API __attribute__((visibility("default")))
#endif
