/*
 * Checks how three holders manage the lifetime of what they hold: an intrusive pointer, a counted
 * array and an optional heap value. Tracked and Counted make destruction visible, the first
 * through a counter owned by the test, the second through a static number of live objects. The
 * tests copy, reassign and drop holders in nested scopes, comparing reference counts and deaths
 * after each stage. The two counted holders share one object, whereas a copied CMutableRef has a
 * value of its own.
 */
#include "BinString.h"
#include "IntrusivePtr.h"
#include "MutableRef.h"
#include "SmartArr.h"

#include <gtest/gtest.h>

namespace
{

struct Tracked : CRefCounted
{
    explicit Tracked(int* deaths) : deaths(deaths) {}
    ~Tracked() override { ++*deaths; }
    // Points into the test's stack frame, so the counter must be declared before the pointers that
    // hold the object.
    int* deaths;
    CIntrusivePtr<Tracked> next;
};

struct Derived : Tracked
{
    using Tracked::Tracked;
};

TEST(IntrusivePtr, CountsHoldersAndDeletesWithTheLast)
{
    int deaths = 0;
    Tracked* raw = new Tracked(&deaths);
    EXPECT_EQ(raw->m_refCount, 0);
    {
        CIntrusivePtr<Tracked> a(raw);
        EXPECT_EQ(raw->m_refCount, 1);
        CIntrusivePtr<Tracked> b = a;
        EXPECT_EQ(raw->m_refCount, 2);
        b = b;
        b = raw;
        EXPECT_EQ(raw->m_refCount, 2) << "re-assigning the same object changes no count";
        b = nullptr;
        EXPECT_EQ(raw->m_refCount, 1);
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);

    CIntrusivePtr<Tracked> empty;
    CIntrusivePtr<Tracked> copy = empty;
    EXPECT_FALSE(copy);
}

TEST(IntrusivePtr, AssigningAnObjectHeldOnlyByTheOldOneKeepsItAlive)
{
    int deaths = 0;
    CIntrusivePtr<Tracked> head(new Tracked(&deaths));
    head->next = new Tracked(&deaths);
    Tracked* second = head->next.get();
    // The source pointer lives inside the object being let go. The second object must gain its new
    // reference before the first is deleted, or it would die with it.
    head = head->next;
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(head.get(), second);
    EXPECT_EQ(second->m_refCount, 1);
}

TEST(IntrusivePtr, DerivedObjectsConvertToTheBase)
{
    int deaths = 0;
    CIntrusivePtr<Derived> d(new Derived(&deaths));
    {
        CIntrusivePtr<Tracked> base = d;
        EXPECT_EQ(d->m_refCount, 2);
    }
    d = nullptr;
    EXPECT_EQ(deaths, 1);
}

struct Counted
{
    static int live;
    Counted() { ++live; }
    ~Counted() { --live; }
};
int Counted::live = 0;

TEST(SmartArr, LastReleaseDeletesTheArray)
{
    {
        CSmartArr<Counted> a(new Counted[3]);
        EXPECT_EQ(Counted::live, 3);
        EXPECT_EQ(a.RefCount(), 1);
        CSmartArr<Counted> b = a;
        CSmartArr<Counted> c;
        c = b;
        EXPECT_EQ(a.RefCount(), 3);
        EXPECT_EQ(&c[1], a.get() + 1);
        // Dropping one of three holders leaves two, so all three elements stay alive.
        a = CSmartArr<Counted>();
        EXPECT_EQ(b.RefCount(), 2);
        EXPECT_EQ(Counted::live, 3);
    }
    EXPECT_EQ(Counted::live, 0);
    EXPECT_TRUE(CSmartArr<unsigned long>().IsNull());
    EXPECT_TRUE(CSmartArr<unsigned long>(nullptr).IsNull());
}

TEST(MutableRef, HoldsAnOptionalHeapCopy)
{
    CMutableRef<CBinString> ref;
    EXPECT_TRUE(ref.IsEmpty());
    EXPECT_FALSE(ref == CBinString("x")) << "no value equals nothing";

    ref = CBinString("abc");
    ASSERT_FALSE(ref.IsEmpty());
    EXPECT_TRUE(ref == CBinString("abc"));
    // The source is the held value itself, so it must not be destroyed before it has been copied.
    ref = *ref;
    EXPECT_TRUE(ref == CBinString("abc")) << "assigning the held value to itself";

    CMutableRef<CBinString> copy = ref;
    EXPECT_NE(copy.get(), ref.get()) << "a copy holds its own value";
    ref = CMutableRef<CBinString>::empty;
    EXPECT_TRUE(ref.IsEmpty());
    EXPECT_TRUE(copy == CBinString("abc"));
    copy.Zap();
    EXPECT_TRUE(copy.IsEmpty());
}

} // namespace
