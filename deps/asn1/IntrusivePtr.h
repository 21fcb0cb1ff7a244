// Counted pointer to objects that carry their own reference count.
#ifndef DV_INTRUSIVEPTR_H
#define DV_INTRUSIVEPTR_H

#include <cstdint>

// Base giving a class the count CIntrusivePtr works on. The count is a plain
// integer: an object and its pointers belong to one thread at a time.
class CRefCounted
{
  public:
    CRefCounted() : m_refCount(0) {}
    // A copy is a new object: nobody holds it yet.
    CRefCounted(const CRefCounted&) : m_refCount(0) {}
    CRefCounted& operator=(const CRefCounted&) { return *this; }
    virtual ~CRefCounted() = default;

    int32_t m_refCount;
};

// T needs an int32_t m_refCount starting at 0 (CRefCounted gives one) and a virtual destructor.
template <class T> class CIntrusivePtr
{
  public:
    CIntrusivePtr(T* p = nullptr) : m_p(p) { AddRef(m_p); }
    CIntrusivePtr(const CIntrusivePtr& other) : m_p(other.m_p) { AddRef(m_p); }
    template <class U> CIntrusivePtr(const CIntrusivePtr<U>& other) : m_p(other.get()) { AddRef(m_p); }
    ~CIntrusivePtr() { Release(m_p); }

    CIntrusivePtr& operator=(const CIntrusivePtr& other) { return Assign(other.m_p); }
    template <class U> CIntrusivePtr& operator=(const CIntrusivePtr<U>& other) { return Assign(other.get()); }
    CIntrusivePtr& operator=(T* p) { return Assign(p); }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    friend bool operator==(const CIntrusivePtr& a, const CIntrusivePtr& b) { return a.m_p == b.m_p; }
    friend bool operator!=(const CIntrusivePtr& a, const CIntrusivePtr& b) { return a.m_p != b.m_p; }

  private:
    static void AddRef(T* p)
    {
        if (p)
            ++p->m_refCount;
    }
    static void Release(T* p)
    {
        if (p && p->m_refCount-- == 1)
            delete p;
    }
    // The new object is taken before the old one is let go, so an object kept
    // alive only by the old one survives the assignment.
    CIntrusivePtr& Assign(T* p)
    {
        if (p != m_p)
        {
            AddRef(p);
            T* old = m_p;
            m_p = p;
            Release(old);
        }
        return *this;
    }

    T* m_p;
};

#endif
