// CMS content: every piece of content answers its octets, its type, its ContentInfo and the
// object whose content a signature covers.
#pragma once

#include "BinString.h"

#include <string>

namespace P7
{

using asn1_tevra::CBinString;

class P7Base
{
  public:
    P7Base();
    virtual ~P7Base();

    std::string GetContent() const;
    std::string GetContentInfo() const;
    // Dotted object identifier.
    std::string GetContentType() const;
    P7Base& GetEncapsulatedContent();

  protected:
    // SEQUENCE { OID of DoGetContentType, [0] { content } }; content is one complete TLV.
    std::string MakeContentInfo(const CBinString& content) const;
    std::string MakeContentInfo(const std::string& content) const;
    // One TLV; content beyond what the DER layer can frame is refused rather than dropped.
    static CBinString Tlv(unsigned long tag, const CBinString& content);

  private:
    virtual std::string DoGetContent() const = 0;
    virtual std::string DoGetContentInfo() const = 0;
    virtual std::string DoGetContentType() const = 0;
    virtual P7Base& DoGetEncapsulatedContent() = 0;
};

// Content type data; detached: the ContentInfo carries no content.
class P7Data : public P7Base
{
  public:
    P7Data(const std::string& data, bool detached);
    ~P7Data() override;

  protected:
    std::string DoGetContent() const override;
    std::string DoGetContentInfo() const override;
    std::string DoGetContentType() const override;
    P7Base& DoGetEncapsulatedContent() override;

  private:
    std::string data;
    bool detached;
};

// Any content type with opaque octets.
class P7Content : public P7Base
{
  public:
    P7Content(const std::string& contentType, const std::string& content);
    ~P7Content() override;

  protected:
    std::string DoGetContent() const override;
    std::string DoGetContentInfo() const override;
    std::string DoGetContentType() const override;
    P7Base& DoGetEncapsulatedContent() override;

  private:
    std::string contentType;
    std::string content;
};

} // namespace P7
