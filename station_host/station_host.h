// CStationHost: a station put together from its options, once for every face. It opens the
// station's key, keeps the records database's uploader, makes and begins the core with the
// face's channel windows, serves the API over it, turns interrupts into a stop and an abort, and
// tells the service manager how the station is. The faces (the console station, the station
// window) draw the station and take its operator's input; they compose nothing themselves.
#pragma once

#include "station_core.h"
#include "station_options.h"
#include "station_service.h"
#include "station_upload.h"

#include <chrono>
#include <memory>
#include <string>

namespace host {

// How the station's key came to be, for the face to tell.
enum class SignerOpen {
    NoRecords, // no record file: nothing to sign
    Opened,
    Made,        // a new key was made in the state folder
    Unavailable, // this build signs nothing: the records are unsigned
    Failed,      // the key cannot be used (reason)
};

class CStationHost {
public:
    explicit CStationHost(CStationOptions options);
    // The API goes first (its threads reach the core), then the core, then the uploader.
    ~CStationHost();
    CStationHost(const CStationHost&) = delete;
    CStationHost& operator=(const CStationHost&) = delete;

    CStationOptions& Options() { return m_options; }
    const CStationOptions& Options() const { return m_options; }

    // The key that signs the records of `recordPath` (none without records).
    SignerOpen OpenSigner(const std::string& recordPath,
                          std::shared_ptr<station::CRecordSigner>& signer, std::string& reason);
    // The core for `setup` (its ports, file, record file, operator and key given by the face;
    // the station's name, the uploader and the serial rule from the options), begun; false with
    // the reason when its record file cannot be opened. A core made before goes first, and its
    // API with it.
    bool BeginCore(station::CStationSetup setup, station::CStationCore::MakeWindow makeWindow,
                   station::CStationCore::EventSink sink, std::string& reason);
    station::CStationCore* Core() { return m_core.get(); }
    const station::CStationCore* Core() const { return m_core.get(); }
    // The core goes (a window's run that ended); the uploader stays, as its file is its outbox.
    void EndCore();

    // The API over the core, for the record file it began with; false with the reason.
    bool Serve(std::string& reason);
    bool Served() const { return m_service != nullptr; }
    // After a failed Serve: whether another socket holds the address.
    bool AddressInUse() const { return m_addressInUse; }
    // The port the API listens on; 0 while it does not.
    int ServicePort() const;
    // The API's address as a URL.
    std::string ServiceUrl() const;
    void StopService();

    // The records database's uploader; null without one.
    recordsdb::CStationUpload* Upload() { return m_upload.get(); }

    // Interrupts (Ctrl+C, SIGTERM, the terminal closed) from now on: the first stops the core,
    // the second aborts it. The handler outlives the host: it reaches the core only while the
    // host has one.
    void StopOnInterrupts();
    // How many interrupts have come since.
    int Interrupts() const;

    // The service manager: ready, then a status line and a watchdog beat per Pulse, stopping.
    void NotifyReady();
    void Pulse();
    void NotifyStopping();

private:
    void ClearInterruptTarget();

    CStationOptions m_options;
    std::unique_ptr<recordsdb::CStationUpload> m_upload;
    std::string m_uploadRecord; // the record file the uploader reads
    std::unique_ptr<station::CStationCore> m_core;
    std::unique_ptr<service::CStationService> m_service;
    bool m_addressInUse = false;
    bool m_bStopOnInterrupts = false;
    std::string m_servedRecord;
    std::chrono::steady_clock::time_point m_nextWatchdog{};
    std::chrono::steady_clock::time_point m_nextStatus{};
    std::string m_statusShown;
};

// "Sending: 3 boxes, 2 good, 1 failed": the station's status line for the service manager.
std::string StatusText(const station::CStationSnapshot& s);

} // namespace host
