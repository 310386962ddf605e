// A small configuration source that touches every part of the blob (modules, channels,
// restricted interfaces, singletons, sources, receivers, filters, field and event types, nested
// routes), for the tests of the compiler, the reader and the soundness check, and helpers to
// find a compiled blob's records again so a test can damage one field on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ConfigBlob.h"
#include "ConfigSource.h"

Json SampleConfigSource();

// Compiles with the default options (throws ConfigError on a faulty source).
std::vector<uint8_t> CompileSample(const Json &source);

// The component block layouts of tools/configc/layouts, merged into one source.
Json LayoutSource();

// A fixed-up copy of a stored blob, so the stored offset of any field can be found through the
// accessors: OffsetOf(&root->Bus.ReceiverCount) names the bytes to damage in the stored blob.
class FixedUpCopy {
public:
    explicit FixedUpCopy(const std::vector<uint8_t> &stored);
    bool Valid() const { return m_Valid; }
    const ConfigRoot &Root() const { return *GetConfigRoot(m_Bytes.get()); }
    // The fixed-up blob, its header first.
    const void *Blob() const { return m_Bytes.get(); }
    uint32_t OffsetOf(const void *field) const
    {
        return uint32_t(static_cast<const uint8_t *>(field) - m_Bytes.get());
    }

private:
    std::unique_ptr<uint8_t[]> m_Bytes;
    bool m_Valid = false;
};

template <typename T> void PutAt(std::vector<uint8_t> &blob, uint32_t offset, T value)
{
    std::memcpy(blob.data() + offset, &value, sizeof(value));
}
template <typename T> T GetAt(const std::vector<uint8_t> &blob, uint32_t offset)
{
    T value;
    std::memcpy(&value, blob.data() + offset, sizeof(value));
    return value;
}
