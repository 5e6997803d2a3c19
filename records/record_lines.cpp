// Record lines parsed in parallel, in batches, with a bounded number of batches in flight so that
// memory stays a few megabytes whatever the file's size.
#include "record_lines.h"

#include "record_canonical.h"
#include "record_chain.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace records {

namespace {

constexpr std::size_t kBatchLines = 64; // lines a worker takes at once
constexpr std::size_t kInFlight = 4;    // batches read and not yet handed back

// Lines in one piece of text: a line is its end in `text` and the end before it.
struct CBatch {
    std::uint64_t first = 0; // the number of its first line
    std::string text;
    std::vector<std::size_t> ends;
    std::vector<CParsedLine> parsed;
    bool done = false;

    void Add(std::string_view line) {
        text.append(line.data(), line.size());
        ends.push_back(text.size());
    }
};

class CPipeline {
public:
    explicit CPipeline(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            m_workers.emplace_back([this] { Work(); });
        }
    }
    ~CPipeline() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_workers) {
            t.join();
        }
    }

    // Hands a batch over; first hands back the batches done, in order, while too many are out.
    void Put(std::shared_ptr<CBatch> batch, const std::function<void(const CParsedLine&)>& take) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_order.push_back(batch);
        m_todo.push_back(std::move(batch));
        m_wake.notify_one();
        while (m_order.size() >= kInFlight) {
            TakeFront(lock, take);
        }
    }

    void Finish(const std::function<void(const CParsedLine&)>& take) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_order.empty()) {
            TakeFront(lock, take);
        }
    }

private:
    void TakeFront(std::unique_lock<std::mutex>& lock,
                   const std::function<void(const CParsedLine&)>& take) {
        // This thread parses too while it waits: one thread fewer (and one malloc arena less)
        // for the same cores.
        while (!m_order.front()->done && !m_todo.empty()) {
            std::shared_ptr<CBatch> batch = std::move(m_todo.front());
            m_todo.pop_front();
            lock.unlock();
            ParseBatch(*batch, m_parser);
            lock.lock();
            batch->done = true;
        }
        m_done.wait(lock, [this] { return m_order.front()->done; });
        const std::shared_ptr<CBatch> batch = m_order.front();
        m_order.pop_front();
        lock.unlock();
        for (const CParsedLine& line : batch->parsed) {
            take(line);
        }
        lock.lock();
    }

    // Each record's chain after the one of its station before it in the batch: when the check
    // finds that one's chain holds (as it nearly always does), this one's is already worked out.
    static void HashAhead(std::vector<CParsedLine>& lines) {
        std::vector<std::pair<std::string_view, const std::string*>> last; // station, its chain
        for (CParsedLine& line : lines) {
            if (line.kind != CParsedLine::Kind::Chained) {
                continue;
            }
            auto it = std::find_if(last.begin(), last.end(),
                                   [&line](const auto& l) { return l.first == line.station; });
            if (it == last.end()) {
                last.emplace_back(line.station, &line.chain);
                continue;
            }
            line.hashedAfter = *it->second;
            line.hashed = station::ChainOf(line.hashedAfter, line.canonical);
            it->second = &line.chain;
        }
    }

    static void ParseBatch(CBatch& batch, CCanonicalParser& parser) {
        batch.parsed.reserve(batch.ends.size());
        std::size_t begin = 0;
        for (std::size_t i = 0; i < batch.ends.size(); ++i) {
            const std::string_view line(batch.text.data() + begin, batch.ends[i] - begin);
            batch.parsed.push_back(parser.Parse(batch.first + i, line));
            begin = batch.ends[i];
        }
        HashAhead(batch.parsed);
        std::string().swap(batch.text);
        std::vector<std::size_t>().swap(batch.ends);
    }

    void Work() {
        CCanonicalParser parser;
        for (;;) {
            std::shared_ptr<CBatch> batch;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_closing || !m_todo.empty(); });
                if (m_todo.empty()) {
                    return;
                }
                batch = std::move(m_todo.front());
                m_todo.pop_front();
            }
            ParseBatch(*batch, parser);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                batch->done = true;
            }
            m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::shared_ptr<CBatch>> m_todo;
    std::deque<std::shared_ptr<CBatch>> m_order;
    bool m_closing = false;
    CCanonicalParser m_parser; // the calling thread's, while it waits
    std::vector<std::thread> m_workers;
};

} // namespace

bool ReadRecordLines(const std::string& path, const std::function<void(const CParsedLine&)>& take,
                     CReadEnd& end) {
    station::CLineReader reader;
    if (!reader.Open(path, end.error)) {
        return false;
    }
    // A worker for every core but this thread's, which reads, checks and parses as well.
    const unsigned cores = std::thread::hardware_concurrency();
    CPipeline pipeline(cores <= 1 ? 0 : std::min(cores - 1, 3u));
    auto batch = std::make_shared<CBatch>();
    std::string_view text;
    bool torn = false;
    while (reader.Next(text, &torn)) {
        if (torn) {
            // A write cut short at the file's end is not a record, whatever it holds.
            end.tornLine = reader.LineNumber();
            end.tornBytes = text.size();
            break;
        }
        if (batch->ends.empty()) {
            batch->first = reader.LineNumber();
            batch->ends.reserve(kBatchLines);
        }
        batch->Add(text);
        if (batch->ends.size() == kBatchLines) {
            pipeline.Put(std::move(batch), take);
            batch = std::make_shared<CBatch>();
        }
    }
    if (!batch->ends.empty()) {
        pipeline.Put(std::move(batch), take);
    }
    pipeline.Finish(take);
    if (reader.Failed()) {
        end.error = "read error";
    }
    return true;
}

} // namespace records
