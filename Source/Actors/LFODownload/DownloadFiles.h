// The files of one download: the target in the install directory (or in its Rtr subdirectory),
// and the temporary file in Downloads named after the expected hash, where a cut download is
// resumed. The target name comes from outside: one with "..", a leading "/" or an empty component
// is refused, and every directory on the way is opened without following links.
#pragma once

#include <cstdint>

#include "CountedBuffer.h"
#include "PathText.h"
#include "RtlTypes.h"

// Whether the name is relative and made of non-empty components other than "." and "..".
bool IsSafeTargetName(PCUNICODE_STRING name);

class DownloadFiles {
public:
    // targetName must be safe; inRtr puts the target under Rtr.
    DownloadFiles(PCUNICODE_STRING targetName, bool inRtr, const CountedBuffer *expectedHash);
    ~DownloadFiles();
    DownloadFiles(const DownloadFiles &) = delete;
    DownloadFiles &operator=(const DownloadFiles &) = delete;

    // The conversion of the target's name and of the temporary file's.
    STATUS Status() const { return QV_FAILED(m_Target.Status()) ? m_Target.Status() : m_NameStatus; }

    // The target as it is, without following links: STATUS_OBJECT_NAME_NOT_FOUND when it (or a
    // directory on its way) is missing. The descriptor is the caller's to close.
    STATUS OpenTarget(int *descriptor);
    // The temporary file: an existing one is opened at its end (its size is the offset to resume
    // from), else a new empty one is made, creating Downloads when needed.
    STATUS OpenTemporary(int *descriptor, uint32_t *offset);
    STATUS OpenTemporaryForReading(int *descriptor);
    // Moves the temporary file over the target, making the target's directories.
    STATUS MoveIntoPlace(PCUNICODE_STRING targetPath);
    // Removes the temporary file; one that is not there is no failure.
    STATUS DeleteTemporary();
    bool TemporaryExists();

private:
    // The directory the target goes into, made as needed with create; its descriptor in *fd.
    STATUS OpenTargetDirectory(bool create, int *fd);
    STATUS OpenDownloads(bool create, int *fd);

    PathText m_Target;
    bool m_InRtr;
    // "{GUID}" of the hash's first 16 bytes.
    char m_TemporaryName[40] = {};
    STATUS m_NameStatus = STATUS_SUCCESS;
};
