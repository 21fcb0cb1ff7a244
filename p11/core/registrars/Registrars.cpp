/*
 * Ties card type numbers to the factory functions that build each family's classes, and owns the
 * two process-wide managers the PKCS#11 functions work through. Every registrar puts its family's
 * factories into per-role tables under its card type, and families share classes by naming the
 * same factory under different types. RegisterEveryone sets the slot maker, then makes the
 * managers, then one registrar per family, in an order that decides how cards are recognised.
 * DeregisterEveryone takes all but the slot maker down in reverse, registrars before managers.
 */
#include "Registrars.h"

#include "CardAuthenticationJavaCardV2.h"
#include "CardStatusJavaCardV2.h"
#include "CardTokenSlot.h"
#include "DefaultCommands.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV1.h"
#include "P15LayoutWriterJavaCardV1.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"
#include "NORVApas.h"
#include "Norvapas2Capabilities.h"
#include "Norvapas2Family.h"
#include "Ostrumpas.h"
#include "P15LayoutWriterNORVApas.h"
#include "P15LayoutWriterNorvapas2.h"
#include "P15LayoutWriterJavaCardV2.h"
#include "PapDevice.h"
#include "Reader.h"
#include "SessionManager.h"
#include "SlotManager.h"
#include "Telmarpas2.h"
#include "VuzCard.h"

// Each family needs its own definition of the instance pointer. It starts null, which Make reads
// as not yet made. A new family needs a line here, one in RegisterEveryone and one in
// DeregisterEveryone.
template <> CDefaultCardRegistrar* CRegistrar<CDefaultCardRegistrar>::s_instance = nullptr;
template <> CVuzCardRegistrar* CRegistrar<CVuzCardRegistrar>::s_instance = nullptr;
template <> CJavaCardV2Registrar* CRegistrar<CJavaCardV2Registrar>::s_instance = nullptr;
template <> COstrumpasRegistrar* CRegistrar<COstrumpasRegistrar>::s_instance = nullptr;
template <> CNORVApasRegistrar* CRegistrar<CNORVApasRegistrar>::s_instance = nullptr;
template <> CJavaCardV1Registrar* CRegistrar<CJavaCardV1Registrar>::s_instance = nullptr;
template <> CTelmarpas2Registrar* CRegistrar<CTelmarpas2Registrar>::s_instance = nullptr;
template <> CNorvapas2Registrar* CRegistrar<CNorvapas2Registrar>::s_instance = nullptr;
template <> CJavaCardVxRegistrar* CRegistrar<CJavaCardVxRegistrar>::s_instance = nullptr;
template <> CPapDevicesRegistrar* CRegistrar<CPapDevicesRegistrar>::s_instance = nullptr;

// The families' factories arrive with the card framework, the card profiles and
// the PIN-entry devices; each fills its own RegisterFactories.
void CDefaultCardRegistrar::RegisterFactories()
{
    // Type 0 gets its command set here and its capabilities factory from CJavaCardVxRegistrar, so
    // the two registrars together fill that type.
    CCardCommands::Register(0, CDefaultCommandsFactoryFunction);
}
void CVuzCardRegistrar::RegisterFactories()
{
    // The Java Card v2 classes under type 79, recognised by the card's historical bytes.
    CP15LayoutWriter::Register(79, CP15LayoutWriterVuzCardFactoryFunction);
    // The private key class is this card's own, while the public key on the next line is the plain
    // Java Card v2 one; a change to the v2 private key factory does not reach type 79.
    CRsaPrK::Register(79, PrKVuzCardFactoryFunction);
    CRsaPuK::Register(79, PuKJavaCardV2FactoryFunction);
    CCardAuthentication::Register(79, CCardAuthenticationJavaCardV2FactoryFunction);
    CCardStatus::Register(79, CCardStatusJavaCardV2FactoryFunction);
    CCardDynamicMemory::Register(79, CCardDynamicMemoryJavaCardV2FactoryFunction);
    CCardCommands::Register(79, CJavaCardV2CommandsFactoryFunction);
    CCardCapabilities::Register(79, CVuzCardCardCapabilitiesFactoryFunction);
}
void CJavaCardV2Registrar::RegisterFactories()
{
    // In the family's order; a refused role leaves the others registered.
    CP15LayoutWriter::Register(25, CP15LayoutWriterJavaCardV2FactoryFunction);
    CRsaPrK::Register(25, PrKJavaCardV2FactoryFunction);
    CRsaPuK::Register(25, PuKJavaCardV2FactoryFunction);
    // Secret keys have a factory for this type and for norvapas2::CardType; the other registrars
    // here that list card roles leave CSKey out.
    CSKey::Register(25, SKJavaCardV2FactoryFunction);
    CCardAuthentication::Register(25, CCardAuthenticationJavaCardV2FactoryFunction);
    CCardCommands::Register(25, CJavaCardV2CommandsFactoryFunction);
    CCardStatus::Register(25, CCardStatusJavaCardV2FactoryFunction);
    CCardDynamicMemory::Register(25, CCardDynamicMemoryJavaCardV2FactoryFunction);
}
void COstrumpasRegistrar::RegisterFactories()
{
    // Keys and status are borrowed from Java Card v2, so a change to those factories also reaches
    // this card. Authentication, commands and capabilities are its own.
    CRsaPrK::Register(Ostrumpas::CardType, PrKJavaCardV2FactoryFunction);
    CRsaPuK::Register(Ostrumpas::CardType, PuKJavaCardV2FactoryFunction);
    CCardAuthentication::Register(Ostrumpas::CardType, CCardAuthenticationOstrumpasFactoryFunction);
    CCardStatus::Register(Ostrumpas::CardType, CCardStatusJavaCardV2FactoryFunction);
    CCardCommands::Register(Ostrumpas::CardType, COstrumpasCommandsFactoryFunction);
    CCardCapabilities::Register(Ostrumpas::CardType, COstrumpasCardCapabilitiesFactoryFunction);
}
void CNORVApasRegistrar::RegisterFactories()
{
    // The policy goes in under the same card type before the factories, so no factory of this type
    // is registered ahead of it.
    jc2::RegisterFamilyPolicy(NORVApas::CardType, NORVApas::Policy());
    CP15LayoutWriter::Register(NORVApas::CardType, CP15LayoutWriterNORVApasFactoryFunction);
    CRsaPrK::Register(NORVApas::CardType, PrKNORVApasFactoryFunction);
    CRsaPuK::Register(NORVApas::CardType, PuKNORVApasFactoryFunction);
    CCardAuthentication::Register(NORVApas::CardType, CCardAuthenticationJavaCardV2FactoryFunction);
    CCardStatus::Register(NORVApas::CardType, CCardStatusJavaCardV2FactoryFunction);
    CCardDynamicMemory::Register(NORVApas::CardType, CCardDynamicMemoryNORVApasFactoryFunction);
    CCardCommands::Register(NORVApas::CardType, CNORVApasCommandsFactoryFunction);
    CCardCapabilities::Register(NORVApas::CardType, CNORVApasCardCapabilitiesFactoryFunction);
}
void CJavaCardV1Registrar::RegisterFactories()
{
    // Types 23 and 24 get the same classes; the capabilities tell them apart.
    const unsigned char types[] = {23, 24};
    // One role is finished for both types before the next begins: six roles for 23 and 24 make
    // twelve registrations. A role added for one type alone would break the rule that both get the
    // same classes.
    for (unsigned char type : types)
        CP15LayoutWriter::Register(type, CP15LayoutWriterJavaCardV1FactoryFunction);
    for (unsigned char type : types)
        CRsaPrK::Register(type, CPrKJavaCardV1FactoryFunction);
    for (unsigned char type : types)
        CRsaPuK::Register(type, CPuKJavaCardV1FactoryFunction);
    for (unsigned char type : types)
        CCardAuthentication::Register(type, CCardAuthenticationJavaCardV1FactoryFunction);
    for (unsigned char type : types)
        CCardStatus::Register(type, CCardStatusJavaCardV1FactoryFunction);
    for (unsigned char type : types)
        CCardCommands::Register(type, CJavaCardV1CommandsFactoryFunction);
}
void CTelmarpas2Registrar::RegisterFactories()
{
    // The Java Card v2 key files and status; commands, authentication and recognition of its own.
    CRsaPrK::Register(78, PrKJavaCardV2FactoryFunction);
    CRsaPuK::Register(78, PuKJavaCardV2FactoryFunction);
    CCardAuthentication::Register(78, CCardAuthenticationTelmarpas2FactoryFunction);
    CCardStatus::Register(78, CCardStatusJavaCardV2FactoryFunction);
    CCardCommands::Register(78, CTelmarpas2CommandsFactoryFunction);
    CCardCapabilities::Register(78, CTelmarpas2CardCapabilitiesFactoryFunction);
}
void CNorvapas2Registrar::RegisterFactories()
{
    // The Java Card v2 roles under card type 80, then the family's own recogniser.
    const unsigned char type = norvapas2::CardType;
    // Policy first, as for NORVApas. All nine factories below are the family's own, so a change to
    // a Java Card v2 factory function does not replace any of them.
    jc2::RegisterFamilyPolicy(type, norvapas2::Policy());
    CP15LayoutWriter::Register(type, CP15LayoutWriterNorvapas2FactoryFunction);
    CRsaPrK::Register(type, PrKNorvapas2FactoryFunction);
    CRsaPuK::Register(type, PuKNorvapas2FactoryFunction);
    CSKey::Register(type, SKNorvapas2FactoryFunction);
    CCardAuthentication::Register(type, CCardAuthenticationNorvapas2FactoryFunction);
    CCardStatus::Register(type, CCardStatusNorvapas2FactoryFunction);
    CCardDynamicMemory::Register(type, CCardDynamicMemoryNorvapas2FactoryFunction);
    CCardCommands::Register(type, CNorvapas2CommandsFactoryFunction);
    CCardCapabilities::Register(type, CNorvaPas2CardCapabilitiesFactoryFunction);
}
void CJavaCardVxRegistrar::RegisterFactories()
{
    // This is the catch-all recogniser. Registered earlier, it would be tried before the families'
    // own recognisers.
    CCardCapabilities::Register(0, CJavaCardCapabilitiesFactoryFunction);
}
void CPapDevicesRegistrar::RegisterFactories()
{
    RegisterPapDevices();
}

// Both are null until RegisterEveryone runs and again after DeregisterEveryone; callers such as
// C_GetSlotList test for null before use.
CSessionManager* globalSessionManager = nullptr;
CGlobalSlotManager* globalSlotManager = nullptr;

namespace
{
// A second RegisterEveryone makes nothing: an object made while its class is
// already recorded would register nothing and be lost.
template <class Family> void Make()
{
    // The pointer from new is not kept here: the object is reached again through
    // Family::Instance(), which is also how Destroy finds it.
    if (!Family::Instance())
        new Family;
}

template <class Family> void Destroy()
{
    // Deleting a null pointer does nothing, so a family that was never made needs no test.
    delete Family::Instance();
}
} // namespace

// No lock is taken here or in DeregisterEveryone, so the caller must keep the two from
// overlapping.
void RegisterEveryone()
{
    // A reader shows its card's PKCS#15 application as a card token slot.
    CPrynnReader::SetSlotMaker([](CP15Application* application, bool exclusive) -> CTokenSlot*
                               { return new CCardTokenSlot(application, exclusive); });
    // An existing manager is kept, so a repeated call does not drop the sessions or slots it
    // holds.
    if (!globalSessionManager)
        globalSessionManager = new CSessionManager;
    if (!globalSlotManager)
        globalSlotManager = new CGlobalSlotManager;
    // Capability factories are tried in this order; the catch-all comes last.
    Make<CDefaultCardRegistrar>();
    // Recognisers therefore run as type 79, Ostrumpas, NORVApas, 78, norvapas2 and last type 0.
    // Moving a line here can change which family claims a card.
    Make<CVuzCardRegistrar>();
    Make<CJavaCardV2Registrar>();
    Make<COstrumpasRegistrar>();
    Make<CNORVApasRegistrar>();
    Make<CJavaCardV1Registrar>();
    Make<CTelmarpas2Registrar>();
    Make<CNorvapas2Registrar>();
    Make<CJavaCardVxRegistrar>();
    Make<CPapDevicesRegistrar>();
}

void DeregisterEveryone()
{
    Destroy<CPapDevicesRegistrar>();
    Destroy<CJavaCardVxRegistrar>();
    Destroy<CNorvapas2Registrar>();
    Destroy<CTelmarpas2Registrar>();
    Destroy<CJavaCardV1Registrar>();
    Destroy<CNORVApasRegistrar>();
    Destroy<COstrumpasRegistrar>();
    Destroy<CJavaCardV2Registrar>();
    Destroy<CVuzCardRegistrar>();
    Destroy<CDefaultCardRegistrar>();
    // The slot manager goes first, so globalSessionManager still points to a live object while the
    // slot manager is being destroyed.
    delete globalSlotManager;
    // Clearing the pointer lets a later RegisterEveryone build a new manager and makes a repeated
    // delete harmless.
    globalSlotManager = nullptr;
    delete globalSessionManager;
    globalSessionManager = nullptr;
}
