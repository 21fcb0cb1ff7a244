/*
 * Holds the table that turns a family name into the function that builds its card, and searches it
 * by exact name. The table is a local static, built on the first call and kept until exit, so
 * pointers to its rows stay valid.
 */
#include "cardemu/Families.h"

#include "cardemu/CustomerFamilies.h"
#include "cardemu/Jc1Applet.h"
#include "cardemu/Norvapas2Card.h"
#include "cardemu/TelmarVuzFamilies.h"

namespace CardEmu
{
const std::vector<Family>& Families()
{
    // One row per family: {"name", function that builds its card}.
    static const std::vector<Family> families = {
        {"jc1-23", MakeJc1Family23},        {"jc1-24", MakeJc1Family24},
        {"norvapas", MakeNorvapasFamily},   {"norvapas2", MakeNorvapas2Card},
        {"ostrumpas", MakeOstrumpasFamily}, {"telmarpas2", MakeTelmarpas2Family},
        {"vuzcard", MakeVuzCardFamily},
    };
    return families;
}

const Family* FindFamily(const std::string& name)
{
    for (const Family& family : Families())
        if (name == family.name)
            return &family;
    return nullptr;
}
} // namespace CardEmu
