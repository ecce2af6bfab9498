// The URL record's layout, for core/url.cpp (and white-box tests). Other callers
// set and read its parts through the functions of core/url.h.
#pragma once

#include "core/url.h"

struct UrlStruct {
    const char *Tag;
    int Trace;         // 0: the trace lines are never written
    int StripFragment; // 1: a link is cut at "#"
    int SpaceAsPlus;   // 0: a blank becomes %20, 1: "+"
    char Scheme[URL_SCHEME_SIZE];
    char Base[URL_TEXT_SIZE]; // directory URL of the base, ends with "/"
    char Host[URL_HOST_SIZE]; // host part of the base (with port)
    char File[URL_TEXT_SIZE]; // last segment of the base path
};
