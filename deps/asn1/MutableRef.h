// Optional value kept on the heap; used for optional components of the ASN.1 types.
#ifndef DV_MUTABLEREF_H
#define DV_MUTABLEREF_H

template <class T> class CMutableRef
{
  public:
    // Stands for "no value" when assigned.
    static const CMutableRef empty;

    constexpr CMutableRef() : m_value(nullptr) {}
    CMutableRef(const T& value) : m_value(new T(value)) {}
    CMutableRef(const CMutableRef& other) : m_value(other.m_value ? new T(*other.m_value) : nullptr) {}
    ~CMutableRef() { delete m_value; }

    // The copy is made before the old value goes, so a value may be assigned from itself.
    CMutableRef& operator=(const T& value)
    {
        T* copy = new T(value);
        delete m_value;
        m_value = copy;
        return *this;
    }
    CMutableRef& operator=(const CMutableRef& other)
    {
        if (&other == this)
            return *this;
        if (other.m_value)
            return *this = *other.m_value;
        Zap();
        return *this;
    }

    void Zap()
    {
        delete m_value;
        m_value = nullptr;
    }

    bool IsEmpty() const { return m_value == nullptr; }
    T* get() const { return m_value; }
    T* operator->() const { return m_value; }
    T& operator*() const { return *m_value; }
    // No value compares unequal to everything.
    bool operator==(const T& value) const { return m_value && *m_value == value; }
    bool operator!=(const T& value) const { return !(*this == value); }

  private:
    T* m_value;
};

template <class T> const CMutableRef<T> CMutableRef<T>::empty;

#endif
