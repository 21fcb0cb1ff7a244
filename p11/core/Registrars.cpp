/*
 * Creates and tears down the process-wide managers and the registrars that tie card types to
 * factory functions. RegisterEveryone makes the two managers first and then one registrar per
 * family in a fixed order; DeregisterEveryone goes through exactly the reverse. Make and Destroy
 * find a family's object through Family::Instance(). The RegisterFactories bodies pair a card type
 * with a factory for each role, such as key, authentication, status or commands, and some families
 * add none.
 */
#include "Registrars.h"

#include "CardAuthenticationJavaCardV2.h"
#include "CardStatusJavaCardV2.h"
#include "DefaultCommands.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"
#include "LibraryLoad.h"
#include "NORVApas.h"
#include "Ostrumpas.h"
#include "P15LayoutWriterJavaCardV2.h"
#include "PapDevice.h"
#include "SessionManager.h"
#include "SlotManager.h"

// Each family is a separate instantiation of CRegistrar and so has its own instance pointer,
// defined once here. A new family needs such a line as well as its entries in RegisterEveryone and
// DeregisterEveryone. The constant initialiser means the pointers are null before any constructor
// runs.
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
    CCardCommands::Register(0, CDefaultCommandsFactoryFunction);
}
void CVuzCardRegistrar::RegisterFactories() {}
void CJavaCardV2Registrar::RegisterFactories()
{
    // In the family's order; a refused role leaves the others registered.
    CP15LayoutWriter::Register(25, CP15LayoutWriterJavaCardV2FactoryFunction);
    // Every role here uses the same card type, 25; a differing number would split the family's
    // roles over two types. No CCardCapabilities factory is registered for it, unlike for the next
    // two families.
    CRsaPrK::Register(25, PrKJavaCardV2FactoryFunction);
    CRsaPuK::Register(25, PuKJavaCardV2FactoryFunction);
    CSKey::Register(25, SKJavaCardV2FactoryFunction);
    CCardAuthentication::Register(25, CCardAuthenticationJavaCardV2FactoryFunction);
    CCardCommands::Register(25, CJavaCardV2CommandsFactoryFunction);
    CCardStatus::Register(25, CCardStatusJavaCardV2FactoryFunction);
    CCardDynamicMemory::Register(25, CCardDynamicMemoryJavaCardV2FactoryFunction);
}
void COstrumpasRegistrar::RegisterFactories()
{
    // Key and status factories are shared with the type 25 family, so a change to them affects
    // these cards too. Authentication, commands and capabilities have factories of their own.
    CRsaPrK::Register(Ostrumpas::CardType, PrKJavaCardV2FactoryFunction);
    CRsaPuK::Register(Ostrumpas::CardType, PuKJavaCardV2FactoryFunction);
    CCardAuthentication::Register(Ostrumpas::CardType, CCardAuthenticationOstrumpasFactoryFunction);
    CCardStatus::Register(Ostrumpas::CardType, CCardStatusJavaCardV2FactoryFunction);
    CCardCommands::Register(Ostrumpas::CardType, COstrumpasCommandsFactoryFunction);
    CCardCapabilities::Register(Ostrumpas::CardType, COstrumpasCardCapabilitiesFactoryFunction);
}
void CNORVApasRegistrar::RegisterFactories()
{
    // The policy is recorded under the same card type as the factories and before them, so it is
    // in place by the time the first factory is registered.
    jc2::RegisterFamilyPolicy(NORVApas::CardType, NORVApas::Policy());
    CRsaPrK::Register(NORVApas::CardType, PrKNORVApasFactoryFunction);
    CRsaPuK::Register(NORVApas::CardType, PuKNORVApasFactoryFunction);
    // Authentication and status are shared with the type 25 family; the keys, dynamic memory,
    // commands and capabilities are this family's own.
    CCardAuthentication::Register(NORVApas::CardType, CCardAuthenticationJavaCardV2FactoryFunction);
    CCardStatus::Register(NORVApas::CardType, CCardStatusJavaCardV2FactoryFunction);
    CCardDynamicMemory::Register(NORVApas::CardType, CCardDynamicMemoryNORVApasFactoryFunction);
    CCardCommands::Register(NORVApas::CardType, CNORVApasCommandsFactoryFunction);
    CCardCapabilities::Register(NORVApas::CardType, CNORVApasCardCapabilitiesFactoryFunction);
}
void CJavaCardV1Registrar::RegisterFactories() {}
void CTelmarpas2Registrar::RegisterFactories() {}
void CNorvapas2Registrar::RegisterFactories() {}
void CJavaCardVxRegistrar::RegisterFactories()
{
    // Type 0 is also used by CDefaultCardRegistrar, but for CCardCommands, so the two entries
    // serve different roles.
    CCardCapabilities::Register(0, CJavaCardCapabilitiesFactoryFunction);
}
void CPapDevicesRegistrar::RegisterFactories()
{
    RegisterPapDevices();
}

// Both are null until RegisterEveryone runs and again after DeregisterEveryone, which is why the
// API functions test them before use.
CSessionManager* globalSessionManager = nullptr;
CGlobalSlotManager* globalSlotManager = nullptr;

namespace
{
// A second RegisterEveryone makes nothing: an object made while its class is
// already recorded would register nothing and be lost.
template <class Family> void Make()
{
    if (!Family::Instance())
        new Family;
}

template <class Family> void Destroy()
{
    // Deleting a null pointer does nothing, so a family that was never made needs no test.
    delete Family::Instance();
}
} // namespace

void RegisterEveryone()
{
    // The null tests keep the existing managers, and the state in them, when this is called again.
    if (!globalSessionManager)
        globalSessionManager = new CSessionManager;
    if (!globalSlotManager)
        globalSlotManager = new CGlobalSlotManager;
    // Capability factories are tried in this order; the catch-all comes last.
    Make<CDefaultCardRegistrar>();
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
    // Reverse order of creation: the registrars go first, so the two managers are still there
    // while they are destroyed.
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
    delete globalSlotManager;
    // Clearing the pointer lets a later RegisterEveryone make a new manager and lets the null
    // tests in the API functions work.
    globalSlotManager = nullptr;
    delete globalSessionManager;
    globalSessionManager = nullptr;
}
