// Registrars put the factories of one card family, or of the PIN-entry devices,
// into the per-card-type registries when the library loads. The registries are
// filled before any other thread of the library runs and are read without a lock
// afterwards, so the registration order is the order in which card types are
// recognised. Each class records its one object; a second object registers
// nothing, and destroying the recorded one only forgets it: registrations stay.
#ifndef DUNVALE_REGISTRARS_H
#define DUNVALE_REGISTRARS_H

extern "C"
{
    // Sets the readers' slot maker (the card token slot), then makes the session
    // manager, the global slot manager and the registrars, in this order;
    // DeregisterEveryone destroys them in the reverse order. Exported with the
    // library's load routines.
    __attribute__((visibility("default"))) void RegisterEveryone();
    __attribute__((visibility("default"))) void DeregisterEveryone();
}

template <class Family> class CRegistrar
{
  public:
    static Family* Instance() { return s_instance; }

    CRegistrar(const CRegistrar&) = delete;
    CRegistrar& operator=(const CRegistrar&) = delete;

  protected:
    CRegistrar()
    {
        if (s_instance)
            return;
        s_instance = static_cast<Family*>(this);
        Family::RegisterFactories();
    }
    ~CRegistrar()
    {
        if (s_instance == this)
            s_instance = nullptr;
    }

  private:
    // Defined per family in Registrars.cpp: a plain definition keeps the pointer
    // out of the loader's unique symbols, which would pin the library in memory.
    static Family* s_instance;
};

// Default card: the ISO 7816 command set of card type 0.
class CDefaultCardRegistrar : public CRegistrar<CDefaultCardRegistrar>
{
  public:
    static void RegisterFactories();
};

// Card type 79.
class CVuzCardRegistrar : public CRegistrar<CVuzCardRegistrar>
{
  public:
    static void RegisterFactories();
};

// Card type 25 (recognised by the Java Card catch-all, so no capabilities factory).
class CJavaCardV2Registrar : public CRegistrar<CJavaCardV2Registrar>
{
  public:
    static void RegisterFactories();
};

// Card type 76.
class COstrumpasRegistrar : public CRegistrar<COstrumpasRegistrar>
{
  public:
    static void RegisterFactories();
};

// Card type 77.
class CNORVApasRegistrar : public CRegistrar<CNORVApasRegistrar>
{
  public:
    static void RegisterFactories();
};

// Card types 23 and 24 (recognised by the Java Card catch-all).
class CJavaCardV1Registrar : public CRegistrar<CJavaCardV1Registrar>
{
  public:
    static void RegisterFactories();
};

// Card type 78.
class CTelmarpas2Registrar : public CRegistrar<CTelmarpas2Registrar>
{
  public:
    static void RegisterFactories();
};

// Card type 80.
class CNorvapas2Registrar : public CRegistrar<CNorvapas2Registrar>
{
  public:
    static void RegisterFactories();
};

// The Java Card catch-all: capabilities for any card no family recognised; it
// must come after every specific card type.
class CJavaCardVxRegistrar : public CRegistrar<CJavaCardVxRegistrar>
{
  public:
    static void RegisterFactories();
};

// PIN-entry devices by kind: 0 host keyboard, 1 to 5 and 8 pin-pad reader,
// 6 biometric token, 7 FINREAD-class reader.
class CPapDevicesRegistrar : public CRegistrar<CPapDevicesRegistrar>
{
  public:
    static void RegisterFactories();
};

template <> CDefaultCardRegistrar* CRegistrar<CDefaultCardRegistrar>::s_instance;
template <> CVuzCardRegistrar* CRegistrar<CVuzCardRegistrar>::s_instance;
template <> CJavaCardV2Registrar* CRegistrar<CJavaCardV2Registrar>::s_instance;
template <> COstrumpasRegistrar* CRegistrar<COstrumpasRegistrar>::s_instance;
template <> CNORVApasRegistrar* CRegistrar<CNORVApasRegistrar>::s_instance;
template <> CJavaCardV1Registrar* CRegistrar<CJavaCardV1Registrar>::s_instance;
template <> CTelmarpas2Registrar* CRegistrar<CTelmarpas2Registrar>::s_instance;
template <> CNorvapas2Registrar* CRegistrar<CNorvapas2Registrar>::s_instance;
template <> CJavaCardVxRegistrar* CRegistrar<CJavaCardVxRegistrar>::s_instance;
template <> CPapDevicesRegistrar* CRegistrar<CPapDevicesRegistrar>::s_instance;

#endif
