/*
 * Points the environment at C.UTF-8 when the variable that decides the character type names no
 * UTF-8 locale.
 */
#include "platform/linux/utf8_locale.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

bool environment_has(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Lower-casing first lets both en_US.UTF-8 and en_US.utf8 match.
bool names_utf8_locale(const char *locale)
{
    std::string lower;
    for (const char *p = locale; *p != '\0'; ++p) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

} // namespace

void use_utf8_character_locale()
{
    // A non-empty LC_ALL overrides LC_CTYPE and LANG, so it must itself be replaced.
    if (environment_has("LC_ALL")) {
        if (!names_utf8_locale(std::getenv("LC_ALL"))) {
            setenv("LC_ALL", "C.UTF-8", 1);
        }
        return;
    }
    const char *ctype = environment_has("LC_CTYPE") ? std::getenv("LC_CTYPE") : std::getenv("LANG");
    // With LANG=C and no LC_CTYPE, LC_CTYPE is set and LANG stays.
    if (ctype == nullptr || !names_utf8_locale(ctype)) {
        setenv("LC_CTYPE", "C.UTF-8", 1);
    }
}
