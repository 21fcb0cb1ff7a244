// Value names of a card entry in the registry file, as the unknown-card
// registration copies them from a template entry.
#pragma once

#include <string>

// These strings are the exact value names, spaces and hyphens included, so "Key-set signature" and
// "Key set version" must keep their different spelling. Being static, they exist separately in
// every source file that includes this header, and their short identifiers, such as Name, land in
// the global namespace there.
static const std::string ATR = "ATR";
static const std::string ATRMask = "ATRMask";
static const std::string CryptoProvider = "Crypto Provider";
static const std::string UNIXAppletPath = "UNIXAppletPath";
static const std::string AppletPath = "AppletPath";
static const std::string TransportPin = "TransportPin";
static const std::string Name = "Name";
static const std::string Diversification = "Diversification";
static const std::string MasterKey = "Master key";
static const std::string AEKey = "AE key";
static const std::string MACKey = "MAC key";
static const std::string KEKKey = "KEK key";
static const std::string C6load = "C6load";
static const std::string C6inst = "C6inst";
static const std::string C7load = "C7load";
static const std::string C7inst = "C7inst";
static const std::string C8load = "C8load";
static const std::string C8inst = "C8inst";
// Unlike the C6, C7 and C8 names above, this one is not listed in dwordValueNames below.
static const std::string CAinst = "CAinst";
static const std::string GarbageCollector = "Garbage collector";
static const std::string BlockSize = "Block size";
static const std::string ChipManufacturer = "Chip manufacturer";
static const std::string ChipType = "Chip type";
static const std::string AppletSignature = "AppletSignature";
static const std::string KeySetSignature = "Key-set signature";
static const std::string AppletType = "AppletType";
static const std::string AppletType1 = "AppletType1";
static const std::string AppletType2 = "AppletType2";
static const std::string AppletType3 = "AppletType3";
static const std::string AppletType4 = "AppletType4";
static const std::string AppletType5 = "AppletType5";
static const std::string AppletType6 = "AppletType6";
static const std::string AppletType7 = "AppletType7";
static const std::string AppletType8 = "AppletType8";
static const std::string AppletType9 = "AppletType9";
// The array below copies these strings during static initialisation, which runs from top to bottom
// within a source file. Every name it uses must therefore be defined above it; a name defined
// later would still be unconstructed when copied. Its size follows from the initialiser, so a new
// DWORD name needs only an entry at the right place in the order.
static const std::string KeySetVersion = "Key set version";

// The names whose registry values are DWORDs, in the order the registration writes them.
static const std::string dwordValueNames[] = {
    Diversification, C6load,        C6inst,           C7load,      C7inst,           C8load,
    C8inst,          KeySetVersion, GarbageCollector, BlockSize,   ChipManufacturer, ChipType,
    AppletType,      AppletType1,   AppletType2,      AppletType3, AppletType4,      AppletType5,
    AppletType6,     AppletType7,   AppletType8,      AppletType9,
};
