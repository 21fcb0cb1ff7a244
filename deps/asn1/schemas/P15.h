// PKCS #15 structures that the token library handles without a schema tree: slice paths that pick
// one field out of a directory entry, an UnusedSpace record or an ODF record, and the small DER
// builders the entries are written with. Only the token library's copy has them.
#pragma once

#include "DerCodec.h"

#include <cstdint>

#ifdef DV_BINSTRING_TEVRA
#error "the PKCS #15 helpers belong to the token library's copy of the ASN.1 library"
#endif

// 03, length, the unused-bits count, the bytes.
CDerString BIT_STRING(unsigned char unusedBits, const CBinString& bytes);
// 0C, length, the text (a C string).
CDerString UTF8String(const char* text);
CDerString UTF8String(const CBinString& text);
// (A0 | n), length, content; nothing when the content is empty (an absent OPTIONAL component).
CDerString CS_EXPLICIT(unsigned char n, const CBinString& content);

namespace P15
{

// The alternatives of PKCS #15 SecretKeyType, by their number.
enum ESecretKeyTypeChoice
{
    genericSecretKey = 0,
    rc2key = 1,
    rc4key = 2,
    desKey = 3,
    des2Key = 4,
    des3Key = 5,
    castKey = 6,
    cast3Key = 7,
    cast128Key = 8,
    rc5Key = 9,
    ideaKey = 10,
    skipjackKey = 11,
    batonKey = 12,
    juniperKey = 13,
    rc6Key = 14,
    otherKey = 15
};

// Flag bytes, in the top bits as BIT STRING writes them.
constexpr unsigned char FlagPrivate = 0x80;
constexpr unsigned char FlagModifiable = 0x40;

constexpr uint16_t UsageEncrypt = 0x8000;
constexpr uint16_t UsageDecrypt = 0x4000;
constexpr uint16_t UsageSign = 0x2000;
constexpr uint16_t UsageSignRecover = 0x1000;
constexpr uint16_t UsageWrap = 0x0800;
constexpr uint16_t UsageUnwrap = 0x0400;
constexpr uint16_t UsageVerify = 0x0200;
constexpr uint16_t UsageVerifyRecover = 0x0100;
constexpr uint16_t UsageDerive = 0x0080;
constexpr uint16_t UsageNonRepudiation = 0x0040;

constexpr unsigned char AccessSensitive = 0x80;
constexpr unsigned char AccessExtractable = 0x40;
constexpr unsigned char AccessAlwaysSensitive = 0x20;
constexpr unsigned char AccessNeverExtractable = 0x10;
constexpr unsigned char AccessLocal = 0x08;

// BIT_STRING(6, byte): private and modifiable.
CDerString CommonObjectFlags(unsigned char flags);
// BIT_STRING(6, two bytes big-endian): the ten key usages.
CDerString KeyUsageFlags(uint16_t usage);
// BIT_STRING(3, byte): the five key access flags.
CDerString KeyAccessFlags(unsigned char flags);

// SEQUENCE { OCTET STRING path, and only when both are not -1: INTEGER index, [0] length }.
CDerString Path(const CBinString& pathBytes, long index, long length);
// Over one FID (0xFFFF: the empty path) or over count FIDs.
CDerString PathEncode(uint16_t fid, long index, long length);
CDerString PathEncode(const uint16_t* fids, unsigned count, long index, long length);
// The path's FIDs (at most maxCount, two bytes each; an odd last byte fails), index and length (-1
// when absent). True when at least one FID was read and index and length are both there.
bool PathDecode(const CBinString& der, uint16_t* fids, unsigned maxCount, unsigned& count, long& index,
                long& length);

// SEQUENCE { common, class, [0] subClass, [1] type }: every key entry is written with it.
CDerString SecretKeyObject_GenericSecretKeyAttributes_(const CBinString& common,
                                                       const CBinString& classAttributes,
                                                       const CBinString& subClassAttributes,
                                                       const CBinString& typeAttributes);
// SEQUENCE { common, class, [1] type }: certificate, attribute-certificate and data-object entries.
CDerString DataObject_Opaque_(const CBinString& common, const CBinString& classAttributes,
                              const CBinString& typeAttributes);
// 0: the object; 1 to 14: the object under [choice - 1] (constructed kept); 15: [14] around the
// object; any other choice: nothing.
CDerString SecretKeyType(int choice, const CBinString& object);

// Slice paths (CDerIterator::Slice) of the entry layouts, named kind_part_field.
extern const char* const privateRSAKey_classAttributes_accessFlags;
extern const char* const privateRSAKey_classAttributes_iD;
extern const char* const privateRSAKey_classAttributes_keyReference;
extern const char* const privateRSAKey_classAttributes_native;
extern const char* const privateRSAKey_classAttributes_usage;
extern const char* const privateRSAKey_commonObjectAttributes_authID;
extern const char* const privateRSAKey_commonObjectAttributes_flags;
extern const char* const privateRSAKey_commonObjectAttributes_label;
extern const char* const privateRSAKey_subClassAttributes_subjectName_rdnSequence;
extern const char* const privateRSAKey_typeAttributes_keyInfo;
extern const char* const privateRSAKey_typeAttributes_modulusLength;
extern const char* const privateRSAKey_typeAttributes_value_indirect_path;

extern const char* const privateECCKey_classAttributes_accessFlags;
extern const char* const privateECCKey_classAttributes_iD;
extern const char* const privateECCKey_classAttributes_keyReference;
extern const char* const privateECCKey_classAttributes_native;
extern const char* const privateECCKey_classAttributes_usage;
extern const char* const privateECCKey_commonObjectAttributes_authID;
extern const char* const privateECCKey_commonObjectAttributes_flags;
extern const char* const privateECCKey_commonObjectAttributes_label;
extern const char* const privateECCKey_subClassAttributes_subjectName_rdnSequence;
extern const char* const privateECCKey_typeAttributes_keyInfo;
extern const char* const privateECCKey_typeAttributes_value_indirect_path;

extern const char* const publicRSAKey_classAttributes_accessFlags;
extern const char* const publicRSAKey_classAttributes_iD;
extern const char* const publicRSAKey_classAttributes_keyReference;
extern const char* const publicRSAKey_classAttributes_native;
extern const char* const publicRSAKey_classAttributes_usage;
extern const char* const publicRSAKey_commonObjectAttributes_authID;
extern const char* const publicRSAKey_commonObjectAttributes_flags;
extern const char* const publicRSAKey_commonObjectAttributes_label;
extern const char* const publicRSAKey_subClassAttributes_subjectName;
extern const char* const publicRSAKey_typeAttributes_keyInfo;
extern const char* const publicRSAKey_typeAttributes_modulusLength;
extern const char* const publicRSAKey_typeAttributes_value;

extern const char* const publicECCKey_classAttributes_accessFlags;
extern const char* const publicECCKey_classAttributes_iD;
extern const char* const publicECCKey_classAttributes_keyReference;
extern const char* const publicECCKey_classAttributes_native;
extern const char* const publicECCKey_classAttributes_usage;
extern const char* const publicECCKey_commonObjectAttributes_authID;
extern const char* const publicECCKey_commonObjectAttributes_flags;
extern const char* const publicECCKey_commonObjectAttributes_label;
extern const char* const publicECCKey_subClassAttributes_subjectName;
extern const char* const publicECCKey_typeAttributes_keyInfo;
extern const char* const publicECCKey_typeAttributes_value;

extern const char* const secretKey_classAttributes_accessFlags;
extern const char* const secretKey_classAttributes_iD;
extern const char* const secretKey_classAttributes_keyReference;
extern const char* const secretKey_classAttributes_native;
extern const char* const secretKey_classAttributes_usage;
extern const char* const secretKey_commonObjectAttributes_authID;
extern const char* const secretKey_commonObjectAttributes_flags;
extern const char* const secretKey_commonObjectAttributes_label;
extern const char* const secretKey_subClassAttributes_keyLen;
extern const char* const secretKey_typeAttributes_value;

extern const char* const x509Certificate_classAttributes_authority;
extern const char* const x509Certificate_classAttributes_iD;
extern const char* const x509Certificate_commonObjectAttributes_authID;
extern const char* const x509Certificate_commonObjectAttributes_flags;
extern const char* const x509Certificate_commonObjectAttributes_label;
extern const char* const x509Certificate_typeAttributes_issuer;
extern const char* const x509Certificate_typeAttributes_serialNumber;
extern const char* const x509Certificate_typeAttributes_subject;
extern const char* const x509Certificate_typeAttributes_value;

extern const char* const x509AttributeCertificate_classAttributes_authority;
extern const char* const x509AttributeCertificate_classAttributes_iD;
extern const char* const x509AttributeCertificate_commonObjectAttributes_authID;
extern const char* const x509AttributeCertificate_commonObjectAttributes_flags;
extern const char* const x509AttributeCertificate_commonObjectAttributes_label;
extern const char* const x509AttributeCertificate_typeAttributes_attrTypes;
extern const char* const x509AttributeCertificate_typeAttributes_issuer;
extern const char* const x509AttributeCertificate_typeAttributes_serialNumber;
extern const char* const x509AttributeCertificate_typeAttributes_value;

extern const char* const opaqueDO_classAttributes_applicationName;
extern const char* const opaqueDO_classAttributes_applicationOID;
extern const char* const opaqueDO_commonObjectAttributes_authID;
extern const char* const opaqueDO_commonObjectAttributes_flags;
extern const char* const opaqueDO_commonObjectAttributes_label;
extern const char* const opaqueDO_typeAttributes;

extern const char* const pin_classAttributes_authID;
extern const char* const pin_commonObjectAttributes_authID;
extern const char* const pin_commonObjectAttributes_flags;
extern const char* const pin_commonObjectAttributes_label;
extern const char* const pin_typeAttributes_lastPinChange;
extern const char* const pin_typeAttributes_maxLength;
extern const char* const pin_typeAttributes_minLength;
extern const char* const pin_typeAttributes_padChar;
extern const char* const pin_typeAttributes_path;
extern const char* const pin_typeAttributes_pinFlags;
extern const char* const pin_typeAttributes_pinReference;
extern const char* const pin_typeAttributes_pinType;
extern const char* const pin_typeAttributes_storedLength;

extern const char* const authKey_classAttributes_authId;
extern const char* const authKey_commonObjectAttributes_authId;
extern const char* const authKey_commonObjectAttributes_flags;
extern const char* const authKey_commonObjectAttributes_label;

extern const char* const Path_index;
extern const char* const Path_length;
extern const char* const Path_path;

extern const char* const UnusedSpace_authID;
extern const char* const UnusedSpace_path_index;
extern const char* const UnusedSpace_path_length;
extern const char* const UnusedSpace_path_path;

extern const char* const PKCS15Objects_authObjects_path;
extern const char* const PKCS15Objects_certificates_path;
extern const char* const PKCS15Objects_dataObjects_path;
extern const char* const PKCS15Objects_privateKeys_path;
extern const char* const PKCS15Objects_publicKeys_path;
extern const char* const PKCS15Objects_secretKeys_path;
extern const char* const PKCS15Objects_trustedCertificates_path;
extern const char* const PKCS15Objects_trustedPublicKeys_path;
extern const char* const PKCS15Objects_usefulCertificates_path;

} // namespace P15
