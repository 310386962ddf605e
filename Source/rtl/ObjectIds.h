// Interface and class ids of the component model, in one place.
//
// An interface id names a table of operations that begins with the five IObject operations; a
// class id names a creatable class (bits 24-30 give the kind, bit 31 marks a restricted class that
// only the holder of the component manager's token may create). A new interface or class gets its
// constant here, next to its neighbours by number.
#pragma once

#include <cstdint>

// Interfaces.
inline constexpr uint32_t IID_IObject = 1000;
inline constexpr uint32_t IID_IConfigurable = 1001;
inline constexpr uint32_t IID_IEventBus = 1002;
inline constexpr uint32_t IID_IFilter = 1003;
inline constexpr uint32_t IID_IActor = 1004;
inline constexpr uint32_t IID_IEventSource = 1005;
inline constexpr uint32_t IID_IComponentManager = 1006;
inline constexpr uint32_t IID_IConfigurationManager = 1007;
inline constexpr uint32_t IID_IEvent = 1008;
inline constexpr uint32_t IID_IReceiveInterface = 1009;
inline constexpr uint32_t IID_IPopulateEvent = 1010;
inline constexpr uint32_t IID_ISingleton = 1011;
inline constexpr uint32_t IID_IConfigurable2 = 1012;
inline constexpr uint32_t IID_IEventBusStopState = 1013;
// The configuration manager's view with one operation that does nothing.
inline constexpr uint32_t IID_ConfigurationManagerIdle = 1014;
inline constexpr uint32_t IID_IEventConsumer = 1015;
// The event bus's view with one operation that answers 0xC0000002.
inline constexpr uint32_t IID_EventBusUnsupported = 1016;
inline constexpr uint32_t IID_IEnhanceEvent = 1017;
inline constexpr uint32_t IID_UidState = 2000;
inline constexpr uint32_t IID_ISituationalModelQuery = 2001;
inline constexpr uint32_t IID_IResultSet = 2003;
inline constexpr uint32_t IID_IResultSetBuilder = 2004;
inline constexpr uint32_t IID_ITagSet = 2100;
inline constexpr uint32_t IID_IVortel = 2200;
inline constexpr uint32_t IID_IChannelFileConsumer = 2202;
inline constexpr uint32_t IID_ChannelNotificationReg = 2203;
inline constexpr uint32_t IID_IStorage = 3001;
inline constexpr uint32_t IID_IStore = 3002;
inline constexpr uint32_t IID_ICollection = 3003;
inline constexpr uint32_t IID_IRecord = 3004;
inline constexpr uint32_t IID_IEnumeration = 3005;
// Both socket classes answer it with their ISocket view.
inline constexpr uint32_t IID_ISocketBase = 4000;
inline constexpr uint32_t IID_ICertificateCheck = 4003;
inline constexpr uint32_t IID_IEndpointInfo = 4007;
inline constexpr uint32_t IID_ISocket = 4008;
inline constexpr uint32_t IID_IEventBusPrivate = 4097;
// The event bus's view of the configuration it was built from.
inline constexpr uint32_t IID_IEventBusConfiguration = 4098;
inline constexpr uint32_t IID_IFileHash = 5001;
inline constexpr uint32_t IID_IHashAlgorithm2 = 7001;
inline constexpr uint32_t IID_IErrorManager = 12000;
inline constexpr uint32_t IID_INetworkPolicyManager = 23000;
inline constexpr uint32_t IID_IHardwareProperty = 24000;
inline constexpr uint32_t IID_ICorrelatorQuery = 33000;
inline constexpr uint32_t IID_IWorkQueue = 34000;

// Class id layout.
inline constexpr uint32_t CLASS_RESTRICTED = 0x80000000;
inline constexpr uint32_t CLASS_KIND_SHIFT = 24;
inline constexpr uint32_t CLASS_KIND_MASK = 0x7F;

enum ClassKind : uint32_t {
    CLASS_KIND_SERVICE = 0x00,
    CLASS_KIND_EVENT_SOURCE = 0x01,
    CLASS_KIND_FILTER = 0x02,
    CLASS_KIND_ACTOR = 0x04,
    CLASS_KIND_ENHANCER = 0x08,
};

constexpr bool IsRestrictedClass(uint32_t classId)
{
    return (classId & CLASS_RESTRICTED) != 0;
}

// A naming convention only: components are used by the interfaces they answer, not by their kind.
constexpr uint32_t ClassKindOf(uint32_t classId)
{
    return classId >> CLASS_KIND_SHIFT & CLASS_KIND_MASK;
}

// The program's classes.
inline constexpr uint32_t CLSID_StorageManager = 0x800003EA;
inline constexpr uint32_t CLSID_ErrorManager = 0x000003FC;
inline constexpr uint32_t CLSID_PopulateEvent = 0x000003F9;
inline constexpr uint32_t CLSID_ConfigurationManager = 0x000003EB;
inline constexpr uint32_t CLSID_EventBus = 0x000003EC;
inline constexpr uint32_t CLSID_Communications = 0x000003EE;
inline constexpr uint32_t CLSID_SSLSocket = 0x000003F0;
inline constexpr uint32_t CLSID_Socket = 0x000003EF;
inline constexpr uint32_t CLSID_ChannelProcessor = 0x0000040E;
inline constexpr uint32_t CLSID_SituationalModel = 0x800003ED;
inline constexpr uint32_t CLSID_SMReceiver = 0x000003F3;
inline constexpr uint32_t CLSID_ResultSet = 0x000003F4;
inline constexpr uint32_t CLSID_Uid = 0x800003FD;
inline constexpr uint32_t CLSID_TagSet = 0x0000040D;
inline constexpr uint32_t CLSID_PassFilter = 0x020003E9;
inline constexpr uint32_t CLSID_TagFilter = 0x02000409;
inline constexpr uint32_t CLSID_CorrelatorManager = 0x00000402;
inline constexpr uint32_t CLSID_ConfigurationLoadedActor = 0x040003EE;
inline constexpr uint32_t CLSID_LFODownloadActor = 0x040003EF;
inline constexpr uint32_t CLSID_UpdateActor = 0x04000426;
inline constexpr uint32_t CLSID_HostnameAwarenessActor = 0x0400042E;
inline constexpr uint32_t CLSID_HashAlgorithm = 0x0000040A;
inline constexpr uint32_t CLSID_FileHash = 0x000003F2;
inline constexpr uint32_t CLSID_SecurityModuleSource = 0x01000400;
inline constexpr uint32_t CLSID_RouteEventSource = 0x01000401;
inline constexpr uint32_t CLSID_ConstantEnhancer = 0x080003EA;
inline constexpr uint32_t CLSID_SMEnhancer = 0x080003ED;
inline constexpr uint32_t CLSID_DynamicPatternActor = 0x04000422;
inline constexpr uint32_t CLSID_NetworkAwarenessActor = 0x0400042C;
inline constexpr uint32_t CLSID_EnvironmentVariablesActor = 0x04000435;
inline constexpr uint32_t CLSID_MultiFilter = 0x02000412;
inline constexpr uint32_t CLSID_HardwareInfoManager = 0x0000041B;
inline constexpr uint32_t CLSID_SensorRequestIdEnhancer = 0x080003EC;
inline constexpr uint32_t CLSID_StringDfaEnhancer = 0x080003E9;
inline constexpr uint32_t CLSID_ConfigState = 0x0000041D;
inline constexpr uint32_t CLSID_TimeStampEnhancer = 0x080003EE;
inline constexpr uint32_t CLSID_StringFormatEnhancer = 0x080003F2;
inline constexpr uint32_t CLSID_NetworkPolicyManager = 0x00000417;
inline constexpr uint32_t CLSID_EventReceiver = 0x04000420;
inline constexpr uint32_t CLSID_NetworkRuleProxy = 0x00000442;
inline constexpr uint32_t CLSID_WorkQueue = 0x00000431;
inline constexpr uint32_t CLSID_WorkQueueTest = 0x00000433;
inline constexpr uint32_t CLSID_InstanceMetadataActor = 0x0400043E;
inline constexpr uint32_t CLSID_TemplateDfaEnhancer = 0x080003EF;
inline constexpr uint32_t CLSID_BlockingHelperActor = 0x0400043D;
inline constexpr uint32_t CLSID_TelemetrySource = 0x00000446;
inline constexpr uint32_t CLSID_KillProcessActor = 0x04000414;
inline constexpr uint32_t CLSID_StringSubstitutionEnhancer = 0x080003FE;
inline constexpr uint32_t CLSID_OciContainerHelperActor = 0x0400044B;
