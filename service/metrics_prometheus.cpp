// Metrics through prometheus-cpp's core: one registry of ours, written by its text serializer
// on our own /metrics route (no second HTTP server).
#include "service_metrics.h"
#include "service_json.h"
#include "station_service.h"
#include "stb_version.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>

namespace service {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Phase times of a box, seconds: from a quick digest to a slow flash.
const prometheus::Histogram::BucketBoundaries kPhaseBuckets = {0.1, 0.25, 0.5, 1,  2,   5,
                                                               10,  20,   30,  60, 120, 300};

const char* const kChannelStates[] = {"waiting",      "searching",   "digest",      "sending",
                                      "flashing",     "ok",          "failed",      "port-lost",
                                      "port-missing", "port-in-use", "port-denied", "idle"};

class CPrometheusMetrics : public CServiceMetrics {
public:
    CPrometheusMetrics()
        : m_registry(std::make_shared<prometheus::Registry>()),
          m_boxes(BuildCounter()
                      .Name("stb_boxes_total")
                      .Help("Boxes whose update ended, by port and outcome")
                      .Register(*m_registry)),
          m_bytes(BuildCounter()
                      .Name("stb_stream_bytes_total")
                      .Help("Image bytes the boxes took, by port")
                      .Register(*m_registry)),
          m_lost(BuildCounter()
                     .Name("stb_ports_lost_total")
                     .Help("Lines that went away under a box, by port")
                     .Register(*m_registry)),
          m_phases(BuildHistogram()
                       .Name("stb_phase_seconds")
                       .Help("Time of each phase of a box's update")
                       .Register(*m_registry)),
          m_channelState(BuildGauge()
                             .Name("stb_channel_state")
                             .Help("1 for the state each channel is in")
                             .Register(*m_registry)),
          m_stationState(BuildGauge()
                             .Name("stb_station_state")
                             .Help("1 for the state the station is in")
                             .Register(*m_registry)),
          m_pending(BuildGauge()
                        .Name("stb_records_pending")
                        .Help("Records waiting for the disk")
                        .Register(*m_registry)
                        .Add({})),
          m_dbPending(BuildGauge()
                          .Name("stb_records_db_pending")
                          .Help("Records the records database does not have yet")
                          .Register(*m_registry)
                          .Add({})),
          m_streams(BuildGauge()
                        .Name("stb_event_streams")
                        .Help("Event streams being served")
                        .Register(*m_registry)
                        .Add({})) {
        BuildGauge()
            .Name("stb_build_info")
            .Help("The program's version")
            .Register(*m_registry)
            .Add({{"version", kStbVersion}})
            .Set(1);
    }

    void OnEvent(const station::CStationEvent& e) override {
        if (e.kind != station::EventKind::BoxRecord) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string outcome = e.record.value("outcome", std::string("unknown"));
        m_boxes.Add({{"port", e.port}, {"outcome", outcome}}).Increment();
        const auto bytes = e.record.find("stream_bytes");
        if (bytes != e.record.end() && bytes->is_number()) {
            m_bytes.Add({{"port", e.port}}).Increment(bytes->get<double>());
        }
        if (outcome == "port-lost") {
            m_lost.Add({{"port", e.port}}).Increment();
        }
        const auto phases = e.record.find("phase_s");
        if (phases != e.record.end() && phases->is_object()) {
            for (const auto& phase : phases->items()) {
                if (phase.value().is_number()) {
                    m_phases.Add({{"phase", phase.key()}}, kPhaseBuckets)
                        .Observe(phase.value().get<double>());
                }
            }
        }
    }

    std::string Text(const station::CStationSnapshot& s, std::size_t streams) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& c : s.channels) {
            const std::string now = ChannelStateName(c, s.state);
            for (const char* state : kChannelStates) {
                m_channelState.Add({{"port", c.port}, {"state", state}}).Set(now == state ? 1 : 0);
            }
        }
        for (station::StationState state :
             {station::StationState::Running, station::StationState::Stopping,
              station::StationState::Ended}) {
            m_stationState.Add({{"state", station::StateName(state)}})
                .Set(state == s.state ? 1 : 0);
        }
        m_pending.Set(static_cast<double>(s.pendingRecords));
        m_dbPending.Set(static_cast<double>(s.upload.pending));
        m_streams.Set(static_cast<double>(streams));
        return prometheus::TextSerializer().Serialize(m_registry->Collect());
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<prometheus::Registry> m_registry;
    prometheus::Family<prometheus::Counter>& m_boxes;
    prometheus::Family<prometheus::Counter>& m_bytes;
    prometheus::Family<prometheus::Counter>& m_lost;
    prometheus::Family<prometheus::Histogram>& m_phases;
    prometheus::Family<prometheus::Gauge>& m_channelState;
    prometheus::Family<prometheus::Gauge>& m_stationState;
    prometheus::Gauge& m_pending;
    prometheus::Gauge& m_dbPending;
    prometheus::Gauge& m_streams;
};

} // namespace

std::unique_ptr<CServiceMetrics> MakeServiceMetrics() {
    return std::make_unique<CPrometheusMetrics>();
}

bool HasMetrics() {
    return true;
}

} // namespace service
