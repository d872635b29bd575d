// Strict number parsing and the one-line error report shared by the tools' command lines.
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool parse_int(const char *text, long lo, long hi, long *out)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_double(const char *text, double *out)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool parse_double_pair(const char *text, double *first, double *second)
{
    const char *comma = text ? std::strchr(text, ',') : nullptr;
    if (!comma)
        return false;
    std::string a(text, comma);
    return parse_double(a.c_str(), first) && parse_double(comma + 1, second);
}

int tool_error(const char *program, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}
