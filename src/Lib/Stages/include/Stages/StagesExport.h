/*
 * Makes stage classes visible outside the library unless STAGES_API is already defined.
 */
#pragma once

#ifndef STAGES_API
#define STAGES_API __attribute__((visibility("default")))
#endif
