// A card's contents as a text image that can be saved at every change and read back into a card
// built the same way, so that a card pulled from the reader goes back in as it was:
//   df <path> [aid <hex>]
//   ef <path> <sfi> <read rule> <update rule> <data hex or ->
// and the applet's own statements (Jc2Applet::SaveState). A path is the files from the MF joined
// by '/', each its FID in hex or '@' and the AID of a DF without one. Rules: always, never, pin:<ref>.
// A token without that applet (the Java Card v1 cards) keeps its PINs ("ipin") and keys ("ikey")
// of the card's own ISO commands instead.
#pragma once

#include "cardemu/Card.h"

#include <string>

namespace CardEmu
{

class Jc2Applet;

void SaveCardState(Card& card, const Jc2Applet* applet, std::ostream& out);
// Writes FILE through a temporary file renamed over it; false when that fails.
bool SaveCardState(Card& card, const Jc2Applet* applet, const std::string& file);
// Makes the card's files and the applet's contents those of the image: files missing from it
// are removed, others added or overwritten. Throws std::runtime_error("<file>:<line>: ...").
void LoadCardState(Card& card, Jc2Applet* applet, std::istream& in, const std::string& source = "state");
void LoadCardState(Card& card, Jc2Applet* applet, const std::string& file);

} // namespace CardEmu
