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

#include <algorithm>
#include <chrono>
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

// Text makes one gauge of stb_channel_state for each of these names and compares them as text with
// what ChannelStateName returns, so a spelling here has to match that function's letter for
// letter.
const char* const kChannelStates[] = {"waiting",      "searching",   "digest",      "sending",
                                      "flashing",     "ok",          "failed",      "port-lost",
                                      "port-missing", "port-in-use", "port-denied", "idle"};

// A channel's labels in every series of its own: the station, its slot (empty when none) and
// its port as the operator gave it. None of them is the device a slot's link leads to, so a
// replug changes no series.
prometheus::Labels ChannelLabels(const std::string& station, const std::string& slot,
                                 const std::string& port) {
    // The result is also the key of m_channels and m_retired. OnEvent builds it from the event's
    // port and Text from the snapshot's given port; both must come to the same text for a channel,
    // or Text would retire the series its events had made.
    return {{"station", station}, {"slot", slot}, {"port", port}};
}

// Takes the labels by value and changes that copy, so the caller's channel labels stay as they are
// and can go on serving as the map key. A label of the same name would be overwritten.
prometheus::Labels With(prometheus::Labels labels, const std::string& name,
                        const std::string& value) {
    labels[name] = value;
    return labels;
}

// Seconds since 1970 of a time.
double Seconds(std::chrono::system_clock::time_point t) {
    // The double keeps the fraction: 1500 ms after the epoch gives 1.5, not 1.
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A box that ended badly: every outcome but ok and a stop of the operator's.
bool Failed(const std::string& outcome) {
    // A record without an outcome reaches this as "unknown" and so counts as failed, as does
    // "port-lost".
    return outcome != "ok" && outcome != "stopped";
}

// Events feed the counters, the histogram and the progress times as they happen; the other gauges
// are brought up to date from a snapshot when Text is asked for the page. The registry owns every
// family and series, and this class holds references and pointers into it, so a series may be
// removed only together with the pointers to it.
class CPrometheusMetrics : public CServiceMetrics {
public:
    // Register hands back a reference to a family the registry owns. The initializers depend on
    // the order of the members' declarations: m_station and m_registry come first, because all the
    // families register in m_registry and Station() reads m_station. The gauges made through
    // Station() exist from here on and stand at 0 until the first Text.
    explicit CPrometheusMetrics(std::string station)
        : m_station(std::move(station)), m_registry(std::make_shared<prometheus::Registry>()),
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
          m_failedInARow(BuildGauge()
                             .Name("stb_channel_failed_in_a_row")
                             .Help("Boxes that failed one after another on a channel since its "
                                   "last good one")
                             .Register(*m_registry)),
          m_progressAt(BuildGauge()
                           .Name("stb_channel_progress_timestamp_seconds")
                           .Help("When a channel's box last made progress (else when the "
                                 "channel began)")
                           .Register(*m_registry)),
          m_stationState(BuildGauge()
                             .Name("stb_station_state")
                             .Help("1 for the state the station is in")
                             .Register(*m_registry)),
          m_pending(Station(BuildGauge()
                                .Name("stb_records_pending")
                                .Help("Records waiting for the disk")
                                .Register(*m_registry))),
          m_held(Station(BuildGauge()
                             .Name("stb_station_held")
                             .Help("1 while the station holds its boxes because records cannot "
                                   "be written")
                             .Register(*m_registry))),
          m_recordFault(Station(BuildGauge()
                                    .Name("stb_record_fault")
                                    .Help("1 while the record file has a fault")
                                    .Register(*m_registry))),
          m_dbPending(Station(BuildGauge()
                                  .Name("stb_records_db_pending")
                                  .Help("Records the records database does not have yet")
                                  .Register(*m_registry))),
          m_dbOldest(Station(BuildGauge()
                                 .Name("stb_records_db_oldest_pending_seconds")
                                 .Help("Age of the oldest record the records database does not "
                                       "have yet (0: none)")
                                 .Register(*m_registry))),
          m_streams(Station(BuildGauge()
                                .Name("stb_event_streams")
                                .Help("Event streams being served")
                                .Register(*m_registry))),
          m_image(BuildGauge()
                      .Name("stb_image_info")
                      .Help("The update file the station flashes: 1 for its facts")
                      .Register(*m_registry)) {
        // The fact is in the version label and the value is a constant 1, so a query can join it
        // to other series by station. Nothing is kept of this gauge, as it does not change again.
        BuildGauge()
            .Name("stb_build_info")
            .Help("The program's version")
            .Register(*m_registry)
            .Add({{"station", m_station}, {"version", kStbVersion}})
            .Set(1);
        // A restart is seen by this, as the counters start again from nothing.
        BuildGauge()
            .Name("process_start_time_seconds")
            .Help("Start time of the process since unix epoch in seconds")
            .Register(*m_registry)
            .Add({{"station", m_station}})
            .Set(Seconds(std::chrono::system_clock::now()));
    }

    // Sorts an event by kind: progress and arrival move the channel's progress time, a box's
    // record updates the counts, and the rest is ignored. A negative channel means the event
    // belongs to no channel, and there would be no labels to count it under.
    void OnEvent(const station::CStationEvent& e) override {
        if (e.channel < 0) {
            return;
        }
        // Text can retire a channel and remove its series from the registry. Without the shared
        // lock that could happen between looking up a series here and writing to it.
        std::lock_guard<std::mutex> lock(m_mutex);
        const prometheus::Labels channel = ChannelLabels(m_station, e.slot, e.port);
        if (e.kind == station::EventKind::Progress || e.kind == station::EventKind::BoxArrived) {
            // The event's own time is set, not the time it is handled, so a delay in delivery does
            // not make a box look more recent than it is.
            Series(channel).progressAt->Set(Seconds(e.time));
            return;
        }
        // Counting waits for the record, which comes with the outcome, the bytes and the phase
        // times together.
        if (e.kind != station::EventKind::BoxRecord) {
            return;
        }
        // The reference stays good through the Count calls below: they look up this same channel,
        // and a std::map does not move its entries.
        CChannelSeries& series = Series(channel);
        series.progressAt->Set(Seconds(e.time));
        const std::string outcome = e.record.value("outcome", std::string("unknown"));
        // A stopped box takes neither branch, so it does not break a run or lengthen it: failed,
        // stopped, failed gives 1, 1, 2, and the next ok sets 0.
        if (Failed(outcome)) {
            series.failedInARow->Increment();
        } else if (outcome == "ok") {
            series.failedInARow->Set(0);
        }
        // The channel's labels name the owner of the series and the labels with the outcome name
        // the series itself. A channel thus has one counter for each outcome it has seen, and all
        // of them retire with it.
        Count(m_boxes, channel, With(channel, "outcome", outcome)).Increment();
        const auto bytes = e.record.find("stream_bytes");
        // A record without stream_bytes, or with null there, adds nothing and makes no series.
        if (bytes != e.record.end() && bytes->is_number()) {
            Count(m_bytes, channel, channel).Increment(bytes->get<double>());
        }
        // Such a box has already been counted in stb_boxes_total under this outcome and in the
        // failures in a row; this adds a counter for the line alone.
        if (outcome == "port-lost") {
            Count(m_lost, channel, channel).Increment();
        }
        const auto phases = e.record.find("phase_s");
        if (phases != e.record.end() && phases->is_object()) {
            for (const auto& phase : phases->items()) {
                if (phase.value().is_number()) {
                    // These series carry the station and the phase but no channel, so all channels
                    // share them and Retire leaves them alone. Add gives back the existing
                    // histogram when the labels are known. A phase of 7 s falls in the bucket up
                    // to 10, and one of 400 s goes past the last bound of 300 into the +Inf
                    // bucket.
                    m_phases.Add({{"station", m_station}, {"phase", phase.key()}}, kPhaseBuckets)
                        .Observe(phase.value().get<double>());
                }
            }
        }
    }

    // Brings the series into line with the snapshot and then writes the page. Channels that are
    // gone are retired first, then the present ones get their states, then the station's own
    // gauges are set, and last the registry is collected. The lock is held throughout, so no event
    // is counted halfway through a page.
    std::string Text(const station::CStationSnapshot& s, std::size_t streams) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::set<prometheus::Labels> current;
        for (const auto& c : s.channels) {
            current.insert(ChannelLabels(m_station, c.slot, c.given));
        }
        // A channel the station no longer has (it started again with other ports) leaves with
        // all its series.
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            // Retire reads the entry's key and pointers, so it has to run before the erase. The
            // erase returns the next entry; stepping on from the erased one would be undefined.
            if (current.count(it->first) == 0) {
                Retire(it->first, it->second);
                it = m_channels.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& c : s.channels) {
            const prometheus::Labels channel = ChannelLabels(m_station, c.slot, c.given);
            // A channel with no event yet gets its series here, so it is on the page from its
            // first snapshot.
            CChannelSeries& series = Series(channel);
            // Series made by an event have no state gauges until a Text comes by. After that first
            // time the kept pointers are used again.
            if (series.states.empty()) {
                for (const char* state : kChannelStates) {
                    series.states.emplace_back(state,
                                               &m_channelState.Add(With(channel, "state", state)));
                }
            }
            const std::string now = ChannelStateName(c, s.state);
            // All the gauges are written, not just the new state's, so that the state the channel
            // has left goes back to 0.
            for (const auto& [state, gauge] : series.states) {
                gauge->Set(now == state ? 1 : 0);
            }
        }
        for (station::StationState state :
             {station::StationState::Running, station::StationState::Stopping,
              station::StationState::Ended}) {
            // Add returns the same gauge for the same labels, so the three series are made by the
            // first call and set again by later ones.
            m_stationState.Add({{"station", m_station}, {"state", station::StateName(state)}})
                .Set(state == s.state ? 1 : 0);
        }
        m_pending.Set(static_cast<double>(s.pendingRecords));
        m_held.Set(s.held ? 1 : 0);
        m_recordFault.Set(s.recordFault.empty() ? 0 : 1);
        m_dbPending.Set(static_cast<double>(s.upload.pending));
        std::chrono::system_clock::time_point oldest;
        // The condition runs first and fills oldest, which is read only when the parse worked. A
        // record from 90 s ago gives 90. Nothing pending or a time that cannot be parsed gives 0,
        // and so does a time ahead of this computer's clock, where the age would be negative.
        m_dbOldest.Set(
            s.upload.pending > 0 && station::ParseIsoTime(s.upload.oldestPending, oldest)
                ? std::max(0.0, Seconds(std::chrono::system_clock::now()) - Seconds(oldest))
                : 0.0);
        m_streams.Set(static_cast<double>(streams));
        ShowImage(s);
        // Collect copies the values as they are now, so everything above has to be set before it.
        return prometheus::TextSerializer().Serialize(m_registry->Collect());
    }

private:
    // The family is kept because a counter is removed, and later added again, through it. The
    // labels are kept because Count finds a series by them. The family owns the counter, and the
    // pointer is good until Retire removes it.
    struct CCounterSeries {
        prometheus::Family<prometheus::Counter>* family;
        prometheus::Labels labels;
        prometheus::Counter* counter;
    };
    // Every series of one channel, so that they leave together.
    struct CChannelSeries {
        std::vector<CCounterSeries> counters;
        // State name and its gauge; empty until the channel's first Text.
        std::vector<std::pair<std::string, prometheus::Gauge*>> states;
        // Both gauges are set by Series as it makes the entry, so callers may use them without a
        // null check.
        prometheus::Gauge* failedInARow = nullptr;
        prometheus::Gauge* progressAt = nullptr;
    };
    // A counter that left with its channel, and the value it had.
    struct CRetiredCounter {
        // Holds the value in place of a pointer, since the counter itself is destroyed when its
        // family removes it.
        prometheus::Family<prometheus::Counter>* family;
        prometheus::Labels labels;
        double value;
    };

    // Called from the constructor's initializer list, so it may use nothing but m_station, which
    // is set by then.
    prometheus::Gauge& Station(prometheus::Family<prometheus::Gauge>& family) {
        return family.Add({{"station", m_station}});
    }

    // One series for the file the station has now: another file's leaves.
    void ShowImage(const station::CStationSnapshot& s) {
        // Labels left empty stand for a station without a file.
        prometheus::Labels labels;
        if (s.hasFile) {
            labels = {
                {"station", m_station}, {"file", s.file.path}, {"file_sha256", s.file.sha256}};
        }
        // With the same path and digest the series stays as it is. A new file under the old path
        // has another digest and so gets a new series.
        if (m_imageSeries != nullptr && labels == m_imageLabels) {
            return;
        }
        if (m_imageSeries != nullptr) {
            m_image.Remove(m_imageSeries);
            // When there is no new file the pointer must not go on naming the removed gauge, or
            // the next change would remove it a second time.
            m_imageSeries = nullptr;
        }
        m_imageLabels = labels;
        if (!labels.empty()) {
            m_imageSeries = &m_image.Add(labels);
            m_imageSeries->Set(1);
        }
    }

    // The channel's series; a channel that left and is back has its counters back with the
    // values they had, so that no counter goes down while the process lives.
    CChannelSeries& Series(const prometheus::Labels& channel) {
        // Looks the channel up and makes its entry when it is missing. The caller must hold
        // m_mutex. The returned reference lasts until Text erases the channel.
        const auto found = m_channels.find(channel);
        if (found != m_channels.end()) {
            return found->second;
        }
        CChannelSeries& series = m_channels[channel];
        const auto retired = m_retired.find(channel);
        if (retired != m_retired.end()) {
            for (const CRetiredCounter& r : retired->second) {
                prometheus::Counter& counter = r.family->Add(r.labels);
                // A new counter begins at 0, so one that left with 12 is raised by 12 and goes on
                // to 13 at the next box.
                counter.Increment(r.value);
                series.counters.push_back({r.family, r.labels, &counter});
            }
            // The values are live again. Left here, they would be joined by the new ones when the
            // channel next retires, and a later return would add both: 12 and then 13 would come
            // back as 25.
            m_retired.erase(retired);
        }
        // Gauges are not carried over, so a channel that comes back starts with no failures in a
        // row.
        series.failedInARow = &m_failedInARow.Add(channel);
        // A channel that has had no box yet counts from when it began.
        series.progressAt = &m_progressAt.Add(channel);
        series.progressAt->Set(Seconds(std::chrono::system_clock::now()));
        return series;
    }

    // Finds or makes a counter and enters it in its channel's list. Counters of a channel have to
    // be made through here or by Series, as Retire removes just what is on that list.
    prometheus::Counter& Count(prometheus::Family<prometheus::Counter>& family,
                               const prometheus::Labels& channel,
                               const prometheus::Labels& labels) {
        CChannelSeries& series = Series(channel);
        for (const CCounterSeries& c : series.counters) {
            // The family has to be compared too: the bytes and the lost ports of a channel have
            // the very same labels.
            if (c.family == &family && c.labels == labels) {
                return *c.counter;
            }
        }
        prometheus::Counter& counter = family.Add(labels);
        series.counters.push_back({&family, labels, &counter});
        return counter;
    }

    // Takes the channel's series out of the registry and saves what its counters had reached. The
    // pointers in the series are dead afterwards, so the caller must erase the entry from
    // m_channels at once, as Text does.
    void Retire(const prometheus::Labels& channel, const CChannelSeries& series) {
        std::vector<CRetiredCounter>& retired = m_retired[channel];
        for (const CCounterSeries& c : series.counters) {
            // The value is read before the removal, which destroys the counter.
            retired.push_back({c.family, c.labels, c.counter->Value()});
            c.family->Remove(c.counter);
        }
        // Gauges tell the present state and leave without their values being kept.
        for (const auto& state : series.states) {
            m_channelState.Remove(state.second);
        }
        m_failedInARow.Remove(series.failedInARow);
        m_progressAt.Remove(series.progressAt);
    }

    // Guards the two channel maps, the pointers to series in them and the image series. OnEvent
    // and Text take it; the private methods expect it to be held and must not lock it again, as it
    // is not recursive.
    std::mutex m_mutex;
    const std::string m_station;
    // Owns the families that the references below point to, so it has to be declared, and thereby
    // set up, before them.
    std::shared_ptr<prometheus::Registry> m_registry;
    prometheus::Family<prometheus::Counter>& m_boxes;
    prometheus::Family<prometheus::Counter>& m_bytes;
    prometheus::Family<prometheus::Counter>& m_lost;
    prometheus::Family<prometheus::Histogram>& m_phases;
    prometheus::Family<prometheus::Gauge>& m_channelState;
    prometheus::Family<prometheus::Gauge>& m_failedInARow;
    prometheus::Family<prometheus::Gauge>& m_progressAt;
    prometheus::Family<prometheus::Gauge>& m_stationState;
    prometheus::Gauge& m_pending;
    prometheus::Gauge& m_held;
    prometheus::Gauge& m_recordFault;
    prometheus::Gauge& m_dbPending;
    prometheus::Gauge& m_dbOldest;
    prometheus::Gauge& m_streams;
    prometheus::Family<prometheus::Gauge>& m_image;
    // The one series of m_image, or null when the station has no file; m_imageLabels holds the
    // labels it was made with.
    prometheus::Gauge* m_imageSeries = nullptr;
    prometheus::Labels m_imageLabels;
    // By the channel's labels.
    std::map<prometheus::Labels, CChannelSeries> m_channels;
    // Filled by Retire and emptied by Series when the channel returns. Between calls a channel is
    // in this map or in m_channels, not in both.
    std::map<prometheus::Labels, std::vector<CRetiredCounter>> m_retired;
};

} // namespace

// Gives a real object in this build, where the build without the library gives null; HasMetrics
// tells the two apart without making one.
std::unique_ptr<CServiceMetrics> MakeServiceMetrics(const std::string& station) {
    return std::make_unique<CPrometheusMetrics>(station);
}

bool HasMetrics() {
    return true;
}

} // namespace service
