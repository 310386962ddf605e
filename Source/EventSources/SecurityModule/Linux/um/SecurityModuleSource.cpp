/*
 * Keeps the agent tied to its kernel modules: it has them loaded, then runs one worker thread that
 * turns kernel messages into events. Initialize comes first and merely records a load failure,
 * which Start reports. ReceiveInterface must hand over the UidState before the first message
 * arrives, because the worker ends the agent when it has none to dispatch with. The callers and
 * the worker share m_Running and m_UidState, both atomic. Start raises m_Running, Stop clears it
 * and joins, and the worker looks at it between waits of about a second.
 */
#include "SecurityModuleSource.h"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include "AgentGlobals.h"
#include "ComponentFactory.h"
#include "HostServices.h"
#include "INetworkPolicyManager.h"
#include "KernelConsole.h"
#include "KernelMessageDecoder.h"
#include "KernelMessageLog.h"
#include "KernelModuleLoader.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"
#include "TraceRateLimit.h"
#include "UidState.h"

namespace {
// Bounds how long Stop can wait for a worker on a quiet link, since the receive loop reads
// m_Running once per receive.
constexpr uint32_t RECEIVE_TIMEOUT_MS = 1000;
constexpr unsigned OPEN_RETRY_SECONDS = 1;
// A receive failure (a frame the link cannot use) is logged at most once per second.
constexpr uint32_t RECEIVE_FAILURE_LOG_INTERVAL_S = 1;
constexpr uint32_t MODULES_NOT_LOADED_LINE = 407;
} // namespace

SecurityModuleSource::SecurityModuleSource(ComponentContext *owner) : m_Owner(owner) {}

SecurityModuleSource::~SecurityModuleSource()
{
    // The worker uses m_UidState without a reference of its own and holds the port open, so it
    // must be joined before the modules are removed and the references released.
    Stop();
    STATUS status = RemoveModules(false);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't unload kernel modules: %!STATUS!", status);
    }
    if (UidState *uidState = m_UidState.load(); uidState != nullptr) {
        uidState->Release();
    }
    if (m_PolicyManager != nullptr) {
        m_PolicyManager->Release();
    }
}

STATUS SecurityModuleSource::Initialize()
{
    STATUS status = LoadModules();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't load kernel modules: %!STATUS!", status);
    }
    // Taken before status is reused below: 1 when the modules failed to load, else 0. Initialize
    // still returns success, so the source exists without its modules and Start can report it.
    m_Rfm = QV_FAILED(status) ? 1 : 0;
    static constexpr UNICODE_STRING RFM_NAME = RtlConstantString(u"RFM");
    status = SetSimpleStoreValue(&RFM_NAME, &m_Rfm, sizeof(m_Rfm));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unable to set the RFM state on the simple store: %x",
                 status);
    }
    if (m_PolicyManager == nullptr) {
        status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()),
                                              CLSID_NetworkPolicyManager, IID_INetworkPolicyManager,
                                              reinterpret_cast<void **>(&m_PolicyManager));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Unable to instantiate NPM: %!STATUS!", status);
            m_PolicyManager = nullptr;
        }
    }
    ReadMessageLogFlag();
    return STATUS_SUCCESS;
}

STATUS SecurityModuleSource::QueryInterface(uint32_t interfaceId, void **object)
{
    if (interfaceId == IID_ISingleton) {
        *object = static_cast<ISingleton *>(this);
    } else if (interfaceId == IID_IReceiveInterface) {
        *object = static_cast<IReceiveInterface *>(this);
    } else {
        return EventSource::QueryInterface(interfaceId, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

STATUS SecurityModuleSource::SetOwner(ComponentContext *context)
{
    m_Owner = context;
    return STATUS_SUCCESS;
}

STATUS SecurityModuleSource::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer)
{
    if (classId != CLSID_Uid || interfaceId != IID_UidState) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Bad class / interface ID in ReceiveInterface: %08x %08x",
                 classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *offered = static_cast<UidState *>(pointer);
    UidState *held = m_UidState.load();
    // The same object offered again takes no second reference, as the destructor releases just
    // one. A null offer passes here too while nothing is held; once an object is held, a null or
    // different one is refused below.
    if (held == offered) {
        return STATUS_SUCCESS;
    }
    if (held != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Got new UidState interface and don't know what to do");
        return STATUS_INVALID_PARAMETER;
    }
    // The reference comes first, so the worker, which may load the pointer at any moment, sees one
    // that is already held.
    offered->AddRef();
    m_UidState.store(offered);
    return STATUS_SUCCESS;
}

STATUS SecurityModuleSource::Start()
{
    if (m_Rfm == 1) {
        HostServices::ReportError(CLSID_SecurityModuleSource, STATUS_QV_SOURCE_FAILURE,
                                  MODULES_NOT_LOADED_LINE, uint32_t(STATUS_DRIVER_UNABLE_TO_LOAD));
    }
    // A source stopped by one bus can be started again by the next.
    m_Running.store(1);
    int error = pthread_create(&m_Thread, nullptr, WorkerThreadStart, this);
    if (error != 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Couldn't create worker thread: %x", error);
        return STATUS_UNSUCCESSFUL;
    }
    // Set after the thread exists, so Stop never joins a handle that pthread_create did not fill.
    m_ThreadStarted = true;
    return STATUS_SUCCESS;
}

STATUS SecurityModuleSource::Stop()
{
    m_Running.store(0);
    if (m_ThreadStarted) {
        pthread_join(m_Thread, nullptr);
        m_ThreadStarted = false;
    }
    return STATUS_SUCCESS;
}

void *SecurityModuleSource::WorkerThreadStart(void *source)
{
    static_cast<SecurityModuleSource *>(source)->WorkerThreadBody();
    return nullptr;
}

void SecurityModuleSource::WorkerThreadBody()
{
    int port = QV_PORT_CLOSED;
    // A failed open leaves port at QV_PORT_CLOSED, so that value after the loop means Stop came
    // first. If Stop comes just after a successful open, the receive loop is skipped and the port
    // is closed below.
    while (m_Running.load() != 0 && QV_FAILED(QvPortOpen(&port, 1, 0, 0, 0))) {
        sleep(OPEN_RETRY_SECONDS);
    }
    if (port == QV_PORT_CLOSED) {
        return; // stopped before the port opened
    }
    QV_TRACE(TRACE_INFO, FAC_SECURITY_MODULE, "Registered with kernel");
    // The first frame after registration is received like any other: a frame that carries no
    // kernel message fails the receive, a kernel message is dispatched.
    KernelMessageLog log;
    TraceRateLimit receiveFailures(RECEIVE_FAILURE_LOG_INTERVAL_S);
    while (m_Running.load() != 0) {
        QvKernelMessage message = {0, 0, nullptr};
        uint64_t messageId = 0;
        STATUS status = QvPortReceiveMessage(port, RECEIVE_TIMEOUT_MS, &message, &messageId);
        // Neither a timeout nor a failed receive hands out a buffer, so both paths go round
        // without QvPortFreeMessage.
        if (status == STATUS_TIMEOUT) {
            continue;
        }
        if (QV_FAILED(status)) {
            // A frame the link cannot use (another process can send them at will) is dropped with
            // its own line; this one is rate-limited too.
            uint32_t suppressed = 0;
            if (receiveFailures.Allow(&suppressed)) {
                QV_TRACE(TRACE_WARNING, FAC_SECURITY_MODULE,
                         "QvPortReceiveMessage returned %!STATUS! (%u more since the last line)", status,
                         suppressed);
            }
            continue;
        }
        ConsoleKernelMessage(messageId, message.Length);
        UidState *uidState = m_UidState.load();
        if (uidState != nullptr) {
            status = DeserializeAndDispatchKernelMessage(&message, &log, uidState);
        } else {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "No UidState to resolve the ids of kernel messages");
            status = STATUS_UNSUCCESSFUL;
        }
        QvPortFreeMessage(port, &message);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                     "DeserializeAndDispatchKernelMessage returned %!STATUS!", status);
            break;
        }
    }
    QvPortClose(port);
    CloseMessageLog(&log);
    // Still set means that the loop ended by its break and not through Stop. The signal is aimed
    // at the main thread by its id, as a plain kill could deliver it to another thread of the
    // process.
    if (m_Running.load() != 0) {
        QV_TRACE(TRACE_WARNING, FAC_SECURITY_MODULE, "Sending SIGTERM to main thread");
        syscall(SYS_tgkill, getpid(), g_MainThreadId.load(), SIGTERM);
    }
}

STATUS SecurityModuleSourceFactory(ComponentContext *owner, IObject **object)
{
    return SingletonFactory<SecurityModuleSource>(owner, object);
}
