#include "cardemu/Families.h"

namespace CardEmu
{
const std::vector<Family>& Families()
{
    // One row per family: {"name", function that builds its card}.
    static const std::vector<Family> families = {};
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
