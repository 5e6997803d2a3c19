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

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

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

// A channel's labels in every series of its own: the station, its slot (empty when none) and
// its port as the operator gave it. None of them is the device a slot's link leads to, so a
// replug changes no series.
prometheus::Labels ChannelLabels(const std::string& station, const std::string& slot,
                                 const std::string& port) {
    return {{"station", station}, {"slot", slot}, {"port", port}};
}

prometheus::Labels With(prometheus::Labels labels, const std::string& name,
                        const std::string& value) {
    labels[name] = value;
    return labels;
}

class CPrometheusMetrics : public CServiceMetrics {
public:
    CPrometheusMetrics()
        : m_registry(std::make_shared<prometheus::Registry>()),
          m_boxes(BuildCounter()
                      .Name("stb_boxes_total")
                      .Help("Boxes whose update ended, by channel and outcome")
                      .Register(*m_registry)),
          m_bytes(BuildCounter()
                      .Name("stb_stream_bytes_total")
                      .Help("Image bytes the boxes took, by channel")
                      .Register(*m_registry)),
          m_lost(BuildCounter()
                     .Name("stb_ports_lost_total")
                     .Help("Lines that went away under a box, by channel")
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
        // The record names its station as the snapshot does: both are the core's one name.
        const prometheus::Labels channel =
            ChannelLabels(e.record.value("station", std::string()), e.slot, e.port);
        const std::string outcome = e.record.value("outcome", std::string("unknown"));
        Count(m_boxes, channel, With(channel, "outcome", outcome)).Increment();
        const auto bytes = e.record.find("stream_bytes");
        if (bytes != e.record.end() && bytes->is_number()) {
            Count(m_bytes, channel, channel).Increment(bytes->get<double>());
        }
        if (outcome == "port-lost") {
            Count(m_lost, channel, channel).Increment();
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
        std::set<prometheus::Labels> current;
        for (const auto& c : s.channels) {
            current.insert(ChannelLabels(s.station, c.slot, c.given));
        }
        // A channel the station no longer has (it started again with other ports) leaves with
        // all its series.
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            if (current.count(it->first) == 0) {
                Retire(it->first, it->second);
                it = m_channels.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& c : s.channels) {
            const prometheus::Labels channel = ChannelLabels(s.station, c.slot, c.given);
            CChannelSeries& series = Series(channel);
            if (series.states.empty()) {
                for (const char* state : kChannelStates) {
                    series.states.emplace_back(state,
                                               &m_channelState.Add(With(channel, "state", state)));
                }
            }
            const std::string now = ChannelStateName(c, s.state);
            for (const auto& [state, gauge] : series.states) {
                gauge->Set(now == state ? 1 : 0);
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
    struct CCounterSeries {
        prometheus::Family<prometheus::Counter>* family;
        prometheus::Labels labels;
        prometheus::Counter* counter;
    };
    // Every series of one channel, so that they leave together.
    struct CChannelSeries {
        std::vector<CCounterSeries> counters;
        std::vector<std::pair<std::string, prometheus::Gauge*>> states;
    };
    // A counter that left with its channel, and the value it had.
    struct CRetiredCounter {
        prometheus::Family<prometheus::Counter>* family;
        prometheus::Labels labels;
        double value;
    };

    // The channel's series; a channel that left and is back has its counters back with the
    // values they had, so that no counter goes down while the process lives.
    CChannelSeries& Series(const prometheus::Labels& channel) {
        const auto found = m_channels.find(channel);
        if (found != m_channels.end()) {
            return found->second;
        }
        CChannelSeries& series = m_channels[channel];
        const auto retired = m_retired.find(channel);
        if (retired != m_retired.end()) {
            for (const CRetiredCounter& r : retired->second) {
                prometheus::Counter& counter = r.family->Add(r.labels);
                counter.Increment(r.value);
                series.counters.push_back({r.family, r.labels, &counter});
            }
            m_retired.erase(retired);
        }
        return series;
    }

    prometheus::Counter& Count(prometheus::Family<prometheus::Counter>& family,
                               const prometheus::Labels& channel,
                               const prometheus::Labels& labels) {
        CChannelSeries& series = Series(channel);
        for (const CCounterSeries& c : series.counters) {
            if (c.family == &family && c.labels == labels) {
                return *c.counter;
            }
        }
        prometheus::Counter& counter = family.Add(labels);
        series.counters.push_back({&family, labels, &counter});
        return counter;
    }

    void Retire(const prometheus::Labels& channel, const CChannelSeries& series) {
        std::vector<CRetiredCounter>& retired = m_retired[channel];
        for (const CCounterSeries& c : series.counters) {
            retired.push_back({c.family, c.labels, c.counter->Value()});
            c.family->Remove(c.counter);
        }
        for (const auto& state : series.states) {
            m_channelState.Remove(state.second);
        }
    }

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
    // By the channel's labels.
    std::map<prometheus::Labels, CChannelSeries> m_channels;
    std::map<prometheus::Labels, std::vector<CRetiredCounter>> m_retired;
};

} // namespace

std::unique_ptr<CServiceMetrics> MakeServiceMetrics() {
    return std::make_unique<CPrometheusMetrics>();
}

bool HasMetrics() {
    return true;
}

} // namespace service
