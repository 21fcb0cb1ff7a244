// Card profiles: the layout and PIN parameters used to format cards of some
// models (file sizes, number of keys, PIN lengths and retries, fingerprint
// parameters, policies). They come from the machine registry and from the seven
// profiles built into the library; every model has a default profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BinString.h"
#include "Regwrapper.h"

// A new profile holds the values that absent registry values stand for.
class CP15CardProfile
{
  public:
    // Reads the profile stored under `key` below the profiles key; false, with
    // this profile unchanged, when the key cannot be opened or lacks a fitting
    // "ModelID" or "Name".
    bool LoadFromConfiguration(const std::string& key);
    // Writes every field under `key` below the profiles key, which is created;
    // false when it cannot be.
    bool SaveToConfiguration(const std::string& key) const;

    // One of the comma-separated model identifiers, trimmed, equals modelId.
    bool Match(const std::string& modelId) const;
    // modelId contains one of the (non-empty) model identifiers.
    bool PartialMatch(const std::string& modelId) const;

    // The canonical security condition in CredentialScenarios, by its own
    // length: it may hold 00 bytes (table position 0).
    size_t CredentialScenariosLength() const;
    bool SameCredentialScenarios(const CP15CardProfile& other) const;
    void SetCredentialScenarios(const CBinString& canonical); // emptied when it does not fit

    char ProfileKey[64] = {};
    char ModelID[2048] = {};
    char Name[64] = {};
    uint16_t Size = 32768;
    uint16_t LenEfHdr = 0;
    uint16_t ODF = 50;
    uint16_t TokenInfo = 117;
    uint16_t UnusedSpace = 120;
    uint16_t PrKDF = 256;
    uint16_t PuKDF = 256;
    uint16_t SKDF = 128;
    uint16_t CDF = 256;
    uint16_t DODF = 256;
    uint16_t AODF = 255;
    uint16_t PublicSpace = 0;
    uint16_t PrivateSpace = 0;
    uint16_t NumRsaKeys = 6;
    uint16_t NumPins = 2;
    uint8_t MaxPukLen = 15;
    uint8_t MinPukLen = 4;
    uint8_t MaxPukRetries = 3;
    uint8_t MaxPinLen = 15;
    uint8_t MinPinLen = 4;
    uint8_t MaxPinRetries = 3;
    char TransportPin[9] = {};
    char PukPolicy[64] = {};
    char PinPolicy[64] = {};
    bool SkipSetPolicy = false;
    bool ArePinAnAuthKey = false;
    uint16_t NumFingerPrints = 0;
    uint16_t FingerPrintSize = 0;
    uint8_t FingerPrintThreshold = 0;
    uint8_t FingerPrintAlgorithm = 0;
    uint8_t JavaAppletType = 0;
    uint8_t NumericalPinForced = 0;
    uint16_t SafeBootPublicSpace = 0;
    uint16_t SafeBootPrivateSpace = 0;
    uint16_t IgelClientPublicSpace = 0;
    unsigned char CredentialScenarios[128] = {};
    uint16_t NumRetriesFingerprint = 10;
    uint8_t MaxSignerPinLen = 15;
    uint8_t MinSignerPinLen = 6;
    uint8_t MaxSignerPinRetries = 3;
    uint16_t PinTimeout = 0xFFFF; // FFFF: none
};

// The profiles of one model identifier: the registry's profiles for it, in
// registry order, and its default profile last.
class CP15CardProfileList
{
  public:
    explicit CP15CardProfileList(const std::string& modelId);

    const std::string& GetModelID() const { return mModelId; }
    bool GetDefaultProfile(CP15CardProfile& profile) const;
    // The first listed profile named as the active profile; false when none is.
    bool GetActiveProfile(CP15CardProfile& profile) const;
    size_t GetNumCardProfiles() const { return mProfiles.size(); }
    bool GetCardProfileName(size_t index, CBinString& name) const;
    bool GetCardProfile(size_t index, CP15CardProfile& profile) const;

    // The machine's "Active profile"; "Default profile" when it cannot be read.
    static CBinString GetActiveProfileName();
    // Sets "Active profile" in the existing profiles key; the registry's result.
    static Regwrapper::LONG SetActiveProfileName(const std::string& name);

    // Writes the built-in profiles to the registry, each under its profile key.
    static bool SaveConfiguration();
    // Writes the registry's profiles named "Default profile" as the source text of a built-in table.
    static bool DumpConfiguration(const char* path);

    static const std::vector<CP15CardProfile>& GetBuiltInProfiles();

  private:
    void LoadConfiguration();

    std::string mModelId;
    CP15CardProfile mDefault;
    std::vector<CP15CardProfile> mProfiles;
};
