// The station put together: key, uploader, core, API, interrupts and the service manager.
#include "station_host.h"

#include "afxconsole.h"
#include "service_notify.h"
#include "station_os.h"
#include "station_signer.h"

#include <atomic>
#include <mutex>

namespace host {

namespace {

using namespace std::chrono_literals;

// Builds one station from its options and takes it apart again. OpenSigner yields the key that the
// face puts into the setup, BeginCore makes the uploader and the core, and Serve starts the API
// over that core. Teardown runs the other way, because the API reaches into the core and the
// core's upload callback holds a plain pointer to the uploader. Interrupts come to a handler of
// the whole process, which finds its core through a global pointer under g_interruptMutex. Pulse
// is meant to be called often and spaces its own messages by time.
constexpr auto kStatusEvery = 1s; // the service manager's status line at most this often

// The interrupt handler is the process's, and outlives every host: it finds the core under this
// lock, and only while a host that asked for interrupts has one.
std::mutex g_interruptMutex;
station::CStationCore* g_pInterruptCore = nullptr;
std::atomic<int> g_interrupts{0};

const char* InterruptName(afxconsole::Interrupt what) {
    switch (what) {
    case afxconsole::Interrupt::CtrlC:
        return "Ctrl+C";
    case afxconsole::Interrupt::CtrlBreak:
        return "Ctrl+Break";
    case afxconsole::Interrupt::Terminate:
        return "SIGTERM";
    case afxconsole::Interrupt::ConsoleClosed:
        return "the terminal being closed";
    }
    // Gives a value without a case above some words for the abort's reason.
    return "an interrupt";
}

} // namespace

std::string StatusText(const station::CStationSnapshot& s) {
    return std::string(station::StateName(s.state)) + ": " + s.total.Text();
}

CStationHost::CStationHost(CStationOptions options) : m_options(std::move(options)) {}

CStationHost::~CStationHost() {
    StopService();
    EndCore();
    // The uploader goes last: the core's uploadStatus callback points into it until EndCore is
    // done.
    m_upload.reset();
}

// Leaves `signer` as it was for NoRecords and Unavailable. `reason` is filled for Unavailable too,
// although that means unsigned records and not a failed start.
SignerOpen CStationHost::OpenSigner(const std::string& recordPath,
                                    std::shared_ptr<station::CRecordSigner>& signer,
                                    std::string& reason) {
    if (recordPath.empty()) {
        return SignerOpen::NoRecords;
    }
    if (!service::SigningAvailable()) {
        reason = service::SigningUnavailableReason();
        return SignerOpen::Unavailable;
    }
    // The state folder holds the station's key and head, so every station has one.
    const std::string stateDir = m_options.service.stateDir.empty() ? service::DefaultStateDir()
                                                                    : m_options.service.stateDir;
    bool made = false;
    if (!service::OpenStationSigner(m_options.stationKey, stateDir, signer, &made, reason)) {
        return SignerOpen::Failed;
    }
    return made ? SignerOpen::Made : SignerOpen::Opened;
}

bool CStationHost::BeginCore(station::CStationSetup setup,
                             station::CStationCore::MakeWindow makeWindow,
                             station::CStationCore::EventSink sink, std::string& reason) {
    // The old core goes before the uploader may be replaced, as its callback points there. A
    // failed Begin therefore leaves the host with no core, not with the old one.
    EndCore();
    setup.stationName = m_options.stationName;
    setup.requireSerial = m_options.requireSerial;
    if (!m_options.recordsDb.empty()) {
        // One uploader per record file: it goes on between runs (the file is its outbox) and
        // outlives the core that asks it.
        if (!m_upload || m_uploadRecord != setup.recordPath) {
            m_upload.reset();
            m_upload = std::make_unique<recordsdb::CStationUpload>(
                setup.recordPath, m_options.recordsDb, setup.signer.get(),
                m_options.stationName.empty() ? station::HostName() : m_options.stationName);
            m_uploadRecord = setup.recordPath;
        }
        setup.uploadStatus = [pUpload = m_upload.get()] { return pUpload->View(); };
    }
    // Copied here because `setup` is moved into the core on the next line, and Serve needs the
    // path later.
    const std::string recordPath = setup.recordPath;
    auto core = std::make_unique<station::CStationCore>(std::move(setup), std::move(makeWindow),
                                                        std::move(sink));
    // The core stays local until it has begun, so neither m_core nor the interrupt handler ever
    // gets one whose record file did not open.
    if (!core->Begin(reason)) {
        return false;
    }
    m_core = std::move(core);
    m_servedRecord = recordPath;
    std::lock_guard<std::mutex> lock(g_interruptMutex);
    // StopOnInterrupts may have been called before this core existed; the flag makes each new core
    // the target.
    if (m_bStopOnInterrupts) {
        g_pInterruptCore = m_core.get();
    }
    return true;
}

void CStationHost::ClearInterruptTarget() {
    std::lock_guard<std::mutex> lock(g_interruptMutex);
    // Another host may have set the pointer since; only this host's own core is taken out.
    if (m_core && g_pInterruptCore == m_core.get()) {
        g_pInterruptCore = nullptr;
    }
}

void CStationHost::EndCore() {
    // The API reaches the core from its own threads: it never outlives it.
    StopService();
    // The handler holds the same lock for its whole call into the core, so once this returns no
    // interrupt is still using the core and it can be destroyed.
    ClearInterruptTarget();
    m_core.reset();
}

bool CStationHost::Serve(std::string& reason) {
    m_addressInUse = false;
    if (!m_core) {
        reason = "no station to serve";
        return false;
    }
    service::CServiceOptions options = m_options.service;
    options.recordPath = m_servedRecord;
    options.trust = m_options.trust;
    auto api = std::make_unique<service::CStationService>();
    if (!api->Start(*m_core, options, reason)) {
        m_addressInUse = api->AddressInUse();
        return false;
    }
    // Kept only after a good start, so Served() and ServicePort() do not report an API that failed
    // to listen.
    m_service = std::move(api);
    return true;
}

int CStationHost::ServicePort() const {
    return m_service ? m_service->Port() : 0;
}

std::string CStationHost::ServiceUrl() const {
    return service::ServiceUrl(m_options.service, ServicePort());
}

void CStationHost::StopService() {
    if (m_service) {
        m_service->Stop();
        m_service.reset();
    }
}

void CStationHost::StopOnInterrupts() {
    m_bStopOnInterrupts = true;
    {
        std::lock_guard<std::mutex> lock(g_interruptMutex);
        g_pInterruptCore = m_core.get();
    }
    afxconsole::InstallInterruptHandler(
        [](afxconsole::Interrupt what) {
            // Counted before the core is looked for and never set back. An interrupt that finds no
            // core still counts: the next one is n = 2 and aborts, even if a new core has begun in
            // between.
            const int n = ++g_interrupts;
            std::lock_guard<std::mutex> lock(g_interruptMutex);
            if (g_pInterruptCore == nullptr) {
                return;
            }
            if (n == 1) {
                g_pInterruptCore->Stop();
            } else {
                g_pInterruptCore->Abort(std::string("aborted by ") + InterruptName(what));
            }
        },
        afxconsole::kEveryInterrupt);
}

int CStationHost::Interrupts() const {
    return g_interrupts.load();
}

void CStationHost::NotifyReady() {
    if (m_core) {
        service::NotifyReady(StatusText(m_core->Snapshot()));
    }
}

void CStationHost::Pulse() {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds watchdogEvery = service::WatchdogInterval();
    // An interval of 0 sends no beats. The due time starts at the clock's epoch, so the first
    // Pulse beats at once; after a late Pulse the next beat is counted from now, with no burst to
    // catch up.
    if (watchdogEvery.count() > 0 && now >= m_nextWatchdog) {
        service::NotifyWatchdog();
        m_nextWatchdog = now + watchdogEvery;
    }
    if (m_core && now >= m_nextStatus) {
        const std::string status = StatusText(m_core->Snapshot());
        if (status != m_statusShown) {
            m_statusShown = status;
            service::NotifyStatus(status);
        }
        // Moved on even when the text was unchanged, so a snapshot is taken at most once a second:
        // after one at 10.0 s, a Pulse at 10.4 s skips it and one at 11.0 s looks again.
        m_nextStatus = now + kStatusEvery;
    }
}

void CStationHost::NotifyStopping() {
    service::NotifyStopping();
}

} // namespace host
