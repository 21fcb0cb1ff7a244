// The customer card families of the emulator's --family table that run the
// Java Card v2 applet: NORVApas (norvapas) and Ostrumpas (ostrumpas). Each
// holds a token labelled with the family's name, a key pair made at start and
// its certificate (iD 45, flagged private yet readable without a PIN) in the DF 5015.
#pragma once

#include "cardemu/Families.h"

#include <functional>

namespace CardEmu
{
// What sets one Java Card v2 family token apart from another.
struct Jc2FamilyLayout
{
    const char* label;
    Bytes historical;
    Bytes serial;
    std::uint8_t soRef;
    std::uint8_t userRef;
    Bytes appletStatement;
    // The DF AE09 of the key import buffer is there from the start.
    bool importDf;
    // Changes to the token's description after the layout's, before the card is made.
    std::function<void(Pkcs15::Description&)> describe;
};

// The demo token under the layout in the DF 5015 below the applet's DF: its key pair (2048 bits,
// key reference 0, the user's) and certificate (flagged private, its EF readable without a PIN),
// object values in EFs of DF 4302.
FamilyCard MakeJc2FamilyToken(const FamilyInput& input, const Jc2FamilyLayout& layout,
                              const Jc2Options& options);
// Renumbers the directory files to the card's own identifiers 4000, 4400, 4100, 4200, 4500, 4300.
void UseCardDirectoryIds(FamilyCard& made);

// Historical bytes 06 08 2A 84 10 01 87 6E 08 05; the applet selected by its AID
// without a statement; SO PIN 2 "87654321" and user PIN 3 "1234", 15 bytes padded
// with 00; capability bits 21 to 23 set, yet INITIALIZE UPDATE unknown (6D00); no DF AE09 until the
// library makes one. Formatted as a customer card (Jc2Options::applicationDf): DELETE FILE 3F00
// empties 5015 and keeps it, INITIALIZE CARD makes SO PIN 2 and the next PIN is 3.
FamilyCard MakeNorvapasFamily(const FamilyInput& input);
// Historical bytes 06 08 60 84 10 01 87 6F 06 02; the PKCS#15 directory files
// under the card's own identifiers 4000, 4400, 4100, 4500 and 4300; SO PIN 1
// "87654321" and user PIN 2 "1234", 8 bytes padded with FF.
FamilyCard MakeOstrumpasFamily(const FamilyInput& input);
} // namespace CardEmu
