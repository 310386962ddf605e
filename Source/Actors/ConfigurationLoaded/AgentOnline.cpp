// The agent-online report: the configuration's identity from ConfigurationLoaded, the agent
// version, the host's name, hardware facts, local and boot time and the grouping tags.
#include <cstring>
#include <ctime>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "BootId.h"
#include "ConfigurationLoadedActor.h"
#include "ConfigurationLoadedEvent.h"
#include "HardwarePropertyRead.h"
#include "HostServices.h"
#include "IHardwareProperty.h"
#include "ReleaseVersion.h"
#include "ReportEvent.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

// Timestamp units in a second, each 100 ns; turns the UTC offset from seconds into ticks.
constexpr uint64_t TICKS_PER_SECOND = 10000000;

// The SMBIOS strings asked for, and the AgentOnline field each fills, in field order.
constexpr struct {
    uint32_t Key;
    uint32_t FieldId;
} SMBIOS_STRINGS[] = {
    {HW_PROPERTY_BIOS_VENDOR, 423},       {HW_PROPERTY_BIOS_VERSION, 424},
    {HW_PROPERTY_BIOS_RELEASE_DATE, 425}, {HW_PROPERTY_SYSTEM_MANUFACTURER, 426},
    {HW_PROPERTY_SYSTEM_PRODUCT, 427},    {HW_PROPERTY_BOARD_MANUFACTURER, 428},
    {HW_PROPERTY_BOARD_PRODUCT, 429},     {HW_PROPERTY_CHASSIS_MANUFACTURER, 430},
    {HW_PROPERTY_SYSTEM_SERIAL, 1405},    {HW_PROPERTY_SYSTEM_SKU, 1406},
};
// Sizes both arrays in DoAgentOnline. Row i fills strings[i], and the field list there pairs
// strings[0] with 423 up to strings[9] with 1406 by hand, so a row added or moved here needs the
// same change there.
constexpr size_t SMBIOS_STRING_COUNT = std::size(SMBIOS_STRINGS);

// A scalar field of ConfigurationLoaded, or false.
template <class T> bool ReadField(IEvent *event, uint32_t fieldId, T *value)
{
    const void *field = event->GetFieldPointer(fieldId);
    if (field == nullptr) {
        return false;
    }
    // The caller's type sets how many bytes are copied, so it must match the field's stored width.
    // When the field is absent the value is left as it was.
    std::memcpy(value, field, sizeof(*value));
    return true;
}

} // namespace

// Works in three stages. The configuration's identity is required and is read first, while there
// is nothing to free on an early return. The host's facts follow, and most of them may fail: each
// is then left out or sent as its "cannot tell" value. Last, the field list is built from pointers
// to all of these and thrown, and what was acquired is released.
STATUS DoAgentOnline(IEventBus *bus, IEvent *loaded)
{
    Timestamp timeStamp = 0;
    uint32_t formatVersion = 0;
    uint32_t baseId = 0;
    uint32_t buildId = 0;
    uint32_t platformId = 0;
    if (!ReadField(loaded, FIELD_ID_TIME_STAMP, &timeStamp)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not retrieve timestamp from ConfigurationLoaded event");
        return STATUS_NOT_FOUND;
    }
    if (!ReadField(loaded, FIELD_ID_CONFIGURATION_VERSION, &formatVersion)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS,
                 "Could not retrieve ConfigurationVersion from ConfigurationLoaded event");
        return STATUS_NOT_FOUND;
    }
    if (!ReadField(loaded, FIELD_ID_CONFIGURATION_BASE_ID, &baseId)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't get config base ID from ConfigurationLoaded event");
        return STATUS_NOT_FOUND;
    }
    if (!ReadField(loaded, FIELD_ID_CONFIGURATION_BUILD_ID, &buildId)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't get config build ID from ConfigurationLoaded event");
        return STATUS_NOT_FOUND;
    }
    if (!ReadField(loaded, FIELD_ID_CONFIGURATION_PLATFORM_ID, &platformId)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't get base platform ID from ConfigurationLoaded event");
        return STATUS_NOT_FOUND;
    }
    // Kept as a pointer and passed on unread, so the loaded event must stay alive until
    // ThrowReport returns.
    const void *location = loaded->GetFieldPointer(FIELD_ID_CONFIGURATION_LOCATION);
    if (location == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not retrieve TargetFileName from ConfigurationLoaded event");
        return STATUS_NOT_FOUND;
    }

    UNICODE_STRING computerName = {};
    struct utsname system;
    STATUS status = uname(&system) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (QV_SUCCESS(status)) {
        // The length is bounded by the array, so the conversion does not depend on a terminator in
        // nodename.
        status = UTF8StringToUnicodeString(&computerName, system.nodename,
                                           ULONG(strnlen(system.nodename, sizeof(system.nodename))));
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Failed to get ComputerName: %!STATUS!", status);
        // A null buffer marks the name as absent: its field is left out below and the free at the
        // end has nothing to do.
        computerName = {};
    }

    IHardwareProperty *hardware = nullptr;
    status = HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()),
                                          CLSID_HardwareInfoManager, IID_IHardwareProperty,
                                          reinterpret_cast<void **>(&hardware));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not create IHardwareProperty: %!STATUS!", status);
        // The name is the only thing held so far; later exits go through the shared cleanup at the
        // end.
        RtlFreeUnicodeString(&computerName);
        return status;
    }

    const void *strings[SMBIOS_STRING_COUNT] = {};
    HardwarePropertyItem items[SMBIOS_STRING_COUNT];
    for (size_t i = 0; i < SMBIOS_STRING_COUNT; i++) {
        // Each item tells the service where to store a string pointer and the size expected. The
        // status starts as STATUS_NOT_FOUND so that an item the service never touches counts as
        // missing.
        items[i] = {SMBIOS_STRINGS[i].Key, &strings[i], sizeof(UNICODE_STRING), STATUS_NOT_FOUND};
    }
    status = hardware->GetProperties(uint32_t(SMBIOS_STRING_COUNT), items);
    // Only a warning, because the status of each item decides below which strings are sent.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Failed to get SMBIOS Strings: %!STATUS!", status);
    }
    for (size_t i = 0; i < SMBIOS_STRING_COUNT; i++) {
        // A string the service did not return is left out.
        if (QV_FAILED(items[i].Status) || items[i].Size != sizeof(UNICODE_STRING)) {
            strings[i] = nullptr;
        }
    }

    uint8_t chassisType = 0;
    const bool haveChassis = ReadHardwareProperty(hardware, HW_PROPERTY_CHASSIS_TYPE, &chassisType, 1,
                                                  "Failed to get Chassis Type: %!STATUS!");
    // The results of this read and the next two are not checked: each variable starts at its
    // "cannot tell" value, which stands if the read stores nothing.
    uint64_t cpuFeatures = AGENT_ONLINE_NO_CPU_FEATURES;
    ReadHardwareProperty(hardware, HW_PROPERTY_CPU_FEATURES, &cpuFeatures, 8,
                         "Failed to get CPU Features: %!STATUS!");
    uint32_t cpuSignature = AGENT_ONLINE_NO_CPU_SIGNATURE;
    ReadHardwareProperty(hardware, HW_PROPERTY_CPU_SIGNATURE, &cpuSignature, 4,
                         "Failed to get CPU signature: %!STATUS!");
    uint64_t microcode = AGENT_ONLINE_NO_MICROCODE_SIGNATURE;
    ReadHardwareProperty(hardware, HW_PROPERTY_MICROCODE_SIGNATURE, &microcode, 8,
                         "Failed to get microcode signature: %!STATUS!");
    // The property is four bytes wide but the field is one, so it is read into a variable of its
    // own and only the low byte is kept. The 0xFF default is replaced only after a successful
    // read.
    uint32_t vendorValue = 0;
    uint8_t cpuVendor = AGENT_ONLINE_NO_CPU_VENDOR;
    if (ReadHardwareProperty(hardware, HW_PROPERTY_CPU_VENDOR, &vendorValue, 4,
                             "Failed to get CPU Vendor: %!STATUS!")) {
        cpuVendor = uint8_t(vendorValue);
    }
    uint16_t words[4] = {};
    // The four words are sent together or not at all; 0xFFFF in the second drops them even after a
    // successful read. Their field ids do not follow the array order: words 0 to 3 go to 1448,
    // 1447, 1450 and 1449.
    const bool haveWords = ReadHardwareProperty(hardware, HW_PROPERTY_UNSUPPORTED_QUERY, words, 8, nullptr) &&
                           words[1] != 0xFFFF;

    // Local time of the load and the boot time.
    const time_t now = time(nullptr);
    struct tm local;
    // Seconds east of UTC as in force now, or 0 if the conversion fails. At UTC+2 this is 7200,
    // which moves the time stamp forward by 72,000,000,000 ticks.
    const long offset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
    const Timestamp localTime = timeStamp + Timestamp(offset) * Timestamp(TICKS_PER_SECOND);
    struct sysinfo systemInfo;
    // In whole seconds since the Unix epoch, unlike the tick-based local time: a clock of
    // 1,700,000,000 with an uptime of 3,600 gives 1,699,996,400. If sysinfo fails, the current
    // time is sent.
    uint64_t bootTime = uint64_t(now);
    if (sysinfo(&systemInfo) == 0) {
        bootTime = uint64_t(now) - uint64_t(systemInfo.uptime);
    }

    UNICODE_STRING groupTags = {};
    // Having no tags is a success with a null buffer. A real failure skips the event but still
    // runs the cleanup, and its status is returned.
    status = ReadGroupTags(&groupTags);

    if (QV_SUCCESS(status)) {
        uint8_t bootId[CLOUD_ID_SIZE];
        InitializeBootId();
        GetBootId(bootId);
        const FieldBuffer bootIdField = {sizeof(bootId), bootId};
        const uint32_t globalsWord = 0;
        UNICODE_STRING agentVersion = RtlConstantString(RELEASE_VERSION_TEXT);
        // Pairs of a field id and a pointer to its value; a null pointer leaves the field out. The
        // list refers to the locals above, so they must all live until ThrowReport returns.
        const auto fields = EventFields(
            FIELD_ID_TIME_STAMP, &timeStamp, FIELD_ID_CONFIGURATION_VERSION, &formatVersion,
            FIELD_ID_CONFIGURATION_BASE_ID, &baseId, FIELD_ID_CONFIGURATION_BUILD_ID, &buildId,
            FIELD_ID_CONFIGURATION_PLATFORM_ID, &platformId, FIELD_ID_CONFIGURATION_LOCATION, location, 55,
            &agentVersion, 56, computerName.Buffer != nullptr ? &computerName : nullptr, 421, &globalsWord,
            422, &localTime, 423, strings[0], 424, strings[1], 425, strings[2], 426, strings[3], 427,
            strings[4], 428, strings[5], 429, strings[6], 430, strings[7], 1405, strings[8], 1406, strings[9],
            576, &bootIdField, 577, &bootTime, 891, &cpuFeatures, 908, haveChassis ? &chassisType : nullptr,
            1177, &cpuVendor, 1404, &cpuSignature, 1407, &microcode, 1448, haveWords ? &words[0] : nullptr,
            1447, haveWords ? &words[1] : nullptr, 1450, haveWords ? &words[2] : nullptr, 1449,
            haveWords ? &words[3] : nullptr, 1619, groupTags.Buffer != nullptr ? &groupTags : nullptr);
        status = ThrowReport(bus, EVENT_ID_AGENT_ONLINE, fields.data(),
                             "Could not fast populate AgentOnline: %!STATUS!");
    }

    // Reached whether or not the event was thrown. The SMBIOS strings are not freed here, and the
    // service is held until the report that points to them is done.
    hardware->Release();
    RtlFreeUnicodeString(&groupTags);
    RtlFreeUnicodeString(&computerName);
    return status;
}
