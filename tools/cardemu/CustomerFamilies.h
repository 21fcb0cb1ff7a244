// The customer card families of the emulator's --family table that run the
// Java Card v2 applet: NORVApas (norvapas) and Ostrumpas (ostrumpas). Each
// holds a token labelled with the family's name, a key pair made at start and
// its certificate (iD 45, flagged private) in the DF 5015.
#pragma once

#include "cardemu/Families.h"

namespace CardEmu
{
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
