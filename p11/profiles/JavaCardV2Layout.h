// Administrative commands of the Java Card v2 applet, built on the stack over
// the card object by the classes that manage the card's structure.
#pragma once

#include "Prynn23Smartcard.h"

#include <vector>

class CJavaCardV2Layout
{
  public:
    // The machine's PIN policies, one sub-key per policy name.
    static const char* const PoliciesKeyPath;

    explicit CJavaCardV2Layout(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}
    virtual ~CJavaCardV2Layout() = default;

    // Copies the named policy from the registry into the PIN's policy
    // parameters, as far as the applet's policy version for the PIN carries
    // them. 0 for an empty name or a PIN that takes no policy; 23 without PIN
    // policies on the card; 25 when the policy is not in the registry.
    TarskCard::RV SetPINPolicy(unsigned char keyRef, const char* policyName);

    // GET DATA 01 02: free bytes, RSA key-pair slots, authentication objects.
    // An answer of fewer than 6 bytes is a failure (2) with the outputs untouched.
    TarskCard::RV GetMemoryStatus(unsigned long& free, unsigned char& rsaKeys, unsigned char& unused,
                                  unsigned char& authObjects, unsigned char& authObjectsToo);
    TarskCard::RV CreateEF(unsigned short fid, unsigned char block, unsigned short size,
                           const CBinString& readAcl, const CBinString& updateAcl);
    TarskCard::RV DeleteEF(unsigned short fid);
    // Of the current EF. 6A80 for a size below 8000 is taken as done: the
    // applet answers so when the file already has room.
    TarskCard::RV ResizeEF(unsigned short size);
    // A new EF in the dynamic directory 4302 holding data; path gets its
    // path. It takes the lowest identifier of the object range that named
    // does not hold, the next one only while the card says it exists (6A89),
    // at most MaxIdentifierDraws times. Never a random one: a file a cut
    // creation leaves without its entry is then found again, the card giving
    // no list of a DF's files.
    TarskCard::RV CreateDataObject(const CBinString& data, TarskCard::BlockPath& path, bool isPrivate,
                                   const std::vector<unsigned short>& named = {});
    virtual TarskCard::RV CreateCertificateObject(const CBinString& data, TarskCard::BlockPath& path,
                                                  bool isPrivate,
                                                  const std::vector<unsigned short>& named = {})
    {
        return CreateDataObject(data, path, isPrivate, named);
    }
    // The identifiers of DF 4302 that object files take, from below, skipping the named ones: at
    // most count of them.
    static std::vector<unsigned short> UnnamedObjectFids(const std::vector<unsigned short>& named,
                                                         unsigned count);
    // Deletes the files of DF 4302 at the lowest identifiers no entry names, up to the first that
    // is not there: what cut creations left; then those at an identifier next to a named one, where
    // a deletion cut after its entry leaves its file. RV_OK once none is left.
    TarskCard::RV RemoveUnnamedObjectFiles(const std::vector<unsigned short>& named);
    // The unnamed identifiers of the object range next to a named one, from below.
    static std::vector<unsigned short> NeighbourObjectFids(const std::vector<unsigned short>& named);

    // Keys. Each exchange with Le 1 answers the key reference the applet gave.
    // owner 1: both lists of the new key are the user's; else the security
    // officer's or the user's.
    TarskCard::RV GenerateKeyPair(unsigned char owner, unsigned short bits, unsigned char usage,
                                  unsigned char& keyRef);
    TarskCard::RV CreateSecretKeySlot(unsigned char owner, unsigned char bits, unsigned char usage,
                                      unsigned char& keyRef);
    // kind 03 private key, 04 public key; blob through the import buffer.
    TarskCard::RV ImportRsaKey(unsigned char kind, const CBinString& blob, unsigned char usage,
                               const CBinString& acl1, const CBinString& acl2, unsigned char& keyRef);
    TarskCard::RV ImportPrivateKey(const CBinString& blob, unsigned char usage, unsigned char& keyRef);
    TarskCard::RV ImportPublicKey(const CBinString& blob, unsigned char usage, unsigned char& keyRef);
    TarskCard::RV UnwrapPrivateKey(const CBinString& wrapped, unsigned char usage, unsigned char& keyRef);
    // The answer names the EF that holds the wrapped key (length, identifier):
    // read, then deleted. Another answer than 4 bytes is a failure (2).
    TarskCard::RV WrapPrivateKey(unsigned char keyRef, CBinString& wrapped);
    TarskCard::RV DeleteKeyPair(unsigned char keyRef);
    TarskCard::RV DeleteSecretKey(unsigned char keyRef);
    // The import buffer EF AE09 in the DF AE09, made anew for the blob.
    TarskCard::RV WriteImportInputBuffer(const CBinString& blob);
    // Deletes the import buffer (it may hold a key in plain) when the card has one; RV_OK once the
    // card has none. Leaves the master file selected.
    TarskCard::RV RemoveImportBuffer();
    // Selects the DF of the import buffer; a family may make it when missing.
    virtual TarskCard::RV EnterImportDf();
    // Key commands addressed by kind (80 39 kind ref, or 80 1E on an applet of even INS bytes).
    TarskCard::RV DeleteKey(unsigned char kind, unsigned char keyRef);
    // 80 3C P1 ref with data: the applet's key import commands (05 no wrapping, 06 secret value).
    TarskCard::RV KeyCommand(unsigned char p1, unsigned char keyRef, const CBinString& data, bool secured);

    // The applet's own administration. INITIALIZE CARD goes under secure
    // messaging when the applet offers or requires it; soPin as the caller
    // padded it; the creation commands answer the key reference given.
    TarskCard::RV InitializeCard(unsigned char soMinLength, unsigned char soLength, unsigned char soRetries,
                                 const CBinString& soPin, unsigned char c, unsigned char d, unsigned char e);
    // GET DATA 01 03: four bytes as they come.
    TarskCard::RV GetAppletVersion(unsigned char& a, unsigned char& b, unsigned char& c, unsigned char& d);
    TarskCard::RV CreatePIN(bool flag, unsigned char retries, unsigned char minLength,
                            unsigned char maxLength, const CBinString& acl, unsigned char& keyRef);
    TarskCard::RV CreateFingerprint(bool flag, unsigned char retries, bool hybrid, const CBinString& acl,
                                    unsigned char& keyRef);
    TarskCard::RV CreateAuthKey(bool flag, unsigned char retries, const CBinString& acl,
                                unsigned char& keyRef);
    TarskCard::RV DeleteAuthObj(unsigned char keyRef);
    TarskCard::RV CreateDF(unsigned short fid, unsigned short size, const CBinString& acl);
    TarskCard::RV DeleteDF(unsigned short fid) { return DeleteEF(fid); }
    TarskCard::RV DeleteMF() { return DeleteEF(0x3F00); }
    TarskCard::RV SetSecureMessaging(bool on);

    static constexpr unsigned short ImportBufferFid = 0xAE09;
    static constexpr unsigned char ImportBufferBlock = 9;
    static constexpr unsigned short DynamicDF = 0x4302;
    static constexpr unsigned char ObjectBlock = 32;
    static constexpr unsigned MaxIdentifierDraws = 16;
    // The identifiers object files take in DF 4302; the card's own files lie outside.
    static constexpr unsigned short FirstObjectFid = 0x0001;
    static constexpr unsigned short LastObjectFid = 0x3000;

  private:
    // A key pair object or secret key slot of the size, usage and owner's lists.
    TarskCard::RV CreateKeyObject(unsigned int header, unsigned char owner, const CBinString& bits,
                                  unsigned char usage, unsigned char& keyRef);
    // Exchange with Le 1: the key reference comes back.
    TarskCard::RV ExchangeForKeyRef(unsigned int header, const CBinString& data, unsigned char& keyRef);
    // The import or unwrap through the buffer; the buffer goes whatever the result, and a key
    // imported counts only once it is gone.
    TarskCard::RV ThroughImportBuffer(unsigned int header, const CBinString& blob, const CBinString& data,
                                      unsigned char& keyRef);
    bool EvenIns() const;
    // In the import buffer's DF: deletes the EF, or finds it gone.
    // length: the buffer's, for clearing it when the card keeps it (its own size when it tells).
    TarskCard::RV DeleteImportBufferHere(unsigned long length = 0);

  protected:
    CBinString UserList() const;

    Prynn23Card::CPrynn23Smartcard* mCard;
};
