/*
 * Sends log records to one process-wide sink, which a SinkScope installs and, on destruction,
 * swaps back for the one before it. With no sink installed a record is dropped. MemorySink keeps
 * records in a list that can be searched.
 */
#include "fennu/base/log.hpp"

#include <atomic>

namespace fennu::base::log {

namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;

std::shared_ptr<Sink> exchange_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard l(sink_mutex);
    // The old sink goes back to the caller, so if this was its last owner it is destroyed after
    // the lock is released.
    return std::exchange(current_sink, std::move(sink));
}

}  // namespace

SinkScope::SinkScope(std::shared_ptr<Sink> sink) : previous_(exchange_sink(std::move(sink))) {}

SinkScope::~SinkScope() {
    // Scopes must end in reverse order of their start, or an older sink is put back over a newer
    // one.
    exchange_sink(std::move(previous_));
}

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard l(sink_mutex);
        // The copy keeps the sink alive through the write, which runs unlocked so that a sink may
        // itself log or swap sinks.
        sink = current_sink;
    }
    if (!sink) return;
    sink->write(Record{level, target, message, fields});
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Debug:
            return "DEBUG";
    }
    return "INFO";
}

void MemorySink::write(const Record& record) {
    std::lock_guard l(mutex_);
    // Target and message are copied into strings the line owns, so it outlives the record's views.
    lines_.push_back(
        Line{record.level, std::string(record.target), std::string(record.message), record.fields});
}

std::vector<MemorySink::Line> MemorySink::lines() const {
    std::lock_guard l(mutex_);
    return lines_;
}

bool MemorySink::contains(std::string_view message) const {
    std::lock_guard l(mutex_);
    for (const auto& line : lines_)
        if (line.message == message) return true;
    return false;
}

}  // namespace fennu::base::log
