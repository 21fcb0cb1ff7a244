// Shared array: one counted record holds the array made with new[].
#ifndef DV_SMARTARR_H
#define DV_SMARTARR_H

#include <cstddef>
#include <cstdint>
#include <new>

template <class T> class CRefCountedArr
{
  public:
    explicit CRefCountedArr(T* array) : m_array(array), m_count(1) {}
    void AddRef() { ++m_count; }
    // The last release deletes the array and the record. Kept out of line: inlined,
    // it makes GCC see a use after free in callers that still hold the record.
    __attribute__((noinline)) void Release()
    {
        if (--m_count == 0)
        {
            delete[] m_array;
            delete this;
        }
    }

    T* m_array;
    int64_t m_count;

  private:
    ~CRefCountedArr() = default;
};

template <class T> class CSmartArr
{
  public:
    CSmartArr() : m_record(nullptr) {}
    // Takes ownership of an array made with new[].
    explicit CSmartArr(T* array) : m_record(nullptr)
    {
        if (!array)
            return;
        m_record = new (std::nothrow) CRefCountedArr<T>(array);
        if (!m_record)
            delete[] array;
    }
    CSmartArr(const CSmartArr& other) : m_record(other.m_record)
    {
        if (m_record)
            m_record->AddRef();
    }
    ~CSmartArr()
    {
        if (m_record)
            m_record->Release();
    }
    CSmartArr& operator=(const CSmartArr& other)
    {
        if (other.m_record != m_record)
        {
            if (other.m_record)
                other.m_record->AddRef();
            if (m_record)
                m_record->Release();
            m_record = other.m_record;
        }
        return *this;
    }

    T* get() const { return m_record ? m_record->m_array : nullptr; }
    T& operator[](size_t i) const { return m_record->m_array[i]; }
    bool IsNull() const { return m_record == nullptr; }
    int64_t RefCount() const { return m_record ? m_record->m_count : 0; }

  private:
    CRefCountedArr<T>* m_record;
};

#endif
