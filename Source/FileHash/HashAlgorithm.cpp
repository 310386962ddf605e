/*
 * Passes each hash call straight to the one PlainHash member and returns its status unchanged, so
 * the order of calls and the ownership of results are those PlainHash sets.
 */
#include "HashAlgorithm.h"

HashAlgorithm::HashAlgorithm(void *owner) : ObjectBase(owner) {}

STATUS HashAlgorithm::Initialize(uint32_t algorithm)
{
    return m_Hash.Initialize(algorithm);
}

STATUS HashAlgorithm::GetHashLength(uint32_t *length)
{
    return m_Hash.GetHashLength(length);
}

STATUS HashAlgorithm::CalculateHash(const CountedBuffer *buffer, CountedBuffer **result)
{
    return m_Hash.CalculateHash(buffer, result);
}

STATUS HashAlgorithm::Update(const CountedBuffer *buffer)
{
    return m_Hash.Update(buffer);
}

STATUS HashAlgorithm::Finalize(CountedBuffer **result)
{
    return m_Hash.Finalize(result);
}
