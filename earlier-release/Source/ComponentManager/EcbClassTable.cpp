// The earlier release's class table: every class it implements, in the order that gives each its
// index. It has no string-substitution enhancer and no container helper, and lists the string DFA
// enhancer once.
#include "EcbClassTable.h"

#include "BlockingHelperActor.h"
#include "ChannelProcessor.h"
#include "Communications.h"
#include "ComponentFactory.h"
#include "ComponentManager.h"
#include "ConfigState.h"
#include "ConfigurationLoadedActor.h"
#include "ConfigurationManager.h"
#include "ContainmentRequests.h"
#include "CorrelatorManager.h"
#include "DynamicPatternActor.h"
#include "EnvironmentVariablesActor.h"
#include "ErrorManager.h"
#include "EventBus.h"
#include "FileHash.h"
#include "HardwareInfoManager.h"
#include "HashAlgorithm.h"
#include "HostnameAwarenessActor.h"
#include "InstanceMetadataActor.h"
#include "KillProcessActor.h"
#include "LFODownloadActor.h"
#include "MultiFilter.h"
#include "NetworkAwarenessActor.h"
#include "NetworkPolicyManager.h"
#include "NetworkRuleProxy.h"
#include "PassFilter.h"
#include "PopulateEvent.h"
#include "ResultSet.h"
#include "RouteEventSource.h"
#include "SMEnhancer.h"
#include "SMReceiver.h"
#include "SSLSocket.h"
#include "SecurityModuleSource.h"
#include "SimpleEnhancers.h"
#include "SituationalModel.h"
#include "Socket.h"
#include "StringDfaEnhancer.h"
#include "StringFormatEnhancer.h"
#include "TagFilter.h"
#include "TagSet.h"
#include "TelemetrySource.h"
#include "TemplateDfaEnhancer.h"
#include "Uid.h"
#include "UpdateActor.h"
#include "WorkQueue.h"
#include "WorkQueueTest.h"

namespace {
// Position matters as much as content. Counting from zero, CLSID_SSLSocket is row 6 and
// CLSID_Socket row 7; a row put between them would move CLSID_Socket to 8 and shift every row
// after it. The release's embedded configuration is checked against this table when it is built,
// so a row added, removed or moved has to be weighed against that configuration too. Each class id
// appears once. The template factories are instantiated right here, which is why the file includes
// the headers of the classes they name; a new row of that sort needs its class's header above.
const ClassTableRow Rows[] = {
    {CLSID_StorageManager, 0, StorageManagerFactory},
    {CLSID_ErrorManager, 0, ErrorManagerFactory},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_ConfigurationManager, 0, ConfigurationManagerFactory},
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_Communications, 0, PerContextFactory<Communications>},
    {CLSID_SSLSocket, 0, InitializingFactory<SSLSocket>},
    {CLSID_Socket, 0, InitializingFactory<Socket>},
    {CLSID_ChannelProcessor, 0, SingletonFactory<ChannelProcessor>},
    {CLSID_SituationalModel, 0, SituationalModelFactory},
    {CLSID_SMReceiver, 0, SMReceiverFactory},
    {CLSID_ResultSet, 0, ResultSetFactory},
    {CLSID_Uid, 0, UidFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_PassFilter, 0, PassFilterFactory},
    {CLSID_TagFilter, 0, TagFilterFactory},
    {CLSID_CorrelatorManager, 0, SingletonFactory<CorrelatorManager>},
    {CLSID_ConfigurationLoadedActor, 0, PlainFactory<ConfigurationLoadedActor>},
    {CLSID_LFODownloadActor, 0, SingletonFactory<LFODownloadActor>},
    {CLSID_UpdateActor, 0, InitializingFactory<UpdateActor>},
    {CLSID_HostnameAwarenessActor, 0, PlainFactory<HostnameAwarenessActor>},
    {CLSID_HashAlgorithm, 0, PlainFactory<HashAlgorithm>},
    {CLSID_FileHash, 0, PlainFactory<FileHash>},
    {CLSID_SecurityModuleSource, 0, SecurityModuleSourceFactory},
    {CLSID_RouteEventSource, 0, SingletonFactory<RouteEventSource>},
    {CLSID_ConstantEnhancer, 0, PlainFactory<ConstantEnhancer>},
    {CLSID_SMEnhancer, 0, SMEnhancerFactory},
    {CLSID_DynamicPatternActor, 0, DynamicPatternActorFactory},
    {CLSID_NetworkAwarenessActor, 0, InitializingFactory<NetworkAwarenessActor>},
    {CLSID_EnvironmentVariablesActor, 0, EnvironmentVariablesActorFactory},
    {CLSID_MultiFilter, 0, MultiFilterFactory},
    {CLSID_HardwareInfoManager, 0, HardwareInfoManagerFactory},
    {CLSID_SensorRequestIdEnhancer, 0, PlainFactory<SensorRequestIdEnhancer>},
    {CLSID_StringDfaEnhancer, 0, PlainFactory<StringDfaEnhancer>},
    {CLSID_ConfigState, 0, InitializingFactory<ConfigState>},
    {CLSID_TimeStampEnhancer, 0, PlainFactory<TimeStampEnhancer>},
    {CLSID_StringFormatEnhancer, 0, PlainFactory<StringFormatEnhancer>},
    {CLSID_NetworkPolicyManager, 0, SingletonFactory<NetworkPolicyManager, ReportNpmNotCreated>},
    {CLSID_EventReceiver, 0, PlainFactory<EventReceiver>},
    {CLSID_NetworkRuleProxy, 0, SingletonFactory<NetworkRuleProxy>},
    {CLSID_WorkQueue, 0, SingletonFactory<WorkQueue>},
    {CLSID_WorkQueueTest, 0, InitializingFactory<WorkQueueTest>},
    {CLSID_InstanceMetadataActor, 0, InstanceMetadataActorFactory},
    {CLSID_TemplateDfaEnhancer, 0, PlainFactory<TemplateDfaEnhancer>},
    {CLSID_BlockingHelperActor, 0, PlainFactory<BlockingHelperActor>},
    {CLSID_TelemetrySource, 0, SingletonFactory<TelemetrySource>},
    {CLSID_KillProcessActor, 0, PlainFactory<KillProcessActor>},
};
} // namespace

// The one object this file offers to others; the rows themselves stay private to it. constinit
// makes the compiler reject an initialiser that would have to run at startup, so the table is
// ready before any dynamic initialisation and constructors of static objects in other files can
// use it whatever their order. A row whose factory was only known at run time would therefore stop
// the build. The rows have static storage, so pointers into them hold for the life of the process.
// The array's size is deduced from its rows, so adding one needs no count changed here.
constinit const ClassTable EcbClassTable{Rows};
