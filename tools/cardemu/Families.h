// The customer card families the emulator can serve (--family NAME): one row
// per family, naming the function that builds its card. Each family keeps its
// card in files of its own and adds one row here.
#pragma once

#include "cardemu/Jc2Applet.h"

#include <memory>
#include <string>
#include <vector>

namespace CardEmu
{
// What the command line gives every family.
struct FamilyInput
{
    Bytes appletStatement;
    Bytes hostStatement;
    Jc2Options options;
    bool t0 = false;
    // --renew-mark: the card information asks for the applet to be renewed (families that know it).
    bool renewMark = false;
};

// What a family's card is made of; the applet and token when it has them (for --state).
struct FamilyCard
{
    std::shared_ptr<Card> card;
    std::shared_ptr<Jc2Applet> applet;
    std::shared_ptr<Pkcs15::Pkcs15Card> token;
};

struct Family
{
    const char* name;
    FamilyCard (*make)(const FamilyInput& input);
};

// Every family, in the order --help lists them.
const std::vector<Family>& Families();
// The family of that name; null for none.
const Family* FindFamily(const std::string& name);
} // namespace CardEmu
