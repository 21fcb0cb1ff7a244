// Membership of a circular doubly linked list, shared by the token's objects and
// the slot's mechanism prototypes. A new member, and a copy, is a ring of one.
#pragma once

template <class T> class CRingLink
{
  public:
    T* Next() const { return static_cast<T*>(m_next); }
    T* Prev() const { return static_cast<T*>(m_prev); }

    // Takes the member out of its ring and leaves it a ring of one, so that a
    // second unlink touches no neighbour that may be gone by then.
    void Unlink()
    {
        m_prev->m_next = m_next;
        m_next->m_prev = m_prev;
        m_next = m_prev = this;
    }
    void LinkBehind(CRingLink* other)
    {
        Unlink();
        m_prev = other;
        m_next = other->m_next;
        other->m_next->m_prev = this;
        other->m_next = this;
    }
    void LinkBefore(CRingLink* other)
    {
        Unlink();
        m_next = other;
        m_prev = other->m_prev;
        other->m_prev->m_next = this;
        other->m_prev = this;
    }
    // Puts other at the end of the ring that this member heads.
    void Append(CRingLink* other) { other->LinkBefore(this); }

  protected:
    CRingLink() = default;
    CRingLink(const CRingLink&) {}
    CRingLink& operator=(const CRingLink&) = delete;
    ~CRingLink() { Unlink(); }

  private:
    CRingLink* m_next = this;
    CRingLink* m_prev = this;
};
