// What sets a card family built over the Java Card v2 code apart from the
// maker's applet: the key references of its two PINs, access-control lists
// fixed instead of built from the multi-factor information, whether anything
// goes under secure messaging, the files that make its master file, and how
// much its crypto input buffer takes. The v2 command set, layout and lists ask
// the policy of the card's type; a type that registered none is the maker's.
#pragma once

#include <vector>

#include "BinString.h"
#include "CardCommands.h"

class CCardCapabilities;
class CTransportAPDU;
namespace Prynn23Card
{
class CPrynn23Smartcard;
}

namespace jc2
{
struct FamilyPolicy
{
    unsigned char soRef = 1;
    unsigned char userRef = 2;
    // Fixed lists in the applet's encoding; empty: built from the multi-factor information.
    CBinString userList;
    CBinString soOrUserList;
    // False: every command goes plain, whatever the capabilities say.
    bool secureMessaging = true;
    // Selected in this order whenever the card returns to its master file.
    std::vector<unsigned short> masterFile{0x3F00};
    size_t cryptoBufferLimit = 256;
};

// Registered by a family's registrar at load; a second registration of a type replaces the first.
void RegisterFamilyPolicy(unsigned char cardType, const FamilyPolicy& policy);
void DeregisterFamilyPolicy(unsigned char cardType);

// A copy, so that a registration at unload cannot pull it away; the maker's
// applet's policy for a type without one, or without capabilities.
FamilyPolicy PolicyFor(unsigned char cardType);
FamilyPolicy PolicyFor(CCardCapabilities* capabilities);
FamilyPolicy PolicyFor(Prynn23Card::CPrynn23Smartcard* card);

// The lists of the card's family: the security officer alone, the user, the
// security officer or the user.
CBinString SoList(Prynn23Card::CPrynn23Smartcard* card);
CBinString UserList(Prynn23Card::CPrynn23Smartcard* card);
CBinString SoOrUserList(Prynn23Card::CPrynn23Smartcard* card);

// SELECT of each file of the policy's master file; the result of the last.
TarskCard::RV SelectMasterFile(CTransportAPDU& transport, const FamilyPolicy& policy);
} // namespace jc2
