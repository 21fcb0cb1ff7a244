// Key management and random functions: new keys are made through the slot and
// filled by a clone of the mechanism; wrapping and unwrapping run on the card
// for keys that live there and in software over a key's plain encoding
// otherwise.
#include "Attribute.h"
#include "CallFrame.h"
#include "Key.h"
#include "Mechanism.h"
#include "ObjectFunctions.h"
#include "OperationFunctions.h"
#include "Pkcs11Api.h"
#include "Pkcs11Object.h"
#include "SessionManager.h"
#include "SlotManager.h"
#include "pkcs11meta.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
// A plaintext key on its way into or out of a key object: wiped when it goes.
class CWipedBuffer
{
  public:
    // The bytes start as zeros, and WrapInSoftware relies on that: whatever the key's encoding
    // does not overwrite is the block filling.
    explicit CWipedBuffer(CK_ULONG length) : m_bytes(length, 0) {}
    // Runs on every way out of the caller, so an early error return wipes the plaintext too.
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    ~CWipedBuffer()
    {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    // No copies: each buffer stays the one place its plaintext is held and wiped.
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;

    CK_BYTE* Data() { return m_bytes.data(); }

  private:
    // Sized once in the constructor and never grown. A reallocation would free the old block with
    // the key bytes still in it, out of the destructor's reach.
    std::vector<CK_BYTE> m_bytes;
};

// A clone that lives for one call, destroyed through its slot when it goes.
class CCallClone
{
  public:
    // Remembers the session because the clone is both made and destroyed through it; no clone
    // exists until Make or Adopt.
    explicit CCallClone(CK_SESSION_HANDLE hSession) : m_session(hSession) {}
    // Covers the many early returns of the entry points: whichever check fails, the clone held at
    // that moment is handed back. After Release the pointer is null and the session owns the
    // clone.
    ~CCallClone() { P11DestroyMechanismClone(m_session, m_clone); }
    // A copy would hold the same pointer, and the clone would be destroyed twice.
    CCallClone(const CCallClone&) = delete;
    CCallClone& operator=(const CCallClone&) = delete;

    bool Make(const CK_MECHANISM* pMechanism)
    {
        // A false result is what the callers turn into CKR_MECHANISM_INVALID. Call it on an empty
        // holder, since a clone already held would be overwritten without being destroyed.
        return P11CreateMechanismClone(m_session, pMechanism, &m_clone);
    }
    CMechanism* operator->() const { return m_clone; }
    // Lends the clone to a helper for the length of the call; ownership stays here, so the helper
    // must not keep or destroy it.
    CMechanism* Get() const { return m_clone; }
    // The clone goes into the session: it is no longer this call's.
    CMechanism* Release()
    {
        // The pointer is cleared before it is returned, so the destructor cannot destroy a clone
        // that the session now keeps.
        CMechanism* clone = m_clone;
        m_clone = nullptr;
        return clone;
    }
    // Takes over a clone the session held, to be destroyed here like one from Make. The old
    // pointer is overwritten, so the holder must be empty, and the session must have given the
    // clone up first.
    void Adopt(CMechanism* clone) { m_clone = clone; }

  private:
    CK_SESSION_HANDLE m_session;
    CMechanism* m_clone = nullptr;
};

bool MakesTokenObjectInReadOnlySession(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate,
                                       CK_ULONG count)
{
    // A template without CKA_TOKEN counts as asking for a session object, which a read-only
    // session may create, so the session is asked only when a token object is wanted.
    return GetTokenObject(pTemplate, count, false) && globalSessionManager->IsReadOnlySession(hSession);
}

CK_RV SetKeyGenMechanism(CPkcs11Object* key, CK_MECHANISM_TYPE type)
{
    // Records on the object which mechanism generated it. The generating calls do this after the
    // object exists and before the key is filled, and a failure here makes them destroy the
    // object.
    return key->SetAttributeLong(CKA_KEY_GEN_MECHANISM, type);
}

// Makes the object from a temporary key's attributes and checks that the
// session sees it; an object it cannot see is destroyed again.
CK_RV CreateFromTemporary(CK_SESSION_HANDLE hSession, const CKey& temporary, CK_OBJECT_HANDLE_PTR phKey,
                          CPkcs11Object** made)
{
    CK_OBJECT_HANDLE handle = 0;
    // Class and key type are passed as unknown, so the temporary key's own attributes have to name
    // them.
    const CK_RV rv = P11CreateObject(hSession, DV_UNKNOWN_VALUE, DV_UNKNOWN_VALUE, temporary.GetAttributes(),
                                     temporary.GetAttributeCount(), &handle);
    if (rv != CKR_OK)
        return rv;
    if (!P11GetObject(hSession, handle, made))
    {
        // Without this the caller would get an error while an object it has no handle for stayed
        // behind.
        P11DestroyObject(hSession, handle);
        return CKR_KEY_HANDLE_INVALID;
    }
    *phKey = handle;
    // The handle is written only after the lookup succeeded, so on failure the caller's variable
    // keeps its old value.
    return CKR_OK;
}

// A temporary key of the template's class, the template applied without checks.
std::unique_ptr<CKey> TemporaryKey(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass,
                                   const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    // The key type comes from the template, or is unknown when the template gives none. CreateKey
    // can return null, for instance for a class that is not a key, and the template is then not
    // applied.
    std::unique_ptr<CKey> key =
        CKey::CreateKey(hSession, objectClass, GetKeyType(pTemplate, count, DV_UNKNOWN_VALUE));
    if (key)
        key->SetAttributeValue(pTemplate, count, false, false);
    return key;
}

// The application's search must not run while the unwrap looks for an
// unwrapping key on the card: the token's own query answers instead, inside
// this call's frame, so no second lock of the application's mutex is taken.
CK_RV CardHoldsUnwrappingKey(const CCallFrame& frame, CK_SESSION_HANDLE hSession)
{
    // An active search in the session is reported as CKR_OPERATION_ACTIVE before the token is
    // queried, so the query below cannot disturb its results.
    if (globalSessionManager->IsFindActive(hSession))
        return CKR_OPERATION_ACTIVE;
    const CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    const CK_BBOOL yes = CK_TRUE;
    // Both entries must match: secret keys that may unwrap. The values are locals, which is enough
    // because the query ends before this function returns.
    const CK_ATTRIBUTE query[] = {TemplateEntry(CKA_CLASS, &secretKey, sizeof secretKey),
                                  TemplateEntry(CKA_UNWRAP, &yes, 1)};
    CK_OBJECT_HANDLE* handles = nullptr;
    CK_ULONG found = 0;
    if (CK_RV rv = frame.SlotManager()->QueryObjects(frame.SlotID(), query, 2, &handles, &found))
        return rv;
    // The token keeps the handles only until its next search.
    const std::vector<CK_OBJECT_HANDLE> keys(handles, handles ? handles + found : handles);
    for (CK_OBJECT_HANDLE handle : keys)
    {
        // A handle the session cannot resolve, or a key not stored on the token, is passed over.
        // One stored unwrapping key is enough to refuse with CKR_DEVICE_MEMORY, and UnwrapOntoCard
        // asks this before the card is changed.
        CPkcs11Object* key = nullptr;
        if (P11GetObject(hSession, handle, &key) && key->IsStoredOnToken())
            return CKR_DEVICE_MEMORY;
    }
    return CKR_OK;
}

// The card keeps a secret key it unwraps itself as its own wrapping key, known to this session
// only by a handle that wraps and unwraps and never leaves the card. Only a template that asks
// for an unwrapping key and for nothing such a key cannot be goes there: any other token secret
// key is unwrapped here and stored as the token stores secret keys, or refused by the token.
bool AsksForCardWrappingKey(const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    // CKA_UNWRAP has to be present and true; leaving it out is not read as a wish for a card key.
    const CK_ATTRIBUTE* unwrap = GetAttributePtr(pTemplate, count, CKA_UNWRAP);
    if (!unwrap || !AttribToBool(unwrap, false))
        return false;
    // What such a key is, attribute by attribute. An absent attribute is accepted, a given one
    // must have the listed value. A template with CKA_UNWRAP true and CKA_WRAP true passes; add
    // CKA_ENCRYPT true and the answer is false, so C_UnwrapKey goes on to its other routes.
    const struct
    {
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } handle[] = {{CKA_ENCRYPT, false},          {CKA_DECRYPT, false},          {CKA_SIGN, false},
                  {CKA_VERIFY, false},           {CKA_DERIVE, false},           {CKA_WRAP, true},
                  {CKA_SENSITIVE, true},         {CKA_EXTRACTABLE, false},      {CKA_LOCAL, false},
                  {CKA_ALWAYS_SENSITIVE, false}, {CKA_NEVER_EXTRACTABLE, false}};
    for (const auto& attribute : handle)
    {
        const CK_ATTRIBUTE* given = GetAttributePtr(pTemplate, count, attribute.type);
        if (given && AttribToBool(given, attribute.value) != attribute.value)
            return false;
    }
    // A template that carries a value or a length also disqualifies: the handle made for a card
    // key holds neither.
    return !GetAttributePtr(pTemplate, count, CKA_VALUE) && !GetAttributePtr(pTemplate, count, CKA_VALUE_LEN);
}

// Lets the mechanism unwrap straight into the card, for a token credential or for the card's
// wrapping key. The card is first checked for an unwrapping key already there. For the credential
// phKey is left untouched, because no object results; for the wrapping key it receives a session
// handle that stands for the key on the card.
CK_RV UnwrapOntoCard(const CCallFrame& frame, CK_SESSION_HANDLE hSession, CMechanism* clone,
                     CK_OBJECT_CLASS objectClass, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                     const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey)
{
    if (CK_RV rv = CardHoldsUnwrappingKey(frame, hSession))
        return rv;
    if (objectClass == CKO_AUTHENTICATION_OBJECT)
    {
        // The mechanism writes the credential to the card; no object is made.
        CPkcs11Object credential(hSession, CKO_AUTHENTICATION_OBJECT);
        return clone->Unwrap(pWrappedKey, ulWrappedKeyLen, &credential);
    }
    // No object is passed, so the plaintext key does not come back here; the object built below is
    // made from the template and the fixed settings alone.
    if (CK_RV rv = clone->Unwrap(pWrappedKey, ulWrappedKeyLen, nullptr))
        return rv;
    std::unique_ptr<CKey> temporary = TemporaryKey(hSession, CKO_SECRET_KEY, pTemplate, count);
    // Applied after the template, so these win over what the caller wrote. CKA_TOKEN turns false
    // although the template asked for a token object: the key itself is already on the card, and
    // only a session object is made to refer to it.
    const struct
    {
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } settings[] = {{CKA_TOKEN, false},
                    {CKA_LOCAL, false},
                    {CKA_SENSITIVE, true},
                    {CKA_ALWAYS_SENSITIVE, false},
                    {CKA_NEVER_EXTRACTABLE, false},
                    {CKA_ENCRYPT, false},
                    {CKA_DECRYPT, false},
                    {CKA_SIGN, false},
                    {CKA_VERIFY, false},
                    {CKA_WRAP, true},
                    {CKA_UNWRAP, true}};
    for (const auto& setting : settings)
        temporary->SetAttributeBool(setting.type, setting.value);
    CPkcs11Object* made = nullptr;
    if (CK_RV rv = CreateFromTemporary(hSession, *temporary, phKey, &made))
        return rv;
    // Marks the session object as standing for a card key. C_WrapKey and C_UnwrapKey test this
    // mark to choose the card route; without it they would treat the object as a software key that
    // has no value.
    made->SetStoredOnToken(true);
    return CKR_OK;
}

// Unwraps an RSA private key with a secret key that lives on the card. The order is the reverse of
// the software route: the key object is created first, from the template, and the mechanism then
// unwraps into it, so each failure after the creation has to destroy the object again.
CK_RV UnwrapPrivateKeyOnCard(const CCallFrame& frame, CK_SESSION_HANDLE hSession, CMechanism* clone,
                             const CK_MECHANISM* pMechanism, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                             CK_OBJECT_HANDLE_PTR phKey)
{
    static const CK_BYTE zeroIv[8] = {};
    // This route accepts CKM_DES3_CBC_PAD with an IV of exactly eight zero bytes and nothing else.
    // A missing parameter, another length or a single non-zero byte gives CKR_MECHANISM_INVALID
    // before any object is created.
    if (pMechanism->mechanism != CKM_DES3_CBC_PAD || !pMechanism->pParameter ||
        pMechanism->ulParameterLen != sizeof zeroIv ||
        std::memcmp(pMechanism->pParameter, zeroIv, sizeof zeroIv) != 0)
        return CKR_MECHANISM_INVALID;
    // The template must name both class and key type itself: when either is absent the unknown
    // value stands in, which fails the comparison.
    if (GetObjectClass(pTemplate, count, DV_UNKNOWN_VALUE) != CKO_PRIVATE_KEY ||
        GetKeyType(pTemplate, count, DV_UNKNOWN_VALUE) != CKK_RSA)
        return CKR_TEMPLATE_INCONSISTENT;
    std::unique_ptr<CKey> temporary = TemporaryKey(hSession, CKO_PRIVATE_KEY, pTemplate, count);
    CK_OBJECT_HANDLE handle = 0;
    // Created through the slot manager rather than P11CreateObject, since this is a private key
    // meant to be filled by the card operation below.
    if (CK_RV rv = frame.SlotManager()->CreatePrivateKey(frame.SlotID(), hSession, CKK_RSA,
                                                         temporary->GetAttributes(),
                                                         temporary->GetAttributeCount(), &handle))
        return rv;
    CPkcs11Object* key = nullptr;
    if (!P11GetObject(hSession, handle, &key))
    {
        P11DestroyObject(hSession, handle);
        return CKR_KEY_HANDLE_INVALID;
    }
    // The object exists but has no key yet. If the unwrap fails it is destroyed, so no empty
    // private key remains, and phKey is not written.
    if (CK_RV rv = clone->Unwrap(pWrappedKey, ulWrappedKeyLen, key))
    {
        P11DestroyObject(hSession, handle);
        return rv;
    }
    *phKey = handle;
    return CKR_OK;
}

// The length given by the template's CKA_VALUE_LEN: absent or zero is incomplete, a malformed
// number or more than was decrypted inconsistent.
CK_RV TemplateValueLength(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ULONG plainLength,
                          CK_ULONG* keyLength)
{
    const CK_ATTRIBUTE* valueLen = GetAttributePtr(pTemplate, count, CKA_VALUE_LEN);
    if (!valueLen)
        return CKR_TEMPLATE_INCOMPLETE;
    // The size is tested before the number is read, so a value of another width is never taken for
    // a CK_ULONG.
    if (!valueLen->pValue || valueLen->ulValueLen != sizeof(CK_ULONG))
        return CKR_TEMPLATE_INCONSISTENT;
    if (AttribToULong(valueLen, 0) == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // A length beyond the plaintext would make the caller read past the decrypted bytes. With 24
    // bytes decrypted, 20 is accepted and 32 is refused.
    if (AttribToULong(valueLen, 0) > plainLength)
        return CKR_TEMPLATE_INCONSISTENT;
    *keyLength = AttribToULong(valueLen, 0);
    return CKR_OK;
}

// Where the key lies in a software unwrap's plaintext. A raw RSA block is the whole modulus:
// the key is its last bytes, as long as the template's CKA_VALUE_LEN or the key type says, and
// everything before them must be the zeros a raw wrap puts there. A cipher without padding
// carries the block filling behind the key, so a key of variable length takes the template's
// CKA_VALUE_LEN. Otherwise the key is everything that was decrypted.
CK_RV UnwrappedKeyPlace(CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                        const CK_BYTE* plain, CK_ULONG plainLength, CK_ULONG* keyOffset, CK_ULONG* keyLength)
{
    *keyOffset = 0;
    *keyLength = plainLength;
    // Decides whether the length is known from the type alone; an absent type counts as unknown.
    const CK_KEY_TYPE keyType = GetKeyType(pTemplate, count, DV_UNKNOWN_VALUE);
    if (mechanism == CKM_RSA_X_509)
    {
        // Zero means that the key type has no fixed length, and then the template has to supply
        // one.
        const CK_ULONG fixed = pkcs11meta::FixedSecretKeyLength(keyType);
        if (GetAttributePtr(pTemplate, count, CKA_VALUE_LEN) || fixed == 0)
        {
            if (CK_RV rv = TemplateValueLength(pTemplate, count, plainLength, keyLength))
                return rv;
        }
        else
            *keyLength = fixed;
        // Needed for a fixed length, which has not been compared with the plaintext yet. The
        // subtraction below is unsigned, so a key longer than the plaintext would give a huge
        // offset instead of a negative one.
        if (*keyLength > plainLength)
            return CKR_WRAPPED_KEY_INVALID;
        // A template may repeat the length of a fixed-length key but not change it: with a fixed
        // length of 24, a CKA_VALUE_LEN of 16 is inconsistent.
        if (fixed != 0 && *keyLength != fixed)
            return CKR_TEMPLATE_INCONSISTENT;
        *keyOffset = plainLength - *keyLength;
        // Example: a 2048-bit modulus gives 256 bytes. With a key length of 16 the offset is 240,
        // bytes 0 to 239 must be zero and the key is bytes 240 to 255. A non-zero byte before the
        // key means that the block was not made by a raw wrap of a key this long.
        for (CK_ULONG i = 0; i < *keyOffset; ++i)
            if (plain[i] != 0x00)
                return CKR_WRAPPED_KEY_INVALID;
        return CKR_OK;
    }
    // With padding, decryption has already removed the filling; with a fixed-length type the whole
    // plaintext is passed on. Neither needs CKA_VALUE_LEN, so its absence is no error here.
    if (!pkcs11meta::IsBlockCipherWithoutPadding(mechanism) || pkcs11meta::IsFixedLengthSecretKey(keyType))
        return CKR_OK;
    // The filling lies behind the key, so the offset stays 0. A 20-byte secret wrapped in 8-byte
    // blocks decrypts to 24 bytes; CKA_VALUE_LEN 20 keeps the first 20 and drops four zeros.
    return TemplateValueLength(pTemplate, count, plainLength, keyLength);
}

// Decrypts the wrapped key into a wiped buffer, finds the key bytes in it, loads them into a
// temporary key and creates the real object from that key's attributes. Nothing is created in the
// session until the last step, so the earlier failures have no object to clean up.
CK_RV UnwrapInSoftware(CK_SESSION_HANDLE hSession, CMechanism* clone, CK_MECHANISM_TYPE mechanism,
                       CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, const CK_ATTRIBUTE* pTemplate,
                       CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey)
{
    if (CK_RV rv = clone->DecryptInit())
        return rv;
    CK_ULONG plainLength = 0;
    // With a null output this call only asks for the size, which is used to allocate the buffer.
    if (CK_RV rv = clone->Decrypt(pWrappedKey, ulWrappedKeyLen, nullptr, &plainLength))
        return rv;
    CWipedBuffer plain(plainLength);
    // Decrypts for real. plainLength goes in as the room available and comes out as the bytes
    // written, which can be fewer than the size first reported; from here on it, not the buffer's
    // size, bounds the key.
    if (CK_RV rv = clone->Decrypt(pWrappedKey, ulWrappedKeyLen, plain.Data(), &plainLength))
        return rv;
    std::unique_ptr<CKey> temporary =
        TemporaryKey(hSession, GetObjectClass(pTemplate, count, DV_UNKNOWN_VALUE), pTemplate, count);
    // A template that names no key class makes no key: say so rather than
    // answer CKR_OK with no handle.
    if (!temporary)
        return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG keyOffset = 0, keyLength = 0;
    if (CK_RV rv =
            UnwrappedKeyPlace(mechanism, pTemplate, count, plain.Data(), plainLength, &keyOffset, &keyLength))
        return rv;
    // The template's attributes were applied earlier, in TemporaryKey; this adds the key material,
    // which thereby becomes part of the attributes the object is created from.
    if (CK_RV rv = temporary->UnwrapKey(plain.Data() + keyOffset, keyLength))
        return rv;
    CPkcs11Object* made = nullptr;
    // The object pointer is not needed here; the lookup behind it still matters, because it
    // destroys an object the session cannot see.
    return CreateFromTemporary(hSession, *temporary, phKey, &made);
}

// Wrapping in software: the key's plain encoding, filled with zeros to whole
// blocks for a cipher without padding, encrypted by the clone.
CK_RV WrapInSoftware(CMechanism* clone, const CK_MECHANISM* pMechanism, CPkcs11Object* wrappingKey,
                     CPkcs11Object* key, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    CK_ULONG length = 0;
    // A null buffer asks for the length of the encoding. Whatever error the key object gives is
    // reported as CKR_KEY_NOT_WRAPPABLE.
    if (key->WrapKey(nullptr, &length) != CKR_OK)
        return CKR_KEY_NOT_WRAPPABLE;
    CK_ULONG rounded = length;
    if (pkcs11meta::IsBlockCipherWithoutPadding(pMechanism->mechanism))
    {
        // A block size of zero counts as one, which avoids a division by zero and leaves the
        // length as it is.
        const CK_ULONG block = clone->GetBlockSize() ? clone->GetBlockSize() : 1;
        // Rounds up to whole blocks. With 8-byte blocks, 20 becomes (20 + 7) / 8 * 8 = 24, while
        // 24 gives 31 / 8 * 8 = 24 and gains no extra block.
        rounded = (length + block - 1) / block * block;
    }
    CWipedBuffer plain(rounded);
    // The room offered is the rounded size. The key may write less, and the rest stays zero; a
    // reported length above the room is refused.
    CK_ULONG written = rounded;
    if (key->WrapKey(plain.Data(), &written) != CKR_OK || written > rounded)
        return CKR_KEY_NOT_WRAPPABLE;
    // Parameter and key must be set before EncryptInit, which starts the operation with them.
    if (CK_RV rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen))
        return rv;
    clone->SetEncryptionKey(wrappingKey);
    if (CK_RV rv = clone->EncryptInit())
        return rv;
    // Encrypts the rounded length, not the written one, so the zero filling is included. The
    // caller's buffer and length pointer go through unchanged, so the clone also answers a call
    // that only asks for the size.
    return clone->Encrypt(plain.Data(), rounded, pWrappedKey, pulWrappedKeyLen);
}
// The wrapping or unwrapping key of a call, with the results of its three tests.
struct WrappingRole
{
    CK_RV notFound;
    CK_RV typeInconsistent;
    // The permission test as a pointer to a member function, so that one lookup serves both
    // directions. Its argument is the answer for a key that lacks the attribute.
    bool (CPkcs11Object::*allows)(bool) const;
};
const WrappingRole kWrapping{CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
                             &CPkcs11Object::CanWrap};
const WrappingRole kUnwrapping{CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
                               &CPkcs11Object::CanUnwrap};

// Tests the handle, then the key type against the mechanism, then the permission, and returns the
// code of the first that fails. The type has to be read from the object, so the lookup must come
// first. C_WrapKey and C_UnwrapKey differ only in the role they pass.
CK_RV FindWrappingKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE handle,
                      const WrappingRole& role, CPkcs11Object** key)
{
    if (!P11GetObject(hSession, handle, key))
        return role.notFound;
    if (!pkcs11meta::IsKeyTypeConsistent((*key)->GetKeyType(), pMechanism->mechanism))
        return role.typeInconsistent;
    // Absent counts as false.
    if (!((*key)->*role.allows)(false))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    return CKR_OK;
}

// The template as the mechanism checks it: with the class it defaults to when it gives none, so
// that a pair generator tells the public template from the private one.
std::vector<CK_ATTRIBUTE> WithClass(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                    const CK_OBJECT_CLASS& cls)
{
    // Copies the attribute entries but not the values they point to: the caller's template memory
    // must stay valid as long as the result is used.
    std::vector<CK_ATTRIBUTE> out(pTemplate, pTemplate + ulCount);
    bool given = false;
    for (const CK_ATTRIBUTE& a : out)
        given = given || a.type == CKA_CLASS;
    // The added entry points at cls itself, so the class must outlive the returned vector; a
    // temporary passed here would leave a dangling pointer. The const_cast is there because pValue
    // is not a pointer to const.
    if (!given)
        out.push_back({CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls});
    return out;
}
} // namespace

// Makes the key object from the template first and lets the mechanism fill it afterwards.
// Everything that can be refused from the arguments alone is tested before the creation; from then
// on a failure destroys the object, and phKey is written only on success.
CK_RV pkcs11api::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pMechanism || !pTemplate || !phKey)
        return CKR_ARGUMENTS_BAD;
    if (!BooleansWellFormed(pTemplate, ulCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (MakesTokenObjectInReadOnlySession(hSession, pTemplate, ulCount))
        return CKR_SESSION_READ_ONLY;
    // A missing class defaults to the secret key class and passes; a different one is refused.
    if (GetObjectClass(pTemplate, ulCount, CKO_SECRET_KEY) != CKO_SECRET_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    CCallClone clone(hSession);
    if (!clone.Make(pMechanism))
        return CKR_MECHANISM_INVALID;
    if (CK_RV rv = clone->SetOperation(CKF_GENERATE))
        return rv;
    // The mechanism decides the key type. A template without CKA_KEY_TYPE takes it over, and one
    // that names another type is inconsistent.
    const CK_KEY_TYPE keyType = clone->GetKeyType();
    if (GetKeyType(pTemplate, ulCount, keyType) != keyType)
        return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rv = clone->CheckTemplate(pTemplate, ulCount))
        return rv;
    CK_OBJECT_HANDLE handle = 0;
    if (CK_RV rv = P11CreateObject(hSession, CKO_SECRET_KEY, keyType, pTemplate, ulCount, &handle))
        return rv;
    CPkcs11Object* key = nullptr;
    // From here each step runs only while rv is CKR_OK, so all failures meet in the single
    // clean-up below.
    CK_RV rv = P11GetObject(hSession, handle, &key) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    if (rv == CKR_OK)
        rv = SetKeyGenMechanism(key, pMechanism->mechanism);
    if (rv == CKR_OK)
        rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen);
    if (rv == CKR_OK)
        rv = clone->GenerateKey(key);
    if (rv != CKR_OK)
    {
        // An object without a generated value must not stay visible to the session.
        P11DestroyObject(hSession, handle);
        return rv;
    }
    *phKey = handle;
    return CKR_OK;
}

// Follows the course of C_GenerateKey for two objects: check both templates, create both objects
// in one slot call, then let the mechanism fill them together. The two handles are returned
// together or not at all.
CK_RV pkcs11api::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pMechanism || !pPublicKeyTemplate || !pPrivateKeyTemplate || !phPublicKey || !phPrivateKey)
        return CKR_ARGUMENTS_BAD;
    if (!BooleansWellFormed(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        !BooleansWellFormed(pPrivateKeyTemplate, ulPrivateKeyAttributeCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // One token object is enough to refuse the pair in a read-only session, even if the other half
    // is a session object.
    if (MakesTokenObjectInReadOnlySession(hSession, pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        MakesTokenObjectInReadOnlySession(hSession, pPrivateKeyTemplate, ulPrivateKeyAttributeCount))
        return CKR_SESSION_READ_ONLY;
    if (GetObjectClass(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY) != CKO_PUBLIC_KEY ||
        GetObjectClass(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY) != CKO_PRIVATE_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    CCallClone clone(hSession);
    if (!clone.Make(pMechanism))
        return CKR_MECHANISM_INVALID;
    if (CK_RV rv = clone->SetOperation(CKF_GENERATE_KEY_PAIR))
        return rv;
    const CK_KEY_TYPE keyType = clone->GetKeyType();
    // Both halves must agree with the mechanism's key type, and so with each other.
    if (GetKeyType(pPublicKeyTemplate, ulPublicKeyAttributeCount, keyType) != keyType ||
        GetKeyType(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, keyType) != keyType)
        return CKR_TEMPLATE_INCONSISTENT;
    // Static, because the checked templates below keep pointers to these values.
    static const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    // The completed copies serve the checks only; the creation below receives the caller's own
    // templates, with the default class left out.
    const std::vector<CK_ATTRIBUTE> publicChecked =
        WithClass(pPublicKeyTemplate, ulPublicKeyAttributeCount, publicClass);
    const std::vector<CK_ATTRIBUTE> privateChecked =
        WithClass(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, privateClass);
    if (CK_RV rv = clone->CheckTemplate(publicChecked.data(), publicChecked.size()))
        return rv;
    if (CK_RV rv = clone->CheckTemplate(privateChecked.data(), privateChecked.size()))
        return rv;
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    // The slot manager creates both objects in one call. Its error is passed through the frame's
    // Outcome before it is returned, as is a failure of the generation below.
    if (CK_RV rv = frame.SlotManager()->CreateKeyPair(
            frame.SlotID(), hSession, keyType, pPublicKeyTemplate, ulPublicKeyAttributeCount, &publicHandle,
            pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &privateHandle))
        return frame.Outcome(rv);
    CPkcs11Object* publicKey = nullptr;
    CPkcs11Object* privateKey = nullptr;
    // A pair the session cannot see (a private key before login) is not left behind either.
    CK_RV rv =
        P11GetObject(hSession, privateHandle, &privateKey) && P11GetObject(hSession, publicHandle, &publicKey)
            ? CKR_OK
            : CKR_KEY_HANDLE_INVALID;
    if (rv == CKR_OK)
        rv = SetKeyGenMechanism(privateKey, pMechanism->mechanism);
    if (rv == CKR_OK)
        rv = SetKeyGenMechanism(publicKey, pMechanism->mechanism);
    if (rv == CKR_OK)
        rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen);
    if (rv == CKR_OK)
        rv = clone->GenerateKeyPair(privateKey, publicKey);
    if (rv != CKR_OK)
    {
        // Asked before the clean-up below, whose commands leave their own result.
        rv = frame.Outcome(rv);
        // Both halves go whichever step failed, so that no public key is left without its private
        // key.
        P11DestroyObject(hSession, privateHandle);
        P11DestroyObject(hSession, publicHandle);
        return rv;
    }
    *phPublicKey = publicHandle;
    *phPrivateKey = privateHandle;
    return CKR_OK;
}

// Wraps on the card when both keys live there and in software otherwise. On the card route, a call
// that only measures leaves its clone in the session, and the call that fetches the result takes
// it up again.
CK_RV pkcs11api::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                           CK_ULONG_PTR pulWrappedKeyLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    CPkcs11Object* wrappingKey = nullptr;
    if (CK_RV rv = FindWrappingKey(hSession, pMechanism, hWrappingKey, kWrapping, &wrappingKey))
        return rv;
    CPkcs11Object* key = nullptr;
    if (!P11GetObject(hSession, hKey, &key))
        return CKR_KEY_HANDLE_INVALID;
    // An absent CKA_EXTRACTABLE counts as true here, whereas an absent wrap permission counts as
    // false in FindWrappingKey.
    if (!key->IsExtractable(true))
        return CKR_KEY_UNEXTRACTABLE;
    if (!pulWrappedKeyLen)
        return CKR_ARGUMENTS_BAD;

    // A held clone serves only the call that fetches what it measured: same
    // mechanism, same wrapping key, same key. Any other call starts afresh.
    CCallClone clone(hSession);
    // The lookup includes both key handles, so the clone of a measuring call for another key is
    // not picked up.
    CMechanism* held =
        globalSessionManager->GetWrapMechanismFor(hSession, pMechanism->mechanism, hWrappingKey, hKey);
    if (held && pWrappedKey)
    {
        // The session's pointer is cleared before the clone is adopted. Otherwise the session
        // would still point to it after this call's holder had destroyed it.
        globalSessionManager->SetWrapMechanism(hSession, nullptr);
        clone.Adopt(held);
    }
    else
    {
        // Also taken when the caller repeats a size query: the held clone is dropped and the
        // measuring starts again with a new one.
        P11ReleaseWrapMechanism(hSession);
        if (!clone.Make(pMechanism))
            return CKR_MECHANISM_INVALID;
    }
    if (CK_RV rv = clone->SetOperation(CKF_WRAP))
        return rv;
    if (!pkcs11meta::IsKeyClassWrappable(key->GetObjectClass(), pMechanism->mechanism))
        return CKR_KEY_NOT_WRAPPABLE;

    // Both keys must be on the token: a private key as the one to be wrapped and a secret key as
    // the wrapping one. If either is missing there, the key's plain encoding is encrypted by
    // WrapInSoftware.
    const bool onCard = key->GetObjectClass() == CKO_PRIVATE_KEY && key->IsStoredOnToken() &&
                        wrappingKey->GetObjectClass() == CKO_SECRET_KEY && wrappingKey->IsStoredOnToken();
    if (!onCard)
        return WrapInSoftware(clone.Get(), pMechanism, wrappingKey, key, pWrappedKey, pulWrappedKeyLen);
    if (CK_RV rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen))
        return rv;
    clone->SetEncryptionKey(wrappingKey);
    const CK_RV rv = clone->Wrap(pWrappedKey, pulWrappedKeyLen, key);
    // Not done means that the caller still has to fetch the data. The clone then moves into the
    // session under both key handles, and Release keeps this call from destroying it on return.
    if (!P11OperationDone(pWrappedKey, pulWrappedKeyLen, rv))
        globalSessionManager->SetWrapMechanism(hSession, clone.Release(), hWrappingKey, hKey);
    return rv;
}

// Prepares one clone with parameter and unwrapping key, then picks a route: the template is looked
// at first, for keys and credentials that go onto the card, then the place of the unwrapping key,
// and software takes the rest.
CK_RV pkcs11api::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                             CK_OBJECT_HANDLE_PTR phKey)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    CPkcs11Object* unwrappingKey = nullptr;
    if (CK_RV rv = FindWrappingKey(hSession, pMechanism, hUnwrappingKey, kUnwrapping, &unwrappingKey))
        return rv;
    if (!pWrappedKey || !pTemplate || !phKey)
        return CKR_ARGUMENTS_BAD;
    if (!BooleansWellFormed(pTemplate, ulAttributeCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (MakesTokenObjectInReadOnlySession(hSession, pTemplate, ulAttributeCount))
        return CKR_SESSION_READ_ONLY;
    CCallClone clone(hSession);
    if (!clone.Make(pMechanism))
        return CKR_MECHANISM_INVALID;
    // Operation, parameter and key are set here for all three routes, so the helpers start with a
    // clone that is ready to unwrap or decrypt.
    if (CK_RV rv = clone->SetOperation(CKF_UNWRAP))
        return rv;
    if (CK_RV rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen))
        return rv;
    clone->SetEncryptionKey(unwrappingKey);

    // Unlike the generating calls there is no default class: without CKA_CLASS the first route is
    // not taken, and the other two refuse the template.
    const CK_OBJECT_CLASS objectClass = GetObjectClass(pTemplate, ulAttributeCount, DV_UNKNOWN_VALUE);
    const bool onToken = GetTokenObject(pTemplate, ulAttributeCount, false);
    // A secret key needs both CKA_TOKEN and a template fit for a card wrapping key; a credential
    // needs only CKA_TOKEN.
    if ((objectClass == CKO_SECRET_KEY && onToken && AsksForCardWrappingKey(pTemplate, ulAttributeCount)) ||
        (objectClass == CKO_AUTHENTICATION_OBJECT && onToken))
        return UnwrapOntoCard(frame, hSession, clone.Get(), objectClass, pWrappedKey, ulWrappedKeyLen,
                              pTemplate, ulAttributeCount, phKey);
    // A secret key on the card can unwrap only RSA private keys on this route. A template for
    // another kind of key is refused there and does not fall back to software.
    if (unwrappingKey->GetObjectClass() == CKO_SECRET_KEY && unwrappingKey->IsStoredOnToken())
        return UnwrapPrivateKeyOnCard(frame, hSession, clone.Get(), pMechanism, pWrappedKey, ulWrappedKeyLen,
                                      pTemplate, ulAttributeCount, phKey);
    return UnwrapInSoftware(hSession, clone.Get(), pMechanism->mechanism, pWrappedKey, ulWrappedKeyLen,
                            pTemplate, ulAttributeCount, phKey);
}

// Creates the object from the template and lets the mechanism derive the value into it from the
// base key. As in C_GenerateKey, a failure after the creation destroys the object and leaves phKey
// untouched.
CK_RV pkcs11api::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                             CK_OBJECT_HANDLE_PTR phKey)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    CPkcs11Object* baseKey = nullptr;
    if (!P11GetObject(hSession, hBaseKey, &baseKey))
        return CKR_KEY_HANDLE_INVALID;
    if (!pTemplate || !phKey)
        return CKR_ARGUMENTS_BAD;
    if (!BooleansWellFormed(pTemplate, ulAttributeCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A private object needs a logged-in user. An absent CKA_PRIVATE counts as false, so such a
    // template passes without a login.
    if (GetPrivate(pTemplate, ulAttributeCount, CK_FALSE) && !globalSessionManager->IsUserSession(hSession))
        return CKR_USER_NOT_LOGGED_IN;
    if (MakesTokenObjectInReadOnlySession(hSession, pTemplate, ulAttributeCount))
        return CKR_SESSION_READ_ONLY;
    CCallClone clone(hSession);
    if (!clone.Make(pMechanism))
        return CKR_MECHANISM_INVALID;
    if (CK_RV rv = clone->SetOperation(CKF_DERIVE))
        return rv;
    CK_OBJECT_HANDLE handle = 0;
    // The mechanism gives no class or type here, unlike in C_GenerateKey; both are passed as
    // unknown and are left to the template.
    if (CK_RV rv = P11CreateObject(hSession, DV_UNKNOWN_VALUE, DV_UNKNOWN_VALUE, pTemplate, ulAttributeCount,
                                   &handle))
        return rv;
    CPkcs11Object* key = nullptr;
    CK_RV rv = P11GetObject(hSession, handle, &key) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    if (rv == CKR_OK)
        rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen);
    // The base key is the source and the new object the target; swapping them would derive into
    // the caller's existing key.
    if (rv == CKR_OK)
        rv = clone->DeriveKey(baseKey, key);
    if (rv != CKR_OK)
    {
        P11DestroyObject(hSession, handle);
        return rv;
    }
    *phKey = handle;
    return CKR_OK;
}

CK_RV pkcs11api::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    // The seed goes to the slot that the frame found for this session; the slot manager's answer
    // is returned unchanged.
    return frame.SlotManager()->SeedRandom(frame.SlotID(), pSeed, ulSeedLen);
}

CK_RV pkcs11api::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    // A null buffer is accepted when zero bytes are asked for and refused for any other length.
    if (!pRandomData && ulRandomLen != 0)
        return CKR_ARGUMENTS_BAD;
    return frame.SlotManager()->GenerateRandom(frame.SlotID(), pRandomData, ulRandomLen);
}
