/*
 * Computes the digests of a whole file by mapping it and running its bytes through a small table
 * of hashers. AddHashAlgorithm has to come first: it fills the table from the front, and no slot
 * is emptied before the destructor. Hashing by path opens the file and joins the descriptor route,
 * which checks the request and the size, maps the file and leaves the work to HashMapping. Digests
 * stay in the slots until a later run replaces them. No lock guards the slots, so calls on one
 * object must not overlap.
 */
#include "FileHash.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "HostServices.h"
#include "PathText.h"
#include "Trace.h"

namespace {
// The largest file hashed: a mapping's pieces are counted in 32 bits.
constexpr uint64_t FILE_HASH_MAX_SIZE = 0x7FFFFFFF;
constexpr size_t FILE_HASH_MIN_PIECE = 4096;

// The caller owns the copy, so a digest handed out outlives the next run and this object; null
// means the allocation failed.
CountedBuffer *CopyOf(const CountedBuffer *buffer)
{
    CountedBuffer *copy = AllocateCountedBuffer(buffer->Length);
    if (copy != nullptr) {
        RtlCopyMemory(copy->Data, buffer->Data, buffer->Length);
    }
    return copy;
}

// sysconf returns -1 when it has no answer, which becomes 0 here and so yields 4096; a system with
// 16384-byte pages gets pieces of 16384.
size_t PieceSize()
{
    long page = sysconf(_SC_PAGESIZE);
    return std::max(page > 0 ? size_t(page) : 0, FILE_HASH_MIN_PIECE);
}
} // namespace

FileHash::FileHash(void *owner) : ObjectBase(owner) {}

FileHash::~FileHash()
{
    for (Slot &slot : m_Slots) {
        FreePool(slot.Result, COUNTED_BUFFER_TAG);
        if (slot.Hasher != nullptr) {
            slot.Hasher->Release();
        }
    }
}

STATUS FileHash::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

uint32_t FileHash::SlotsInUse() const
{
    uint32_t used = 0;
    while (used < FILE_HASH_SLOTS && m_Slots[used].Hasher != nullptr) {
        used++;
    }
    return used;
}

// Looks for a duplicate and a free slot in one pass: slots fill in order, so once an empty one is
// reached no later slot can hold the algorithm. The number itself is not checked here; the hasher
// first receives it in HashMapping.
STATUS FileHash::AddHashAlgorithm(uint32_t algorithm)
{
    for (Slot &slot : m_Slots) {
        if (slot.Hasher != nullptr && slot.Algorithm == algorithm) {
            return STATUS_SUCCESS;
        }
        if (slot.Hasher == nullptr) {
            STATUS status =
                HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_HashAlgorithm,
                                             IID_IHashAlgorithm2, reinterpret_cast<void **>(&slot.Hasher));
            if (QV_FAILED(status)) {
                // A set Hasher is what marks a slot as used, so a failed creation has to leave it
                // null.
                slot.Hasher = nullptr;
                QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't create IHashAlgorithm2: %!STATUS!", status);
                return status;
            }
            slot.Algorithm = algorithm;
            return STATUS_SUCCESS;
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "All hasher slots are full, should never happen!");
    return STATUS_UNSUCCESSFUL;
}

STATUS FileHash::HashMapping(const uint8_t *data, size_t size)
{
    const uint32_t used = SlotsInUse();
    // Each run starts a new digest in every used slot, so one object can hash file after file.
    for (uint32_t i = 0; i < used; i++) {
        STATUS status = m_Slots[i].Hasher->Initialize(m_Slots[i].Algorithm);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't initialize with hash alg %d: %!STATUS!",
                     int(m_Slots[i].Algorithm), status);
            return status;
        }
    }
    const size_t pieceSize = PieceSize();
    for (size_t offset = 0; offset < size; offset += pieceSize) {
        // A size of 4097 with 4096-byte pieces gives 4096 bytes at offset 0, then 1 byte at offset
        // 4096. The cast only suits the type of the buffer's pointer: the mapping is read-only,
        // and a hasher writing through it would fault.
        CountedBuffer piece{uint32_t(std::min(pieceSize, size - offset)),
                            const_cast<uint8_t *>(data + offset)};
        for (uint32_t i = 0; i < used; i++) {
            STATUS status = m_Slots[i].Hasher->Update(&piece);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Error from hash update: %!STATUS!", status);
                return status;
            }
        }
    }
    for (uint32_t i = 0; i < used; i++) {
        CountedBuffer *result = nullptr;
        STATUS status = m_Slots[i].Hasher->Finalize(&result);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't finalize hash: %!STATUS!", status);
            return status;
        }
        // The old digest is freed only once the new one exists, so a slot whose Finalize fails
        // keeps the one it had.
        FreePool(m_Slots[i].Result, COUNTED_BUFFER_TAG);
        m_Slots[i].Result = result;
    }
    return STATUS_SUCCESS;
}

STATUS FileHash::CalculateFileHash(int descriptor, uint32_t hashType, CountedBuffer **result)
{
    if (hashType != FILE_HASH_WHOLE_FILE) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Bad hash type: %x", hashType);
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t used = SlotsInUse();
    if (used == 0) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "CalculateFileHash called without adding hash algorithm");
        return STATUS_UNSUCCESSFUL;
    }
    if (result != nullptr && used > 1) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "HashValue parameter not valid with multiple hash algorithms.");
        return STATUS_INVALID_PARAMETER;
    }
    // The seek yields the size and leaves the descriptor's position at the end; the mapping starts
    // at offset 0 whatever the position was.
    off_t end = lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't seek end of file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (uint64_t(end) > FILE_HASH_MAX_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "File way too big to hash!");
        return STATUS_SECTION_TOO_BIG;
    }
    const size_t size = size_t(end);
    // An empty file fails here, because mmap refuses a length of 0 with EINVAL.
    void *mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapping == MAP_FAILED) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't mmap file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = HashMapping(static_cast<const uint8_t *>(mapping), size);
    if (QV_SUCCESS(status) && result != nullptr) {
        // With a result pointer exactly one slot is in use, so slot 0 holds the digest asked for.
        status = GetHashResult(m_Slots[0].Algorithm, result);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't get result after successful hash! %!STATUS!",
                     status);
        }
    }
    munmap(mapping, size);
    return status;
}

STATUS FileHash::CalculateFileHashByPath(PCUNICODE_STRING path, uint32_t hashType, CountedBuffer **result)
{
    PathText text(path);
    if (QV_FAILED(text.Status())) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Path conversion failure: %!STATUS!", text.Status());
        return text.Status();
    }
    int descriptor = open(text.Text(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't open file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = CalculateFileHash(descriptor, hashType, result);
    close(descriptor);
    return status;
}

// An algorithm added but not yet hashed has no Result and ends like one never added, with
// STATUS_NO_MORE_ENTRIES. The pointer handed back is null on each failure.
STATUS FileHash::GetHashResult(uint32_t algorithm, CountedBuffer **result)
{
    *result = nullptr;
    for (const Slot &slot : m_Slots) {
        if (slot.Hasher != nullptr && slot.Algorithm == algorithm && slot.Result != nullptr) {
            *result = CopyOf(slot.Result);
            if (*result == nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't allocate hash buffer!");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            return STATUS_SUCCESS;
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Couldn't find hash with alg id %d", int(algorithm));
    return STATUS_NO_MORE_ENTRIES;
}
