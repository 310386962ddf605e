// The hash component as pins and digests use it: its interfaces, one digest per Initialize,
// and an algorithm that stays once selected.
#include <gtest/gtest.h>

#include <string>

#include "DigestText.h"
#include "DynamicLibraries.h"
#include "HashAlgorithm.h"

namespace {

// Loads the SSL library once for the whole suite, because the digests need it, and unloads it
// after the last test.
class HashAlgorithmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS); }
    static void TearDownTestSuite() { CloseDynamicLibraries(); }

    // Finishes the running digest with the text as its last piece and returns it in hex. Bytes
    // already given to Update count too, so the result covers them followed by the text. A null
    // result gives an empty string, which fails the caller's comparison instead of crashing.
    std::string Digest(IHashAlgorithm2 *hash, const std::string &text)
    {
        CountedBuffer input{uint32_t(text.size()),
                            reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()))};
        CountedBuffer *result = nullptr;
        EXPECT_EQ(hash->CalculateHash(&input, &result), STATUS_SUCCESS);
        std::string hex = result != nullptr ? Hex(result) : "";
        FreePool(result, COUNTED_BUFFER_TAG);
        return hex;
    }
};

TEST_F(HashAlgorithmTest, AnswersItsInterfacesOnly)
{
    auto *hash = new HashAlgorithm(nullptr);
    void *found = nullptr;
    EXPECT_EQ(hash->QueryInterface(IID_IHashAlgorithm2, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, static_cast<IHashAlgorithm2 *>(hash));
    // Gives back the reference the successful query added; the object lives on through the one
    // from its creation.
    hash->Release();
    EXPECT_EQ(hash->QueryInterface(IID_ISocket, &found), STATUS_NOINTERFACE);
    // The pointer was still set from the first query, so this shows that a refused query clears
    // it.
    EXPECT_EQ(found, nullptr);
    hash->Release();
}

TEST_F(HashAlgorithmTest, KeepsItsAlgorithmAndRestartsEachDigest)
{
    auto *hash = new HashAlgorithm(nullptr);
    ASSERT_EQ(hash->Initialize(3), STATUS_SUCCESS);
    uint32_t length = 0;
    EXPECT_EQ(hash->GetHashLength(&length), STATUS_SUCCESS);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(Digest(hash, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A later Initialize with another number keeps SHA-256 and starts afresh.
    ASSERT_EQ(hash->Initialize(1), STATUS_SUCCESS);
    CountedBuffer part{2, reinterpret_cast<uint8_t *>(const_cast<char *>("ab"))};
    EXPECT_EQ(hash->Update(&part), STATUS_SUCCESS);
    // "ab" and then "c" must equal "abc" in one piece, which also shows that nothing of the first
    // digest carried over.
    EXPECT_EQ(Digest(hash, "c"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    hash->Release();

    auto *unselected = new HashAlgorithm(nullptr);
    // A refused number selects nothing, so the next call can still choose: 2 gives the 20-byte
    // SHA-1 digest.
    EXPECT_EQ(unselected->Initialize(4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unselected->Initialize(2), STATUS_SUCCESS);
    EXPECT_EQ(Digest(unselected, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    unselected->Release();
}

} // namespace
