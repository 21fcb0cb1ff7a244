// The emulated card's files: MF, DFs (optionally named by an AID) and transparent EFs.
#pragma once

#include "cardemu/Bytes.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace CardEmu
{

class Applet;

// Who may read or update an EF. `Verified` asks for the key reference `ref` to be in the
// card's security state (set by a PIN command through Card::SetVerified).
struct AccessRule
{
    enum class Kind
    {
        Always,
        Never,
        Verified
    };
    Kind kind = Kind::Always;
    std::uint8_t ref = 0;

    static AccessRule Always() { return {}; }
    static AccessRule Never() { return {Kind::Never, 0}; }
    static AccessRule Pin(std::uint8_t keyRef) { return {Kind::Verified, keyRef}; }
};

constexpr std::uint16_t kMfFid = 0x3F00;
constexpr std::uint16_t kNoFid = 0x0000; // a DF reachable only by its name

class File
{
  public:
    enum class Type
    {
        Df,
        Ef
    };

    Type type() const { return type_; }
    bool IsDf() const { return type_ == Type::Df; }
    bool IsEf() const { return type_ == Type::Ef; }
    std::uint16_t fid() const { return fid_; }
    std::uint8_t sfi() const { return sfi_; }
    const Bytes& name() const { return name_; }
    File* parent() const { return parent_; }
    const std::vector<std::unique_ptr<File>>& children() const { return children_; }

    // EF contents; the EF's size is the size of this buffer and does not change.
    Bytes& data() { return data_; }
    const Bytes& data() const { return data_; }

    AccessRule read;
    AccessRule update;

    // The applet that answers commands while this DF (or a file below it) is selected.
    std::shared_ptr<Applet> applet;

    File* Child(std::uint16_t fid) const;
    File* ChildBySfi(std::uint8_t sfi) const;
    // Control parameters (tag 62) as SELECT returns them.
    Bytes Fcp() const;

  private:
    friend class FileSystem;
    File(Type type, std::uint16_t fid, File* parent) : type_(type), fid_(fid), parent_(parent) {}

    Type type_;
    std::uint16_t fid_;
    std::uint8_t sfi_ = 0;
    Bytes name_;
    Bytes data_;
    File* parent_;
    std::vector<std::unique_ptr<File>> children_;
};

class FileSystem
{
  public:
    FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    File& Mf() { return *mf_; }
    const File& Mf() const { return *mf_; }

    // Builders; they throw std::invalid_argument for a duplicate FID, SFI or name, a reserved
    // FID (3F00, FFFF), an SFI outside 1..30 or a name longer than 16 bytes.
    File& AddDf(File& parent, std::uint16_t fid, const Bytes& name = {});
    File& AddEf(File& parent, std::uint16_t fid, const Bytes& contents, std::uint8_t sfi = 0);
    // Takes the file (and what lies below it) off the card; the MF stays.
    void Remove(File& file);
    // Gives the file another FID; throws std::invalid_argument when a sibling has it.
    void Renumber(File& file, std::uint16_t fid);

    // Path of FIDs from the MF; a leading 3F00 is optional.
    File* Find(const std::vector<std::uint16_t>& path) const;
    File* Find(std::initializer_list<std::uint16_t> path) const
    {
        return Find(std::vector<std::uint16_t>(path));
    }
    // DF name: an exact match first, else the first DF (depth first) whose name begins with `name`.
    File* FindByName(const Bytes& name) const;

  private:
    std::unique_ptr<File> mf_;
};

} // namespace CardEmu
